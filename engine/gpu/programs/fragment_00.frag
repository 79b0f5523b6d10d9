// Plain copy: the source sampled at the pixel.
KV_SAMPLER(0, sampler2D, inp);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    kvColour = texture(inp, kvUv);
}
