// Pattern shape 16: a hemisphere, sqrt(1 - r^2), plus the constant p.
#include "pattern_shape.glsl"

void main()
{
    float r2 = discSupport();
    kvColour = kvColour0 * sqrt(1.0 - r2) + kvShape;
}
