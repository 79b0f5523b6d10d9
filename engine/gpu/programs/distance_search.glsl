// Jump-flooding search of the distance programs. A seed texel holds the
// coordinate of the nearest seed found so far, (1, 1) for none. Needs the
// block members pxsizetile (x and y weights of a distance, then 0.5 on a
// tiling axis, else 0) and distmode (0 Euclidean, 1 Manhattan, other
// Chebyshev); distances are squared.

float seedMetric(vec2 e)
{
    if (distmode == 0.0) return dot(e, e);
    float m = distmode == 1.0 ? e.x + e.y : max(e.x, e.y);
    return m * m;
}

// The pixel's coordinate on the seed texture's 16-bit grid.
vec2 seedGridPoint(vec2 uv)
{
    return floor(uv * 65535.0 + 0.5) * 1.52590219e-05;
}

// Squared distance from p to the stored seed s, the shorter way round a
// tiling axis; 2^24 when no seed is stored.
float seedDistance(vec2 s, vec2 p)
{
    if (s == vec2(1.0)) return 16777216.0;
    vec2 t = pxsizetile.zw;
    return seedMetric(abs(t - abs(t - abs(s - p))) * pxsizetile.xy);
}

// The nearest of the seeds stored at p and at its eight neighbours a stride
// away (the first one on a tie); best is its squared distance, 0 when p is
// its own seed.
vec2 nearestSeed(sampler2D seeds, vec2 p, vec2 stride, out float best)
{
    vec2 seed = texture(seeds, p).xy;
    vec2 away = abs(seed - p);
    if (max(away.x, away.y) <= 3.05180438e-05) {
        best = 0.0;
        return seed;
    }
    best = seedDistance(seed, p);
    if (best > 0.0) {
        vec2 offsets[8] = vec2[8](vec2(stride.x, 0.0), vec2(-stride.x, 0.0), vec2(0.0, stride.y), vec2(0.0, -stride.y),
                                  stride, -stride, vec2(stride.x, -stride.y), vec2(-stride.x, stride.y));
        for (int i = 0; i < 8; ++i) {
            vec2 s = texture(seeds, p + offsets[i]).xy;
            float d = seedDistance(s, p);
            if (d < best) {
                best = d;
                seed = s;
            }
        }
    }
    return seed;
}
