// Text over an input: the text colour composited over the image form of
// in0 by the coverage times the text colour's alpha.
KV_BLOCK
{
    vec4 in0m;
    vec4 fcol;
    vec4 txroi;
};
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler2D, tx0);
KV_VARYING_IN(1, vec2, kvUv);

#include "text_coverage.glsl"

void main()
{
    vec4 b = imageSelect(texture(in0, kvUv), in0m);
    float c = textCoverage(kvUv) * fcol.a;
    kvColour = vec4(fcol.rgb * c + b.rgb * (1.0 - c), c + b.a * (1.0 - c));
}
