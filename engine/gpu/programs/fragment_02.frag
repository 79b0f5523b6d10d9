// Channel selection without a transform: in0m.w = 1 passes the sample,
// otherwise the weighted sum of its RGB as grey with alpha 1.
KV_BLOCK
{
    vec4 in0m;
};
KV_SAMPLER(0, sampler2D, in0);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    vec4 c = texture(in0, kvUv);
    kvColour = in0m.w == 1.0 ? c : vec4(vec3(dot(c.rgb, in0m.rgb)), 1.0);
}
