// Block encoder, colour endpoints: one texel per 4x4 block of in0 (the
// block grid), holding the block's two 5:6:5 colours, larger first, as
// bytes colour 0 low, colour 0 high, colour 1 low, colour 1 high.
KV_BLOCK
{
    vec4 uvs[8]; // the 16 texel centres of a block, two per element, row by row
    vec2 blksz;  // a block in texture coordinates
};
KV_SAMPLER(0, sampler2D, in0);
KV_VARYING_IN(1, vec2, kvUv);

vec2 sampleOffset(int i)
{
    vec4 pair = uvs[i / 2];
    return (i & 1) == 0 ? pair.xy : pair.zw;
}

uint pack565(vec3 c)
{
    uvec3 q = uvec3(floor(c * vec3(31.9, 63.9, 31.9)));
    return (q.r << 11) | (q.g << 5) | q.b;
}

void main()
{
    vec2 origin = floor(kvUv / blksz) * blksz;
    vec3 samples[16];
    vec3 lo = vec3(1e30);
    vec3 hi = vec3(-1e30);
    for (int i = 0; i < 16; ++i) {
        samples[i] = texture(in0, origin + sampleOffset(i)).rgb;
        lo = min(lo, samples[i]);
        hi = max(hi, samples[i]);
    }
    // Endpoints on the 5:6:5 grid, kept apart where rounding merges them.
    vec3 scale = vec3(31.0, 63.0, 31.0);
    vec3 loScaled = lo * scale;
    vec3 hiScaled = hi * scale;
    vec3 low = floor(loScaled + 0.5);
    vec3 high = floor(hiScaled + 0.5);
    for (int c = 0; c < 3; ++c) {
        if (low[c] >= high[c]) {
            if (low[c] > loScaled[c])
                low[c] = floor(loScaled[c]);
            else
                high[c] = ceil(hiScaled[c]);
        }
    }
    vec3 a = low / scale;
    vec3 b = high / scale;
    vec3 centre = (a + b) * 0.5;
    vec3 d = b - a;
    // The box diagonal that follows the block's red-blue and green-blue
    // correlation.
    vec2 s = vec2(0.0);
    for (int i = 0; i < 16; ++i) {
        vec3 c = samples[i] - centre;
        s += vec2(c.r * c.b, c.g * c.b);
    }
    vec3 e = vec3(d.r * (s.x >= 0.0 ? 0.5 : -0.5), d.g * (s.y >= 0.0 ? 0.5 : -0.5), d.b * 0.5);
    uint first = pack565(centre + e);
    uint second = pack565(centre - e);
    uint colour0 = max(first, second);
    uint colour1 = min(first, second);
    kvColour = vec4(float(colour0 & 255u), float(colour0 >> 8), float(colour1 & 255u), float(colour1 >> 8)) / 255.0;
}
