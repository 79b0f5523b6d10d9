// Distance, seed pass: a pixel of in0 at or above 0.5 is its own seed;
// otherwise the nearest of the three other points of the half-image lattice
// that is a seed, or (1, 1) (stored from 2^24) when none is.
KV_BLOCK
{
    vec4 in0m;
    vec4 pxsizetile;
    float distmode;
};
KV_SAMPLER(0, sampler2D, in0);
KV_VARYING_IN(1, vec2, kvUv);

#include "distance_search.glsl"

void main()
{
    if (scalarSelect(texture(in0, kvUv), in0m) >= 0.5) {
        kvColour = vec4(kvUv, 0.0, 0.0);
        return;
    }
    vec2 offsets[3] = vec2[3](vec2(0.5, 0.0), vec2(0.0, 0.5), vec2(0.5, 0.5));
    float best = 16777216.0;
    vec2 seed = vec2(16777216.0);
    for (int i = 0; i < 3; ++i) {
        if (scalarSelect(texture(in0, kvUv + offsets[i]), in0m) < 0.5) continue;
        float d = seedMetric(offsets[i] * pxsizetile.xy);
        if (d < best) {
            best = d;
            seed = fract(kvUv + offsets[i]);
        }
    }
    kvColour = vec4(seed, 0.0, 0.0);
}
