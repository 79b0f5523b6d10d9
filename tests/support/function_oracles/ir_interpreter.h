// An interpreter of the compiler's intermediate form as SSE executes it:
// every value is four 32-bit lanes; MINPS and MAXPS give their second
// operand when either is NaN; CVTTPS2DQ gives 0x80000000 for NaN and for
// values out of the int32 range; shifts by 32 or more give zero (or the
// sign); loops run between LoopBegin and LoopEnd until a BreakIf leaves
// them. Native transcendental opcodes (GPU backends) use the C library.
// Run for the NEON backend, it follows NEON instead: FMINNM and FMAXNM
// give the other operand for a NaN, FCVTZS saturates (NaN gives 0),
// USHL shifts by the signed low byte of lane 0 of the count, and UMULL
// multiplies lanes 0 and 1.
// Memory is the function world: per-call slots, parameters, inputs, the
// three variable areas, the seed, the engine's constants, the link's
// constant pool and the images (tiled texels for the CPU engine, rows for
// the GPU engines).
#pragma once

#include "linker/layout/constant_pool.h"
#include "linker/dyncl/ir/backend_traits.h"
#include "linker/dyncl/ir/ir_instruction.h"
#include "tests/support/function_oracles/function_world.h"

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace korvalith::testing {

using korvalith::linker::dyncl::BackendKind;
using korvalith::linker::dyncl::IrInstruction;

struct IrOutcome {
    std::map<uint32_t, uint32_t> callSlots; // per-call slot -> word
    uint32_t seed = 0;
    uint64_t steps = 0;
};

// Throws std::runtime_error for code the interpreter cannot run: a source
// that is not an earlier instruction, unbalanced loops, an unbound image,
// a texel outside the image, more than a bounded number of steps.
IrOutcome runIr(const std::vector<IrInstruction>& code, const korvalith::linker::ConstantPool& pool,
                const FunctionWorld& world, const std::vector<uint32_t>& boundImages, BackendKind backend);

// An image as the engine hands it to generated code: the 64-byte
// descriptor and the texel elements.
struct IrImageMemory {
    std::array<uint8_t, 64> descriptor{};
    std::vector<uint8_t> elements;
};

IrImageMemory buildImageMemory(const TestImage& image, bool gpuTarget, bool openGlTarget);

} // namespace korvalith::testing
