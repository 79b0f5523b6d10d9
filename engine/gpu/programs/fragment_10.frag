// Blend, overlay: 2 B F where B < 0.5, else 1 - 2 (1 - B)(1 - F).
KV_BLOCK
{
    vec4 in0m;
    vec4 in1m;
    vec4 in2m;
    vec4 flags0;
};

vec3 blendColour(vec3 B, vec3 F)
{
    return mix(1.0 - 2.0 * (1.0 - B) * (1.0 - F), 2.0 * B * F, lessThan(B, vec3(0.5)));
}

#include "blend_separable.glsl"
