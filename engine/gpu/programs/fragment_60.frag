// Block encoder, channel endpoints: one texel per block with the bytes hi,
// lo and the first two bytes of the block's 3-bit index stream (values 0 to
// 5, index j at bit 3j), for v = dot(sample, chnsel).
KV_BLOCK
{
    vec4 uvs[8]; // the 16 texel centres of a block, two per element, row by row
    vec2 blksz;  // a block in texture coordinates
    vec4 chnsel;
};
KV_SAMPLER(0, sampler2D, in0);
KV_VARYING_IN(1, vec2, kvUv);

vec2 sampleOffset(int i)
{
    vec4 pair = uvs[i / 2];
    return (i & 1) == 0 ? pair.xy : pair.zw;
}

// Steps from hi toward lo in sevenths: 0 is hi (index 0), 7 is lo (index
// 1), 1 to 6 the interpolated values (indices 2 to 7).
uint channelIndex(float v, float hi, float lo)
{
    float k = floor((v - hi) * 7.0 / (lo - hi) + 0.5);
    return uint(floor(mod(k + sign(k), 7.1) + 0.5));
}

void main()
{
    vec2 origin = floor(kvUv / blksz) * blksz;
    float values[16];
    float lo = 1e30;
    float hi = -1e30;
    for (int i = 0; i < 16; ++i) {
        values[i] = dot(texture(in0, origin + sampleOffset(i)), chnsel);
        lo = min(lo, values[i]);
        hi = max(hi, values[i]);
    }
    if (hi <= lo) hi += 1.0 / 255.0;
    if (hi >= 1.002) lo -= 1.0 / 255.0;
    hi = clamp(hi, 0.0, 1.0);
    uint stream = 0u; // bits 0-15 of the index stream
    for (int j = 0; j < 6; ++j) stream |= (channelIndex(values[j], hi, lo) << uint(3 * j)) & 0xFFFFu;
    kvColour = vec4(hi, lo, float(stream & 255u) / 255.0, float(stream >> 8) / 255.0);
}
