// Levels, per component: x = (c - low) / range, optionally clamped to
// [0, 1]; y = x^exponent with x's sign kept; output = mix(out low, out high, y).
KV_BLOCK
{
    vec4 in0m;
    vec4 lvil;
    vec4 lvim;
    vec4 lvir;
    vec4 lvol;
    vec4 lvoh;
    vec2 clamprng;
};
KV_SAMPLER(0, sampler2D, in0);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    vec4 c = imageSelect(texture(in0, kvUv), in0m);
    vec4 x = clamp((c - lvil) * lvir, clamprng.x, clamprng.y);
    vec4 y = sign(x) * pow(abs(x), lvim);
    kvColour = lvol + y * (lvoh - lvol);
}
