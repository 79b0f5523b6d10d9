// Axis lookup: the image form of in1 read where the scalar form of in0
// gives the coordinate along one axis; grm's scale (x, y) and offset (z, w)
// map 0..1 onto in1's texel centres and hold the other axis's position.
KV_BLOCK
{
    vec4 in0m;
    vec4 in1m;
    vec4 grm;
};
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler2D, in1);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    float v = scalarSelect(texture(in0, kvUv), in0m);
    kvColour = imageSelect(texture(in1, grm.xy * v + grm.zw), in1m);
}
