// Pattern shape 10: the (1 - r^2)^4 disc, cut off smoothly towards +u; p
// moves the cut.
#include "pattern_shape.glsl"

void main()
{
    float r2 = discSupport();
    float k = (1.0 - r2) * (1.0 - r2);
    float t = clamp(kvLocal.x / (1.0 - kvShape), 0.0, 1.0);
    kvColour = kvColour0 * (k * k * smoothFall(t));
}
