// Pattern shape 7: a square with smooth edges of width p on each axis.
#include "pattern_shape.glsl"

void main()
{
    squareSupport();
    vec2 t = clamp((1.0 - abs(kvLocal)) / (kvShape + 1e-10), 0.0, 1.0);
    vec2 s = 3.0 * t * t - 2.0 * t * t * t;
    kvColour = kvColour0 * (s.x * s.y);
}
