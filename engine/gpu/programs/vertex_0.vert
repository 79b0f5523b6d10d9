// Full-target triangle from the vertex index alone: vertex i (mod 3) has the
// texture coordinate (2 (i & 1), i & 2), so (0, 0), (2, 0), (0, 2), and the
// unit square of the target lies inside the triangle.
// KV_POSITION_ONLY (Vulkan, for fragment programs that read no
// coordinate): no output besides the position, so that no stage writes what
// the next does not read.
#ifndef KV_POSITION_ONLY
KV_VARYING_OUT(1, vec2, kvUv);
#endif
#ifndef KORVALITH_VULKAN
// The same coordinate under the name the linker's generated programs read:
// GL matches varyings by name (Vulkan by location 1, as kvUv above).
out vec2 uv0;
#endif

void main()
{
    int i = KV_VERTEX_INDEX % 3;
    vec2 uv = vec2(float((i & 1) * 2), float(i & 2));
#ifndef KV_POSITION_ONLY
    kvUv = uv;
#endif
#ifndef KORVALITH_VULKAN
    uv0 = uv;
#endif
    gl_Position = vec4(uv.x * 2.0 - 1.0, KV_CLIP_Y(uv.y * 2.0 - 1.0), 0.0, 1.0);
}
