// The capability word of every intermediate opcode for each backend: which
// sources it reads, whether it defines a result, and whether the backend
// executes it natively or the compiler must expand it.
#pragma once

#include "linker/dyncl/ir/ir_instruction.h"

#include <cstdint>

namespace korvalith::linker::dyncl {

enum class BackendKind : uint8_t { Sse, Neon, D3D1x, Glsl };

enum BackendOpTraits : uint32_t {
    BackendOpTraits_ReadsSrc0 = 0x2,
    BackendOpTraits_ReadsSrc1 = 0x4,
    BackendOpTraits_ReadsSrc2 = 0x8,
    BackendOpTraits_Result = 0x10,
    BackendOpTraits_TwoAddress = 0x20, // SSE: the result is formed in src0's register
    BackendOpTraits_Src0Memory = 0x40, // SSE: src0 may be a memory operand
    BackendOpTraits_Src1Memory = 0x80,
    BackendOpTraits_Commutative = 0x100,
    BackendOpTraits_FloatDomain = 0x200, // SSE
    BackendOpTraits_Expanded = 0x400, // no native form: never reaches the emitter
    BackendOpTraits_Folded = 0x800, // GPU: folded into its users' operands
    BackendOpTraits_Effect = 0x1000, // store, control flow, image selection
    BackendOpTraits_NeedsSse41 = 0x10000, // native only when the target allows SSE4.1
};

// IrOp_Count words, indexed by opcode.
const uint32_t* backendOpTraits(BackendKind backend);

} // namespace korvalith::linker::dyncl
