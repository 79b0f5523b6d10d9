// Warp: the image in0 read at a coordinate displaced by the slope of the
// intensity in1 toward its left and lower neighbours (d one texel of in1),
// scaled per axis by a.
KV_BLOCK
{
    vec4 in0m;
    vec4 in1m;
    vec2 a;
    vec2 d;
};
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler2D, in1);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    float h = scalarSelect(texture(in1, kvUv), in1m);
    float hx = scalarSelect(texture(in1, kvUv - vec2(d.x, 0.0)), in1m);
    float hy = scalarSelect(texture(in1, kvUv - vec2(0.0, d.y)), in1m);
    vec2 at = kvUv + vec2(h - hx, h - hy) * a;
    kvColour = imageSelect(texture(in0, at), in0m);
}
