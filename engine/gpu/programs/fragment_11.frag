// Blend, soft light: 2 B F + B^2 (1 - 2 F) where F < 0.5, else
// sqrt(B) (2 F - 1) + 2 B (1 - F).
KV_BLOCK
{
    vec4 in0m;
    vec4 in1m;
    vec4 in2m;
    vec4 flags0;
};

vec3 blendColour(vec3 B, vec3 F)
{
    return mix(sqrt(B) * (2.0 * F - 1.0) + 2.0 * B * (1.0 - F), 2.0 * B * F + B * B * (1.0 - 2.0 * F),
               lessThan(F, vec3(0.5)));
}

#include "blend_separable.glsl"
