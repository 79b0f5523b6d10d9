// Block encoder, packing: each output texel takes its 4 bytes from input
// slot k = floor(4 fract(outw u)), so blocks of two texels alternate
// between slots 0, 1 and 2, 3. Slot 1 is read in1offs further along u (the
// second explicit-alpha texel of a block). The OpenGL engine reads the
// packed texels back as B, G, R, A, so there the first and third bytes
// are written exchanged and land in block order.
KV_BLOCK
{
    float outw;    // packed width in texels / 4
    float in1offs;
};
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler2D, in1);
KV_SAMPLER(2, sampler2D, in2);
KV_SAMPLER(3, sampler2D, in3);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    int slot = int(floor(4.0 * fract(outw * kvUv.x)));
    vec4 slots[4];
    slots[0] = texture(in0, kvUv);
    slots[1] = texture(in1, kvUv + vec2(in1offs, 0.0));
    slots[2] = texture(in2, kvUv);
    slots[3] = texture(in3, kvUv);
    vec4 bytes = slots[clamp(slot, 0, 3)];
#ifdef KORVALITH_VULKAN
    kvColour = bytes;
#else
    kvColour = bytes.bgra;
#endif
}
