// The GLSL of the draw tests beside the shared test shaders (a full-screen
// triangle, a pushed constant colour): a fragment stage that copies an
// uploaded texture texel for texel, and a triangle whose right edge halves
// one column of pixels.
#pragma once

namespace korvalith::render::vulkan::test {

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

} // namespace korvalith::render::vulkan::test
