// Pattern shape 4: a Gaussian disc; the constant makes it reach 0 at the rim.
#include "pattern_shape.glsl"

void main()
{
    float r2 = discSupport();
    kvColour = kvColour0 * clamp(exp(-11.1 * r2) - 1.51e-05, 0.0, 1.0);
}
