// Pattern shape 11: the (1 - r^2)^4 disc narrowed along u by (1 - |u|)^2.
#include "pattern_shape.glsl"

void main()
{
    float r2 = discSupport();
    float k = (1.0 - r2) * (1.0 - r2);
    float e = 1.0 - abs(kvLocal.x);
    kvColour = kvColour0 * (k * k * e * e);
}
