// Vector shapes with a linear gradient fill: the gradient coordinate
// s = dot(grtr0, (x, y, 1)) of the shape's texture-space position, mirrored
// when grpad0 > 0, repeated when it is -1 and left to the sampler's edge
// clamp when it is 0. gselr (1, 0) keeps the colour, (0, 1) spreads red as
// grey.
KV_BLOCK
{
    vec3 grtr0;
    float grpad0;
    vec2 gselr;
};
KV_SAMPLER(0, sampler1D, gr0);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    float s = dot(grtr0, vec3(kvUv, 1.0));
    s = grpad0 > 0.0 ? 1.0 - abs(2.0 * fract(s * 0.5) - 1.0) : s + grpad0 * floor(s);
    vec4 g = texture(gr0, s);
    kvColour = g * gselr.x + vec4(g.r) * gselr.y;
}
