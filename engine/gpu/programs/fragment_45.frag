// Pattern shape 1: a flat disc.
#include "pattern_shape.glsl"

void main()
{
    discSupport();
    kvColour = kvColour0;
}
