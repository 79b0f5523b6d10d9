// The tail of the separable blend programs: the blend result X of the
// program's blendColour mixed into the background by the opacity, weighed
// by the foreground's alpha when flags0.z is 1; the alpha accumulates the
// foreground's ("over") when flags0.w is 1.
#include "blend_inputs.glsl"

void main()
{
    vec4 B = blendBackground();
    vec4 F = blendForeground();
    float k0 = blendOpacity();
    float k = k0 * (flags0.z * (F.a - 1.0) + 1.0);
    kvColour = vec4(B.rgb * (1.0 - k) + blendColour(B.rgb, F.rgb) * k, B.a + flags0.w * F.a * k0 * (1.0 - B.a));
}
