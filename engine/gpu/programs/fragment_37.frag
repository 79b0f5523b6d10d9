// 2D transform: t maps the target's (u, v, 1) to the source coordinate;
// s.x > 0 (nearest sampling) snaps it to the texel centre of a W x H texture
// with s = (W, H, 1/W, 1/H). On Vulkan the background colour brdcol shows
// where the coordinate leaves the input: brdofs and brdscl give per axis the
// distance beyond the border in texels (brdscl 0 on a repeating axis or a
// pixel-exact mapping, negative for a hard edge with nearest sampling). On
// OpenGL the sampler's border colour does that instead.
KV_BLOCK
{
    vec4 in0m;
    vec4 s;
    mat3 t;
#ifdef KORVALITH_VULKAN
    vec2 brdofs;
    vec2 brdscl;
    vec4 brdcol;
#endif
};
KV_SAMPLER(0, sampler2D, in0);
KV_VARYING_IN(1, vec2, kvUv);

void main()
{
    vec2 p = (t * vec3(kvUv, 1.0)).xy;
    if (s.x > 0.0) p = (floor(p * s.xy) + 0.5) * s.zw;
    vec4 c = imageSelect(texture(in0, p), in0m);
#ifdef KORVALITH_VULKAN
    vec2 q = max(abs(p - 0.5) + brdofs, 0.0) * brdscl;
    vec2 f = 1.0 - clamp(q, 0.0, 1.0) - vec2(lessThanEqual(q, vec2(-0.5)));
    kvColour = mix(brdcol, c, f.x * f.y);
#else
    kvColour = c;
#endif
}
