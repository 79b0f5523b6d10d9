// Emboss: the slope e of the height in1 toward the light direction a
// (neighbours d apart) adds e times the highlight where it is not negative
// and subtracts |e| times (1 - shadow) where it is.
KV_BLOCK
{
    vec4 in0m;
    vec4 in1m;
    vec2 a;
    vec2 d;
    vec4 shdw;
    vec4 hglt;
};
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler2D, in1);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    float h = scalarSelect(texture(in1, kvUv), in1m);
    float hx = scalarSelect(texture(in1, kvUv - vec2(d.x, 0.0)), in1m);
    float hy = scalarSelect(texture(in1, kvUv - vec2(0.0, d.y)), in1m);
    float e = (h - hx) * a.x + (h - hy) * a.y;
    kvColour = imageSelect(texture(in0, kvUv), in0m) + e * (e >= 0.0 ? hglt : shdw);
}
