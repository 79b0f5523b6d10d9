// Grayscale: the weighted sum of the channels in all four components. With
// b = 1 (flatten), transparent parts move toward the background level m.
KV_BLOCK
{
    vec4 in0m;
    vec4 f;
    float m;
    float b;
};
KV_SAMPLER(0, sampler2D, in0);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    vec4 c = imageSelect(texture(in0, kvUv), in0m);
    float g = dot(c, f);
    kvColour = vec4(mix(g, m, b * (1.0 - c.a)));
}
