// Inputs of the blend programs: the background in0, the foreground in1 and
// the mask in2 (the foreground again without a mask, then flags0.y = 0).
// Needs the block members in0m, in1m, in2m and flags0 (opacity, mask used).
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler2D, in1);
KV_SAMPLER(2, sampler2D, in2);
KV_VARYING_IN(1, vec2, kvUv);

// Unlike the image form, a single-channel input reads with alpha 1.
vec4 blendSelect(vec4 c, vec4 w)
{
    return w.w == 1.0 ? c : vec4(vec3(dot(c.rgb, w.rgb)), 1.0);
}

vec4 blendBackground()
{
    return blendSelect(texture(in0, kvUv), in0m);
}

vec4 blendForeground()
{
    return blendSelect(texture(in1, kvUv), in1m);
}

// The opacity, times the mask when one is used.
float blendOpacity()
{
    float m = scalarSelect(texture(in2, kvUv), in2m);
    return flags0.x * (flags0.y * (m - 1.0) + 1.0);
}
