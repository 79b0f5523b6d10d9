// Blend, maximum (flags1 = 1) and minimum (flags1 = -1) per channel.
KV_BLOCK
{
    vec4 in0m;
    vec4 in1m;
    vec4 in2m;
    vec4 flags0;
    float flags1;
};

vec3 blendColour(vec3 B, vec3 F)
{
    return flags1 * max(flags1 * F, flags1 * B);
}

#include "blend_separable.glsl"
