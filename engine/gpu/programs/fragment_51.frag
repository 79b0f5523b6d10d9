// Pattern shape 2: a disc falling off as 1 - r^2.
#include "pattern_shape.glsl"

void main()
{
    float r2 = discSupport();
    kvColour = kvColour0 * (1.0 - r2);
}
