// Copy through a transform with channel selection. in0tr maps the target's
// (u, v, 1) to the source coordinate. in0m.w = 1: the sample unchanged;
// otherwise the weighted sum of its RGB as grey with alpha 1.
KV_BLOCK
{
    vec4 in0m;
    mat3 in0tr;
};
KV_SAMPLER(0, sampler2D, in0);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    vec4 c = texture(in0, (in0tr * vec3(kvUv, 1.0)).xy);
    kvColour = in0m.w == 1.0 ? c : vec4(vec3(dot(c.rgb, in0m.rgb)), 1.0);
}
