// Pattern shape 14: a cone, 1 - r.
#include "pattern_shape.glsl"

void main()
{
    float r2 = discSupport();
    kvColour = kvColour0 * (1.0 - sqrt(r2));
}
