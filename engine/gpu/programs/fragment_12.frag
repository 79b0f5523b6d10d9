// Blend, separate-alpha composite: the blended colour C (in3) composited
// source-over with the foreground's alpha times the opacity and mask
// (flags0.xy: opacity, mask used). The colour is that of the composite
// alpha A; the output alpha is A with flags0.z = 1 ("over"), the
// background's with 0.
KV_BLOCK
{
    vec4 in0m;
    vec4 in1m;
    vec4 in2m;
    vec4 in3m;
    vec3 flags0;
};
KV_SAMPLER(3, sampler2D, in3);

#include "blend_inputs.glsl"

void main()
{
    vec4 B = blendBackground();
    vec4 F = blendForeground();
    vec4 C = blendSelect(texture(in3, kvUv), in3m);
    float a = F.a * blendOpacity();
    float A = B.a + a * (1.0 - B.a);
    vec3 rgb = A != 0.0 ? (C.rgb * a * B.a + B.rgb * (A - a) + F.rgb * (A - B.a)) / A : B.rgb;
    kvColour = vec4(rgb, mix(B.a, A, flags0.z));
}
