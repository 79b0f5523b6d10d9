// Block encoder, channel indices: one texel per block with bytes 2 to 5 of
// the block's 3-bit index stream (values 5 to 15), for v = dot(sample,
// chnsel) against the endpoints stored in aval.
KV_BLOCK
{
    vec4 uvs[8]; // the 16 texel centres of a block, two per element, row by row
    vec2 blksz;  // a block in texture coordinates
    vec4 chnsel;
};
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler2D, aval);
KV_VARYING_IN(1, vec2, kvUv);

vec2 sampleOffset(int i)
{
    vec4 pair = uvs[i / 2];
    return (i & 1) == 0 ? pair.xy : pair.zw;
}

uint channelIndex(float v, float hi, float lo)
{
    float k = floor((v - hi) * 7.0 / (lo - hi) + 0.5);
    return uint(floor(mod(k + sign(k), 7.1) + 0.5));
}

void main()
{
    // The endpoints as stored: 8-bit.
    vec2 ends = floor(texture(aval, kvUv).xy * 255.0 + 0.5) / 255.0;
    vec2 origin = floor(kvUv / blksz) * blksz;
    uint stream = 0u; // bits 16-47 of the index stream
    for (int j = 5; j < 16; ++j) {
        uint index = channelIndex(dot(texture(in0, origin + sampleOffset(j)), chnsel), ends.x, ends.y);
        int position = 3 * j - 16;
        stream |= position >= 0 ? index << uint(position) : index >> uint(-position);
    }
    kvColour = vec4(float(stream & 255u), float((stream >> 8) & 255u), float((stream >> 16) & 255u),
                    float(stream >> 24)) / 255.0;
}
