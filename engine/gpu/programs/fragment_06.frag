// Blend, alpha blend and premultiplied copy, on all four channels:
// flags1 = 1 gives premultiplied "over", 0 a plain mix by the opacity.
KV_BLOCK
{
    vec4 in0m;
    vec4 in1m;
    vec4 in2m;
    vec2 flags0;
    float flags1;
};

#include "blend_inputs.glsl"

void main()
{
    vec4 B = blendBackground();
    vec4 F = blendForeground();
    float k0 = blendOpacity();
    float k = k0 * (flags1 * (F.a - 1.0) + 1.0);
    kvColour = B * (1.0 - k) + F * k0;
}
