// Text over a background colour: bcol and fcol mixed by the coverage.
KV_BLOCK
{
    vec4 bcol;
    vec4 fcol;
    vec4 txroi;
};
KV_SAMPLER(0, sampler2D, tx0);
KV_VARYING_IN(1, vec2, kvUv);

#include "text_coverage.glsl"

void main()
{
    float c = textCoverage(kvUv);
    kvColour = bcol * (1.0 - c) + fcol * c;
}
