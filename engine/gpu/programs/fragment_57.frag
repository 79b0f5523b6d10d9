// Pattern shape 9: a disc (1 - r^2) modulated along u by a wave of 6p + 1.5
// periods over the unit, w a polynomial approximation of the cosine.
#include "pattern_shape.glsl"

void main()
{
    float r2 = discSupport();
    float a = (6.0 * kvShape + 1.5) * kvLocal.x;
    float f = a - floor(a + 0.5);
    float g = 0.25 - abs(f);
    float h = 1.0 - 4.0 * abs(g);
    float q = h * h - 1.0;
    float w = sign(g) * q * (0.223936677 * q - 0.776063323);
    kvColour = kvColour0 * ((1.0 - r2) * (0.5 * w + 0.5));
}
