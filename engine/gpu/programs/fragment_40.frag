// Pattern shape 3: a disc falling off as (1 - r^2)^4.
#include "pattern_shape.glsl"

void main()
{
    float r2 = discSupport();
    float k = (1.0 - r2) * (1.0 - r2);
    kvColour = kvColour0 * (k * k);
}
