// Directional warp: the image in0 read at uv moved along a by the
// intensity in1 less offs.
KV_BLOCK
{
    vec4 in0m;
    vec4 in1m;
    vec2 a;
    float offs;
};
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler2D, in1);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    float t = scalarSelect(texture(in1, kvUv), in1m) - offs;
    kvColour = imageSelect(texture(in0, kvUv + a * t), in0m);
}
