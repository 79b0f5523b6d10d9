// Pattern shape 8: a ramp along u, scaled by 1 - p.
#include "pattern_shape.glsl"

void main()
{
    squareSupport();
    kvColour = kvColour0 * (0.5 * (kvLocal.x + 1.0) * (1.0 - kvShape));
}
