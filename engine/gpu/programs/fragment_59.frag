// Block encoder, colour indices: one texel per block, byte r holding the
// 2-bit indices of row r, column 0 in the low bits. The endpoints come from
// cval, the endpoint texel of the same block.
KV_BLOCK
{
    vec2 blksz;  // a block in texture coordinates
    vec4 uvs[8]; // the 16 texel centres of a block, two per element, row by row
};
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler2D, cval);
KV_VARYING_IN(1, vec2, kvUv);

vec2 sampleOffset(int i)
{
    vec4 pair = uvs[i / 2];
    return (i & 1) == 0 ? pair.xy : pair.zw;
}

vec3 unpack565(uint value)
{
    return vec3(float(value >> 11), float((value >> 5) & 63u), float(value & 31u)) / vec3(31.0, 63.0, 31.0);
}

void main()
{
    uvec4 bytes = uvec4(floor(texture(cval, kvUv) * 255.0 + 0.5));
    vec3 colour0 = unpack565(bytes.x | (bytes.y << 8));
    vec3 colour1 = unpack565(bytes.z | (bytes.w << 8));
    vec3 dir = colour1 - colour0;
    dir *= 3.0 / (dot(dir, dir) + 0.000001);
    vec2 origin = floor(kvUv / blksz) * blksz;
    vec4 rows = vec4(0.0);
    for (int i = 0; i < 16; ++i) {
        vec3 c = texture(in0, origin + sampleOffset(i)).rgb;
        float k = floor(dot(c, dir) - dot(colour0, dir) + 0.5);
        // Steps 0, 1, 2, 3 from colour 0 are the indices 0, 2, 3, 1.
        float index = clamp(mod(2.0 * k, 5.0), 0.0, 3.0);
        rows[i / 4] += index * exp2(float(2 * (i % 4)));
    }
    kvColour = rows / 255.0;
}
