// Pattern shape 15: a ramp along u plus the constant p (drawn even at zero
// intensity, since p adds to every channel).
#include "pattern_shape.glsl"

void main()
{
    squareSupport();
    kvColour = kvColour0 * (0.5 * (kvLocal.x + 1.0)) + kvShape;
}
