// Pattern shape 0: a flat square.
#include "pattern_shape.glsl"

void main()
{
    squareSupport();
    kvColour = kvColour0;
}
