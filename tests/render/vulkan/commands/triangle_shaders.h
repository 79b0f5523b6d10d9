// The GLSL of the draw tests: a full-screen triangle, a fragment stage that copies an uploaded texture texel for
// texel, a triangle whose right edge halves one column of pixels, and a
// fragment stage that writes the colour it is pushed.
#pragma once

namespace korvalith::render::vulkan::test {

// Covers the whole target, (-1, -1), (3, -1), (-1, 3), and hands nothing
// on to the fragment stage.
inline constexpr const char* fullScreenVertex = R"(#version 450
void main() {
    vec2 corner = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Texel (x, y) of set 0, binding 0 into pixel (x, y): exact in any format.
inline constexpr const char* copyTexelFragment = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D image;
layout(location = 0) out vec4 colour;
void main() {
    colour = texelFetch(image, ivec2(gl_FragCoord.xy), 0);
}
)";

// Everything left of x = 1/16 in clip space: on a 16-pixel-wide target the
// edge runs through the middle of column 8.
inline constexpr const char* leftHalfVertex = R"(#version 450
const vec2 corners[3] = vec2[](vec2(-3.0, 0.0), vec2(0.0625, -3.0), vec2(0.0625, 3.0));
void main() {
    gl_Position = vec4(corners[gl_VertexIndex], 0.0, 1.0);
}
)";

// The colour pushed at offset 0, with no input from the vertex stage.
inline constexpr const char* pushedColourFragment = R"(#version 450
layout(push_constant) uniform Pushed { vec4 value; } pushed;
layout(location = 0) out vec4 colour;
void main() {
    colour = pushed.value;
}
)";

// A constant colour whose red and green are the only constants of these
// values in the module: a test gives each copy of it a colour of its own by
// rewriting the two words.
inline constexpr float markedRed = 0.3125f;
inline constexpr float markedGreen = 0.6875f;
inline constexpr const char* markedColourFragment = R"(#version 450
layout(location = 0) out vec4 colour;
void main() {
    colour = vec4(0.3125, 0.6875, 0.0, 1.0);
}
)";

} // namespace korvalith::render::vulkan::test
