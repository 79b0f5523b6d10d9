// Small-radius box blur along the destination's vertical axis: three taps
// of the image form, the centre weighted wgh.x and the two taps ofs away
// wgh.y, the source read through in0tr.
KV_BLOCK
{
    vec4 in0m;
    mat3 in0tr;
    vec2 wgh;
    vec2 ofs;
};
KV_SAMPLER(0, sampler2D, in0);
KV_VARYING_IN(1, vec2, kvUv);

vec4 tap(vec2 p)
{
    return imageSelect(texture(in0, (in0tr * vec3(p, 1.0)).xy), in0m);
}

void main()
{
    kvColour = wgh.x * tap(kvUv) + wgh.y * (tap(kvUv + ofs) + tap(kvUv - ofs));
}
