// Pattern shape 13: a thin bar along u whose length grows with p.
#include "pattern_shape.glsl"

void main()
{
    squareSupport();
    float along = clamp(abs(kvLocal.x) - 0.77 * kvShape, 0.0, 1.0);
    kvColour = kvColour0 * clamp(1.0 - 20.0 * (kvLocal.y * kvLocal.y + along * along), 0.0, 1.0);
}
