// Distance, step pass: the nearest seed among the pixel's and its eight
// neighbours uvstep away.
KV_BLOCK
{
    vec2 uvstep;
    vec4 pxsizetile;
    float distmode;
};
KV_SAMPLER(0, sampler2D, in0);
KV_VARYING_IN(1, vec2, kvUv);

#include "distance_search.glsl"

void main()
{
    float best;
    kvColour = vec4(nearestSeed(in0, seedGridPoint(kvUv), uvstep, best), 0.0, 0.0);
}
