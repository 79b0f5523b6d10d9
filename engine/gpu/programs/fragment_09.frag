// Blend, divide: B / F per channel, 2^24 where F is 0.
KV_BLOCK
{
    vec4 in0m;
    vec4 in1m;
    vec4 in2m;
    vec4 flags0;
};

vec3 blendColour(vec3 B, vec3 F)
{
    return mix(B / F, vec3(16777216.0), equal(F, vec3(0.0)));
}

#include "blend_separable.glsl"
