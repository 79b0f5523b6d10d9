// Blend modes of the blend node and the flag bits of a blend job, shared by
// the CPU blend kernels and the GPU blend pass.
#pragma once

#include <cstdint>

namespace korvalith::engine {

// Node parameter values 0-11; 12 exists only inside the engines (a colour
// Copy node whose alpha mode treats the foreground as premultiplied).
enum BlendMode : uint32_t {
    BlendMode_Copy = 0,
    BlendMode_Add = 1,
    BlendMode_Subtract = 2,
    BlendMode_Multiply = 3,
    BlendMode_AddSub = 4,
    BlendMode_Max = 5,
    BlendMode_Min = 6,
    BlendMode_AlphaBlend = 7, // colour only: alpha is weighed like a colour channel
    BlendMode_Divide = 8,
    BlendMode_Overlay = 9,
    BlendMode_Screen = 10,
    BlendMode_SoftLight = 11,
    BlendMode_PremultipliedOver = 12,
    BlendMode_Count = 13,
};

// Bits of a blend job's flag word (builder), of its working word (set up
// once per job) and one bit that lives only while a tile is blended.
enum BlendFlag : uint32_t {
    BlendFlag_Crop = 0x1,              // pixels outside the crop rectangle keep the background
    BlendFlag_Mask = 0x2,              // the grey mask weighs each pixel
    BlendFlag_Opacity = 0x4,           // working: the opacity weighs each pixel
    BlendFlag_Translucent = 0x8,       // per tile: some foreground alpha is not 1.0
    BlendFlag_UseBackground = 0x20,    // working: every output tile is the background
    BlendFlag_BackgroundAlpha = 0x100, // colour: the output keeps the background's alpha
    BlendFlag_AlphaWeight = 0x200,     // colour: foreground alpha multiplies the colour weight
    BlendFlag_Composite = 0x400,       // colour: straight-alpha compositing of a, b and the mode result
};

} // namespace korvalith::engine
