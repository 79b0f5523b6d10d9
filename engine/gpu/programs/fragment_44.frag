// Pattern shape 12: a ring 6.75 r^2 (1 - r^2)^2 (peak 1 at r^2 = 1/3), cut
// off smoothly along u; p moves the cut.
#include "pattern_shape.glsl"

void main()
{
    float r2 = discSupport();
    float t = clamp(0.5 * (kvLocal.x + 1.0) / (1.0 - kvShape), 0.0, 1.0);
    kvColour = kvColour0 * (6.75 * r2 * (1.0 - r2) * (1.0 - r2) * smoothFall(t));
}
