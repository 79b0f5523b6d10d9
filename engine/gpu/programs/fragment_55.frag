// Pattern image instances: the image inp over the instance's local square
// -1..1, channels chosen by s (a four-channel image, s = (0, 0, 0, 1), is
// used unchanged; a one-channel lease gives white with that channel as
// alpha), colour multiplied by alpha when premul is 1, then tinted by the
// instance's flat colour.
// On Vulkan the block starts with vertex shader 2's roi0 and sz; on OpenGL
// those are plain uniforms of the vertex shader.
KV_BLOCK
{
#ifdef KORVALITH_VULKAN
    vec4 roi0;
    vec4 sz;
#endif
    vec4 s;
    float premul;
};
KV_SAMPLER(0, sampler2D, inp);
KV_VARYING_IN(1, vec2, kvLocal);
KV_FLAT_IN(2, vec4, kvColour0);

void main()
{
    if (max(abs(kvLocal.x), abs(kvLocal.y)) > 1.0) discard;
    vec4 image = texture(inp, kvLocal * 0.5 + 0.5);
    vec4 c = image * s.w + vec4(vec3(1.0 - s.w), dot(s.xyz, image.rgb));
    c.rgb *= premul * (c.a - 1.0) + 1.0;
    kvColour = kvColour0 * c;
}
