// Folded shear copy: in0 read through the shear in0tr and shifted by
// d |k| / 2 along u (bk0 = (k, d), k the slope, d = -1 or +1). Where the
// sheared column has left the input through the edge the shift exposes
// (m > 0), the sample point moves back along the blur direction to that
// edge.
KV_BLOCK
{
    vec4 in0m;
    mat3 in0tr;
    vec2 bk0;
};
KV_SAMPLER(0, sampler2D, in0);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    float k = bk0.x;
    float d = bk0.y;
    float x1 = kvUv.x + d * abs(k) * 0.5;
    float a = k * d <= 0.0 ? k : 0.0;
    float m = max(0.0, d * (kvUv.x - a + kvUv.y * k) - (d > 0.0 ? 1.0 : 0.0));
    vec2 p = vec2(x1 + m * d, kvUv.y - m * d / k);
    kvColour = imageSelect(texture(in0, (in0tr * vec3(p, 1.0)).xy), in0m);
}
