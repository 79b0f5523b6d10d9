// An interpreter of FunctionBytecode, the meaning its writer gives it: a
// stack of 32-bit values; value slots in one value block whose words 0-15
// are the parameters; the seed part sets or adds to the seed; a loop's
// LoopBack drops the values of a pass that continues and keeps them aside,
// and LoopEnd restores them when the condition left the loop before its
// body. Transcendental opcodes use a FloatSemantics.
#pragma once

#include "linker/layout/binary_writer.h"
#include "tests/support/function_oracles/float_semantics.h"
#include "tests/support/function_oracles/function_world.h"

#include <cstdint>
#include <span>
#include <vector>

namespace korvalith::testing {

struct BytecodeOutcome {
    std::vector<uint32_t> stack; // at Return: the result, component 0 deepest
    uint32_t seed = 0;
};

// words: the block's words with every value-slot operand resolved.
// boundImages: image index of each texture binding. Throws
// std::runtime_error for a program that breaks the format (stack
// underflow, a jump outside the words, no Return, endless loops).
BytecodeOutcome runBytecode(std::span<const uint32_t> words, std::vector<uint32_t>& valueBlock,
                            const FunctionWorld& world, const std::vector<uint32_t>& boundImages,
                            const FloatSemantics& semantics);

// A written block: its words and the fix-ups of its value-slot operands.
struct BytecodeProgram {
    std::vector<uint32_t> words;
    korvalith::linker::FixupList fixups;
};

// The value block a test lays out: parameters in words 0-15, every input
// of the world four words from word 16 in UID order, then the slot classes
// 1, 2 and 3 as large as the context's marks.
struct BytecodeLayout {
    std::vector<uint32_t> valueBlock;
    std::map<uint32_t, uint32_t> inputSlots;
    uint32_t classBase[4] = {};
};

BytecodeLayout layOutValueBlock(const FunctionWorld& world, const TestFunctionContext& context);
// The words with every fix-up of kinds 3 to 6 resolved against the layout.
std::vector<uint32_t> resolveSlots(const BytecodeProgram& program, const BytecodeLayout& layout);

} // namespace korvalith::testing
