// Pattern shape 5: a disc falling off as (1 - r)^4.
#include "pattern_shape.glsl"

void main()
{
    float r2 = discSupport();
    float k = (1.0 - sqrt(r2)) * (1.0 - sqrt(r2));
    kvColour = kvColour0 * (k * k);
}
