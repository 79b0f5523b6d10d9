// Nodes for small test graphs, written with the engine binary builder as
// the linker writes them.
#pragma once

#include "korvalith/engine_binary.h"
#include "tests/support/engine_binary_builder.h"
#include "tests/support/compiled_function.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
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

// A uniform node of any size and bit depth with an inline colour (a grey
// node stores the first channel only).
inline uint32_t addUniformColor(EngineBinaryBuilder& builder, const std::array<float, 4>& color, bool colorKind,
                                uint32_t log2Width, uint32_t log2Height, uint32_t bitDepth) {
    binary::UniformColorRecord record{};
    record.header = nodeHeader(binary::FilterKind_UniformColor + (colorKind ? 1 : 0), log2Width, log2Height);
    binary::UniformColorRecord::colorMode.set(record, binary::ValueMode_Inline);
    binary::UniformColorRecord::bitDepth.set(record, bitDepth);
    RecordWriter writer(record);
    if (colorKind) writer.floats({color[0], color[1], color[2], color[3]});
    else writer.f32(color[0]);
    return builder.addNode(writer);
}

inline std::vector<uint32_t> floatWords(const std::vector<float>& values) {
    std::vector<uint32_t> words;
    for (float value : values) words.push_back(std::bit_cast<uint32_t>(value));
    return words;
}

// A uniform node whose colour is the value of input uid (Float for a grey
// node, Float4 for a colour node), read at every evaluation.
inline uint32_t addUniformFromInput(EngineBinaryBuilder& builder, uint32_t uid, const std::vector<float>& initial,
                                    bool colorKind, uint32_t log2Width, uint32_t log2Height, uint32_t bitDepth) {
    const uint32_t node = builder.nextNodeIndex();
    const uint16_t slot = builder.addInput(uid, colorKind ? KorvalithIOType_Float4 : KorvalithIOType_Float,
                                           floatWords(initial), {node});
    binary::UniformColorRecord record{};
    record.header = nodeHeader(binary::FilterKind_UniformColor + (colorKind ? 1 : 0), log2Width, log2Height);
    binary::UniformColorRecord::colorMode.set(record, binary::ValueMode_Computed);
    binary::UniformColorRecord::bitDepth.set(record, bitDepth);
    return builder.addNode(RecordWriter(record).u32(addInputReader(builder, uid, slot, colorKind ? 4 : 1)));
}

// A program node (kind 40 grey, 41 colour) running the native function at
// `program`: per pixel (outputForm 0) or computing outputForm values; the
// nodes it samples are listed in image order and become its inputs when
// they come before it.
inline uint32_t addProgramNode(EngineBinaryBuilder& builder, uint32_t program, bool colorKind, uint32_t log2Width,
                               uint32_t log2Height, uint32_t bitDepth, const std::vector<uint32_t>& sampled = {},
                               uint32_t outputForm = 0) {
    binary::PixelProgramRecord record{};
    record.header = nodeHeader(binary::FilterKind_PixelProgram + (colorKind ? 1 : 0), log2Width, log2Height);
    binary::PixelProgramRecord::bitDepth.set(record, bitDepth);
    binary::PixelProgramRecord::outputForm.set(record, outputForm);
    binary::PixelProgramRecord::valueOutputsPresent.set(record, sampled.empty() ? 0 : 1);
    RecordWriter writer(record);
    writer.u32(program);
    if (!sampled.empty()) {
        writer.u32(uint32_t(sampled.size()));
        for (uint32_t node : sampled) writer.u32(node);
    }
    std::vector<uint32_t> inputs;
    for (uint32_t node : sampled)
        if (node < builder.nextNodeIndex()) inputs.push_back(node);
    return builder.addNode(writer, inputs);
}

// Every field of a blend node record.
struct BlendNodeSpec {
    uint32_t background = 0;
    uint32_t foreground = 0;
    std::optional<uint32_t> mask;
    uint32_t mode = 0; // BlendMode, 4 bits
    bool colorKind = false;
    uint32_t bitDepth = 0;
    uint32_t log2Width = 4, log2Height = 4;
    uint32_t alphaMode = 0;
    bool alphaFlag = false; // clear: the result keeps the background's alpha
    std::optional<std::array<uint16_t, 4>> crop; // x0, y0, x1, y1 in 1/32768ths
    float opacity = 1.0f;
    std::optional<uint32_t> opacityInput; // uid of a Float input the opacity follows
};

inline uint32_t addBlendNode(EngineBinaryBuilder& builder, const BlendNodeSpec& described) {
    using binary::BlendRecord;
    const uint32_t node = builder.nextNodeIndex();
    BlendRecord record{};
    record.header = nodeHeader(binary::FilterKind_Blend + (described.colorKind ? 1 : 0), described.log2Width, described.log2Height);
    record.backgroundNode = described.background;
    record.foregroundNode = described.foreground;
    BlendRecord::blendMode.set(record, described.mode);
    BlendRecord::bitDepth.set(record, described.bitDepth);
    BlendRecord::alphaMode.set(record, described.alphaMode);
    BlendRecord::flagBit0.set(record, described.alphaFlag ? 1 : 0);
    BlendRecord::maskPresent.set(record, described.mask ? 1 : 0);
    BlendRecord::cropMode.set(record, described.crop ? binary::BlendCrop_Rect : binary::BlendCrop_None);
    BlendRecord::opacityMode.set(record, described.opacityInput ? binary::ValueMode_Computed : binary::ValueMode_Inline);
    std::vector<uint32_t> inputs = {described.background, described.foreground};
    uint32_t opacityFunction = 0;
    if (described.opacityInput) {
        const uint16_t slot =
            builder.addInput(*described.opacityInput, KorvalithIOType_Float, floatWords({described.opacity}), {node});
        opacityFunction = addInputReader(builder, *described.opacityInput, slot, 1);
    }
    RecordWriter writer(record);
    if (described.mask) {
        writer.u32(*described.mask);
        inputs.push_back(*described.mask);
    }
    if (described.opacityInput) writer.u32(opacityFunction);
    else writer.f32(described.opacity);
    if (described.crop) writer.u16((*described.crop)[0]).u16((*described.crop)[1]).u16((*described.crop)[2]).u16((*described.crop)[3]);
    return builder.addNode(writer, inputs);
}

// A bitmap node reading a piece of the binary: raw pixels in the node's
// working format (pieceKind 0) or a JPEG piece (BitmapRecord's JPEG bit),
// with the given stream layout (2: colour and alpha streams).
inline uint32_t addPieceBitmap(EngineBinaryBuilder& builder, std::vector<uint8_t> piece, uint32_t pieceKind,
                               bool colorKind, uint32_t log2Width, uint32_t log2Height, uint32_t bitDepth = 0,
                               uint32_t layout = 0) {
    binary::BitmapRecord record{};
    record.header = nodeHeader(binary::FilterKind_Bitmap + (colorKind ? 1 : 0), log2Width, log2Height);
    record.source = builder.addPiece(std::move(piece));
    binary::BitmapRecord::bitmapLayout.set(record, layout);
    binary::BitmapRecord::bitmapFormat.set(record, pieceKind);
    binary::BitmapRecord::bitDepth.set(record, bitDepth);
    return builder.addNode(RecordWriter(record));
}

// The JpegPiece of one stream, or of two when alpha is given (possibly empty).
inline std::vector<uint8_t> jpegPiece(const std::vector<uint8_t>& colour, const std::vector<uint8_t>* alpha = nullptr) {
    std::vector<uint8_t> piece(4);
    const uint32_t colourLength = uint32_t(colour.size());
    std::memcpy(piece.data(), &colourLength, 4);
    if (alpha != nullptr) {
        const uint32_t alphaLength = uint32_t(alpha->size());
        piece.resize(8);
        std::memcpy(piece.data() + 4, &alphaLength, 4);
    }
    piece.insert(piece.end(), colour.begin(), colour.end());
    if (alpha != nullptr) piece.insert(piece.end(), alpha->begin(), alpha->end());
    return piece;
}

// A bitmap node reading the image input uid, with its fallback colour.
inline uint32_t addHostBitmap(EngineBinaryBuilder& builder, uint32_t uid, bool colorKind, uint32_t log2Width,
                              uint32_t log2Height, uint32_t bitDepth = 0,
                              const std::array<float, 4>& fallback = {0, 0, 0, 0}) {
    const uint32_t node = builder.nextNodeIndex();
    binary::BitmapRecord record{};
    record.header = nodeHeader(binary::FilterKind_Bitmap + (colorKind ? 1 : 0), log2Width, log2Height);
    record.source = builder.addInput(uid, KorvalithIOType_Image, {0, 0}, {node});
    binary::BitmapRecord::hostImage.set(record, 1);
    binary::BitmapRecord::bitDepth.set(record, bitDepth);
    return builder.addNode(RecordWriter(record).floats({fallback[0], fallback[1], fallback[2], fallback[3]}));
}

} // namespace korvalith::testing
