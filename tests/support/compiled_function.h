// Function graphs compiled by the linker's SSE compiler into the native
// code of a binary the engine-binary builder writes, as a link would place
// them: input operands at the builder's input slots, constants appended to
// the builder's constant pool.
#pragma once

#include "tests/support/engine_binary_builder.h"
#include "tests/support/function_graph_writer.h"

#include <cstdint>
#include <map>
#include <vector>

namespace korvalith::testing {

// The function's offset in the native code block. inputSlots maps the UIDs
// the graph reads to their value slots; the graph may not use variables.
// imageDescriptors are the node words (bit 0 colour, bits 20-21 bit depth)
// of the images its samples may name, by image index.
uint32_t addCompiledFunction(EngineBinaryBuilder& builder, const FunctionGraphWriter& graph,
                             const std::map<uint32_t, uint32_t>& inputSlots, uint32_t resultMode = 0,
                             const std::vector<uint32_t>& imageDescriptors = {});

// A function whose results are the `count` words of input `uid` (Float1 to
// Float4): a parameter that follows a graph input.
uint32_t addInputReader(EngineBinaryBuilder& builder, uint32_t uid, uint16_t slot, uint32_t count);

} // namespace korvalith::testing
