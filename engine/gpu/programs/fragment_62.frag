// Block encoder, explicit alpha: two texels per 4x4 block side by side, the
// first for rows 0 and 1, the second for rows 2 and 3. Each alpha becomes 4
// bits, two columns to a byte with the left one in the low nibble.
KV_BLOCK
{
    vec2 texsz; // one source texel in texture coordinates (0.25 / blocks per axis)
};
KV_SAMPLER(0, sampler2D, in0);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    vec2 blocks = 0.25 / texsz;
    vec2 position = kvUv * blocks;
    vec2 block = floor(position);
    float firstRow = floor(fract(position.x) * 2.0) * 2.0;
    vec2 origin = block * 4.0 * texsz;
    vec4 bytes = vec4(0.0);
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 4; ++c) {
            vec2 at = origin + (vec2(float(c), firstRow + float(r)) + 0.5) * texsz;
            float alpha = floor(texture(in0, at).a * 15.0 + 0.5);
            bytes[r * 2 + c / 2] += alpha * ((c & 1) == 0 ? 1.0 : 16.0);
        }
    }
    kvColour = bytes / 255.0;
}
