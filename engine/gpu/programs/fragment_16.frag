// Curve: each channel of the input's image form looked up in its channel of
// the 1024-texel curve table (col = 1), or the first channel's curve applied
// to red in all four channels (col = 0). cRm maps 0..1 onto the centres of
// the table's first and last texels.
KV_BLOCK
{
    vec4 in0m;
    vec2 cRm;
    float col;
};
KV_SAMPLER(0, sampler2D, in0);
KV_SAMPLER(1, sampler1D, curve0);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    vec4 c = imageSelect(texture(in0, kvUv), in0m);
    vec4 at = cRm.x * c + cRm.y;
    if (col == 1.0) {
        kvColour = vec4(texture(curve0, at.r).r, texture(curve0, at.g).g, texture(curve0, at.b).b,
                        texture(curve0, at.a).a);
    } else {
        kvColour = vec4(texture(curve0, at.r).r);
    }
}
