// Slope blur: six samples of the image form of in0 along the slope of in1
// (backward differences one texel d apart), turned by s = (cos, sin) of the
// angle and scaled by a: at plus and minus 0.5, 1.5 and 2.5 steps.
KV_BLOCK
{
    vec4 in0m;
    vec4 in1m;
    vec2 a;
    vec2 d;
    vec2 s;
};
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler2D, in1);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    float h = scalarSelect(texture(in1, kvUv), in1m);
    float hx = scalarSelect(texture(in1, kvUv - vec2(d.x, 0.0)), in1m);
    float hy = scalarSelect(texture(in1, kvUv - vec2(0.0, d.y)), in1m);
    vec2 g = vec2(h - hx, h - hy);
    vec2 r = vec2(g.x * s.x - g.y * s.y, g.x * s.y + g.y * s.x);
    vec2 offset = r * a * 0.335;
    vec4 sum = vec4(0.0);
    for (int i = 1; i <= 3; ++i) {
        vec2 at = offset * (float(i) - 0.5);
        sum += imageSelect(texture(in0, kvUv + at), in0m) + imageSelect(texture(in0, kvUv - at), in0m);
    }
    kvColour = 0.166666001 * sum;
}
