// The interface of every built-in program, by number: the sampler names in
// binding order, the uniform block members in their numbering (what
// programMemberOffset takes) with their std140 offsets, the block size and
// the vertex shader the program is drawn with. The OpenGL build finds the
// members by these names; the Vulkan build writes them at these offsets.
#pragma once

#include "engine/gpu/gpu_records.h"

#include <cstdint>

namespace korvalith::engine::gpu {

// Numbers of the built-in fragment programs the shared passes draw with.
enum BuiltinProgram : uint32_t {
    BuiltinProgram_Copy = 0,
    BuiltinProgram_TransformedCopy = 1,
    BuiltinProgram_ChannelSelect = 2,
    BuiltinProgram_Fill = 3,
    BuiltinProgram_ShapeFill = 5,
    BuiltinProgram_BlendMix = 6,
    BuiltinProgram_BlendCoefficients = 7,
    BuiltinProgram_BlendMinMax = 8,
    BuiltinProgram_BlendDivide = 9,
    BuiltinProgram_BlendOverlay = 10,
    BuiltinProgram_BlendSoftLight = 11,
    BuiltinProgram_BlendComposite = 12,
    BuiltinProgram_SmallBlur = 13,
    BuiltinProgram_ReducedBlur = 14,
    BuiltinProgram_ChannelShuffle = 15,
    BuiltinProgram_Curve = 16,
    BuiltinProgram_DirectionalWarp = 17,
    BuiltinProgram_DistanceStep = 18,
    BuiltinProgram_DistanceFalloff = 19,
    BuiltinProgram_DistanceColour = 20,
    BuiltinProgram_DistanceSeed = 21,
    BuiltinProgram_FoldedJoin = 22,
    BuiltinProgram_DirectionalBlur = 23,
    BuiltinProgram_FoldedShearCopy = 24,
    BuiltinProgram_AxisLookup = 25,
    BuiltinProgram_Emboss = 26,
    BuiltinProgram_SteppedGradient = 27,
    BuiltinProgram_GradientMap = 28,
    BuiltinProgram_Grayscale = 29,
    BuiltinProgram_Hsl = 30,
    BuiltinProgram_Levels = 31,
    BuiltinProgram_SlopeBlur = 32,
    BuiltinProgram_NormalMap = 33,
    BuiltinProgram_Sharpen = 34,
    BuiltinProgram_TextOverInput = 35,
    BuiltinProgram_TextOverColour = 36,
    BuiltinProgram_Transform2D = 37,
    BuiltinProgram_UniformColor = 38,
    BuiltinProgram_Warp = 39,
    BuiltinProgram_PatternComposite = 55,
    BuiltinProgram_BlockPacking = 63,
};

constexpr uint32_t kMaxProgramSamplers = 4;
constexpr uint32_t kMaxProgramMembers = 8;

struct ProgramMember {
    const char* name;
    uint16_t offset; // std140 byte offset
};

struct BuiltinProgramLayout {
    const char* samplers[kMaxProgramSamplers]; // binding order; null past the last
    ProgramMember members[kMaxProgramMembers]; // null name past the last
    uint16_t blockSize;                        // std140 bytes; 0 without a block
    uint8_t vertexShader;                      // 0 full-target, 1 vector shapes, 2 pattern instances
};

// The layout of program n (0-63); null for other numbers.
const BuiltinProgramLayout* builtinProgramLayout(uint32_t program);

// Programs of the pattern shapes 0-16.
uint32_t patternShapeProgram(uint32_t shape);

} // namespace korvalith::engine::gpu
