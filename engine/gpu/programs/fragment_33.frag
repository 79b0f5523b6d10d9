// Normal map: the normal of the height field in0 from its slopes toward
// the left and lower neighbours (d one texel apart), scaled by a, stored as
// 0.5 n + 0.5; alpha is the height when input2alpha is not 0, else 1.
KV_BLOCK
{
    vec4 in0m;
    vec2 a;
    vec2 d;
    float input2alpha;
};
KV_SAMPLER(0, sampler2D, in0);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    float h = scalarSelect(texture(in0, kvUv), in0m);
    float hx = scalarSelect(texture(in0, kvUv - vec2(d.x, 0.0)), in0m);
    float hy = scalarSelect(texture(in0, kvUv - vec2(0.0, d.y)), in0m);
    vec3 n = normalize(vec3((hx - h) * a.x, (hy - h) * a.y, 1.0));
    kvColour = vec4(0.5 * n + 0.5, input2alpha != 0.0 ? h : 1.0);
}
