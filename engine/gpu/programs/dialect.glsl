// Shared preamble of every built-in shader. The sources are written once and
// compiled in two dialects: GLSL 1.50 for the OpenGL 3.2 core engine, and
// GLSL 450 for the Vulkan engine (SPIR-V). The generator puts the version
// line, and KORVALITH_VULKAN for the second dialect, in front of this file.
//
// Interface fixed for both dialects:
// - one std140 uniform block per program: descriptor set 1, binding 0 on
//   Vulkan; on OpenGL the engine binds block 0 to binding point 0 and finds
//   member offsets by name;
// - samplers at descriptor set 0, bindings 0-3 in input order on Vulkan;
//   plain sampler uniforms, set to a texture unit by the pass, on OpenGL;
// - vertex attributes "pos", "tx0", "tx1", "tx2" at locations 0-3 (bound by
//   name before every link on OpenGL);
// - varyings by location on Vulkan, by name on OpenGL (1.50 has no
//   location qualifier on them).
//
// Row order: on OpenGL uploads and read-backs keep memory row 0 at texture
// row 0 and framebuffer row 0, so texture coordinate v = 0 must land on
// clip y = -1. Vulkan's viewport flip puts clip y = -1 at the top instead,
// and its vertex shaders negate y to cancel that flip.

#ifdef KORVALITH_VULKAN
#define KV_BLOCK layout(std140, set = 1, binding = 0) uniform NodeBlock
#define KV_SAMPLER(b, kind, name) layout(set = 0, binding = b) uniform kind name
#define KV_VERTEX_INDEX gl_VertexIndex
#define KV_ATTRIBUTE(l, type, name) layout(location = l) in type name
#define KV_VARYING_OUT(l, type, name) layout(location = l) out type name
#define KV_VARYING_IN(l, type, name) layout(location = l) in type name
#define KV_FLAT_OUT(l, type, name) layout(location = l) flat out type name
#define KV_FLAT_IN(l, type, name) layout(location = l) flat in type name
#define KV_FRAGMENT_OUTPUT layout(location = 0) out vec4 kvColour
#define KV_CLIP_Y(y) (-(y))
#else
#define KV_BLOCK layout(std140) uniform NodeBlock
#define KV_SAMPLER(b, kind, name) uniform kind name
#define KV_VERTEX_INDEX gl_VertexID
#define KV_ATTRIBUTE(l, type, name) in type name
#define KV_VARYING_OUT(l, type, name) out type name
#define KV_VARYING_IN(l, type, name) in type name
#define KV_FLAT_OUT(l, type, name) flat out type name
#define KV_FLAT_IN(l, type, name) flat in type name
#define KV_FRAGMENT_OUTPUT out vec4 kvColour
#define KV_CLIP_Y(y) (y)
#endif

#ifdef KORVALITH_FRAGMENT
KV_FRAGMENT_OUTPUT;

// Channel selection of a node input, from its lease's weights w: a lease of
// one channel i has w = e_i, a lease of several channels (0, 0, 0, 1).
// Image form: a single channel comes out as grey in all four components, a
// multi-channel input unchanged.
vec4 imageSelect(vec4 c, vec4 w)
{
    return c * w.w + vec4(dot(c.rgb, w.rgb));
}

// Scalar form: the single channel, or the alpha of a multi-channel input.
float scalarSelect(vec4 c, vec4 w)
{
    return dot(c, w);
}
#endif
