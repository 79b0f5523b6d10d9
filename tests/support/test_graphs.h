// Nodes for small test graphs, written with the engine binary builder as
// the linker writes them.
#pragma once

#include "korvalith/engine_binary.h"
#include "tests/support/engine_binary_builder.h"

#include <cstdint>
#include <vector>

namespace korvalith::testing {

// A grey or colour uniform node with an inline value.
inline uint32_t addUniform(EngineBinaryBuilder& builder, float value, bool color = false, uint32_t log2 = 4,
                           uint32_t countFlags = 0) {
    binary::UniformColorRecord record{};
    record.header = nodeHeader(color ? binary::FilterKind_UniformColor + 1 : binary::FilterKind_UniformColor, log2,
                               log2);
    binary::UniformColorRecord::colorMode.set(record, binary::ValueMode_Inline);
    RecordWriter writer(record);
    if (color) writer.floats({value, value, value, 1.0f});
    else writer.f32(value);
    return builder.addNode(writer, {}, countFlags);
}

// A grey blend of two earlier nodes with an inline opacity, and a mask
// node when mask is not negative.
inline uint32_t addBlend(EngineBinaryBuilder& builder, uint32_t background, uint32_t foreground, float opacity = 0.5f,
                         uint32_t mode = 1, uint32_t countFlags = 0, int64_t mask = -1) {
    binary::BlendRecord record{};
    record.header = nodeHeader(binary::FilterKind_Blend, 4, 4);
    record.modeByte = static_cast<uint8_t>(mode << 4);
    record.backgroundNode = background;
    record.foregroundNode = foreground;
    binary::BlendRecord::opacityMode.set(record, binary::ValueMode_Inline);
    std::vector<uint32_t> inputs = {background, foreground};
    RecordWriter writer(record);
    if (mask >= 0) {
        binary::BlendRecord::maskPresent.set(record, 1);
        writer = RecordWriter(record);
        writer.u32(static_cast<uint32_t>(mask));
        inputs.push_back(static_cast<uint32_t>(mask));
    }
    writer.f32(opacity);
    return builder.addNode(writer, inputs, countFlags);
}

} // namespace korvalith::testing
