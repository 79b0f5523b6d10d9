// Gradient map: the input's scalar form looked up in the gradient table,
// grm mapping 0..1 onto the centres of its first and last texels. gselr
// (1, 0) keeps the colour, (0, 1) spreads the table's red as grey.
KV_BLOCK
{
    vec4 in0m;
    vec2 grm;
    vec2 gselr;
};
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler1D, gr0);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    float v = scalarSelect(texture(in0, kvUv), in0m);
    vec4 c = texture(gr0, grm.x * v + grm.y);
    kvColour = c * gselr.x + vec4(c.r) * gselr.y;
}
