// Distance, final pass with colour: the last search step, then the image
// form of in1 at the nearest seed (at the pixel itself where the falloff is
// 0), the channel distmsk selects multiplied by the falloff.
KV_BLOCK
{
    vec4 in1m;
    vec2 uvstep;
    vec2 disttr;
    vec4 pxsizetile;
    vec4 distmsk;
    float distmode;
};
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler2D, in1);
KV_VARYING_IN(1, vec2, kvUv);

#include "distance_search.glsl"

void main()
{
    float best;
    vec2 seed = nearestSeed(in0, seedGridPoint(kvUv), uvstep, best);
    float f = clamp(sqrt(best) * disttr.x + disttr.y, 0.0, 1.0);
    vec4 c = imageSelect(texture(in1, f == 0.0 ? kvUv : seed), in1m);
    kvColour = c * (1.0 + distmsk * (f - 1.0));
}
