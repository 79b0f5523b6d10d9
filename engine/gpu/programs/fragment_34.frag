// Sharpen: the pixel less a per axis times the Laplacian of its four
// neighbours (d one texel apart); pt = 1 keeps the input's alpha.
KV_BLOCK
{
    vec4 in0m;
    vec2 a;
    vec2 d;
    float pt;
};
KV_SAMPLER(0, sampler2D, in0);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    vec4 c = imageSelect(texture(in0, kvUv), in0m);
    vec4 left = imageSelect(texture(in0, kvUv - vec2(d.x, 0.0)), in0m);
    vec4 right = imageSelect(texture(in0, kvUv + vec2(d.x, 0.0)), in0m);
    vec4 below = imageSelect(texture(in0, kvUv - vec2(0.0, d.y)), in0m);
    vec4 above = imageSelect(texture(in0, kvUv + vec2(0.0, d.y)), in0m);
    vec4 result = c * (1.0 + 2.0 * (a.x + a.y)) - a.x * (left + right) - a.y * (below + above);
    if (pt == 1.0) result.a = c.a;
    kvColour = result;
}
