// Blend, coefficient modes: X = c.x F + c.y B + c.z F B + c.w, c = flags1.
KV_BLOCK
{
    vec4 in0m;
    vec4 in1m;
    vec4 in2m;
    vec4 flags0;
    vec4 flags1;
};

vec3 blendColour(vec3 B, vec3 F)
{
    return flags1.x * F + flags1.y * B + flags1.z * F * B + flags1.w;
}

#include "blend_separable.glsl"
