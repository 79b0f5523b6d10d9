// Directional blur, final pass of the folded route: the blurred folded
// copies in0 (shifted one way) and in1 (the other way) read back through
// the inverse shear intr, joined by a one-pixel linear seam where their
// ranges meet, plus the wrapped parts of the window from in2 and in3 when
// bk0.y is 1. bk0 = (slope k, 1 when the wrapped parts exist, the extent
// along the shear axis in pixels, 1 when the blur is x-dominant).
KV_BLOCK
{
    vec4 in0m;
    vec4 in1m;
    vec4 in2m;
    vec4 in3m;
    mat3 intr;
    vec4 bk0;
};
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler2D, in1);
KV_SAMPLER(2, sampler2D, in2);
KV_SAMPLER(3, sampler2D, in3);
KV_VARYING_IN(1, vec2, kvUv);

vec2 sheared(vec2 p)
{
    return (intr * vec3(p, 1.0)).xy;
}

void main()
{
    float k = bk0.x;
    float g = bk0.w;
    vec2 shift = vec2(1.0 - g, g) * abs(k) * 0.5;
    vec2 p1 = kvUv + shift;
    vec2 p2 = kvUv - shift;
    vec4 c0 = imageSelect(texture(in0, sheared(p1)), in0m);
    vec4 c1 = imageSelect(texture(in1, sheared(p2)), in1m);
    float z0 = k <= 0.0 ? 1.0 : 0.0;
    float z1 = k >= 0.0 ? 1.0 : 0.0;
    float sel = g == 0.0 ? kvUv.x + (z0 - kvUv.y) * k : kvUv.y + (kvUv.x - z1) * k;
    float blend = clamp(sel * bk0.z + 0.5, 0.0, 1.0);
    vec4 c2 = imageSelect(texture(in2, sheared(k >= 0.0 ? p1 : p2)), in2m) * bk0.y;
    vec4 c3 = imageSelect(texture(in3, sheared(k >= 0.0 ? p2 : p1)), in3m) * bk0.y;
    kvColour = c0 + (c1 - c0) * blend + c2 + c3;
}
