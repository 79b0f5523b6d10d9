// Pattern instances: one triangle per 48-byte instance around its rotated
// rectangle. Instance words: tx0 colour (r, g, b, intensity); tx1 extent
// (x, y) and centre (x, y) in pattern space; tx2 scale (x, y), rotation in
// turns, shape parameter.
// roi0: region x0, y0, 2 / region width, 2 / region height.
// sz: pixels per unit in x and y, units per pixel in x and y.
// On Vulkan both are the first members of the program's uniform block; on
// OpenGL they are plain uniforms the batch sets by name.
KV_ATTRIBUTE(1, vec4, tx0);
KV_ATTRIBUTE(2, vec4, tx1);
KV_ATTRIBUTE(3, vec4, tx2);

#ifdef KORVALITH_VULKAN
KV_BLOCK
{
    vec4 roi0;
    vec4 sz;
};
#else
uniform vec4 roi0;
uniform vec4 sz;
#endif

KV_VARYING_OUT(1, vec2, kvLocal);
KV_FLAT_OUT(2, vec4, kvColour0);
// KV_WITHOUT_SHAPE (Vulkan, for the shapes that ignore their parameter):
// no shape parameter, so that no stage writes what the next does not read.
#ifndef KV_WITHOUT_SHAPE
KV_FLAT_OUT(3, float, kvShape);
#endif

void main()
{
    int i = KV_VERTEX_INDEX % 3;
    // (-1, -1), (3, -1), (-1, 3): covers the square -1..1.
    vec2 corner = vec2(float((i & 1) * 2), float(i & 2)) * 2.0 - 1.0;
    vec2 q = corner * abs(tx1.xy);
    vec2 p = tx1.zw + q * 0.5;
    // Snap the corners onto the pixel grid with a margin, so that every
    // pixel the shape touches is covered.
    vec2 t = (p - roi0.xy) * sz.xy - 0.5;
    vec2 f = t - floor(t);
    vec2 d = (f - 1.5 + step(corner, vec2(0.0))) * sz.zw;
    vec2 snapped = p - d;
    vec2 clip = (snapped - roi0.xy) * roi0.zw - 1.0;
    gl_Position = vec4(clip.x, KV_CLIP_Y(clip.y), 0.0, 1.0);
    // Shape-local coordinates span -1..1 over the full scale whatever the
    // snapping moved.
    float a = 6.2831855 * tx2.z;
    vec2 moved = q - 2.0 * d;
    kvLocal = vec2(moved.x * cos(a) + moved.y * sin(a), -moved.x * sin(a) + moved.y * cos(a)) / tx2.xy;
    kvColour0 = vec4(tx0.rgb * tx0.a, tx0.a);
#ifndef KV_WITHOUT_SHAPE
    kvShape = tx2.w;
#endif
}
