// Distance, final pass with falloff: the last search step, then
// max(0, 1 - distance / maximum) through disttr = (-1 / maximum, 1).
KV_BLOCK
{
    vec2 uvstep;
    vec2 disttr;
    vec4 pxsizetile;
    float distmode;
};
KV_SAMPLER(0, sampler2D, in0);
KV_VARYING_IN(1, vec2, kvUv);

#include "distance_search.glsl"

void main()
{
    float best;
    nearestSeed(in0, seedGridPoint(kvUv), uvstep, best);
    float f = max(0.0, sqrt(best) * disttr.x + disttr.y);
    kvColour = vec4(f, f, f, 1.0);
}
