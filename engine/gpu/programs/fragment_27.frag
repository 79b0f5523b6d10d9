// Gradient map with steps: row 0.25 of gr0 holds the key positions, row
// 0.75 their colours; the colour is that of the last key whose position is
// not above v (key 0 below every later key). s is the centre of texel 0, o
// one texel, n the key count; r = 1 wraps v into 0..1.
KV_BLOCK
{
    vec4 in0m;
    float s;
    float o;
    float n;
    float r;
    vec2 gselr;
};
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler2D, gr0);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    float v = scalarSelect(texture(in0, kvUv), in0m);
    if (r == 1.0) v = fract(v);
    float x = s;
    int keys = int(n);
    for (int i = 0; i < keys - 1; ++i) {
        if (v < texture(gr0, vec2(x + o, 0.25)).r) break;
        x += o;
    }
    vec4 c = texture(gr0, vec2(x, 0.75));
    kvColour = c * gselr.x + vec4(c.r) * gselr.y;
}
