// Pattern shape 6: a pyramid over the square.
#include "pattern_shape.glsl"

void main()
{
    squareSupport();
    kvColour = kvColour0 * (1.0 - max(abs(kvLocal.x), abs(kvLocal.y)));
}
