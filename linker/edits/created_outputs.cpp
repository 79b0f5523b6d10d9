// Outputs the host created from channels of other outputs: a chain of
// channel shuffles that assembles the channels, a levels node for level
// ranges, constant and missing channels, a transform for mirroring or
// resizing, and a new output entry on the last of them. The synthesized
// nodes belong to no link unit and never appear in the link summary.
#include "korvalith/engine_binary.h"
#include "linker/link_error.h"
#include "linker/link_state.h"

#include <algorithm>
#include <array>
#include <bit>
#include <set>

namespace korvalith::linker {

using namespace korvalith::binary;

namespace {

constexpr uint32_t kLevelsOutputHighWritten = 2; // byte 3: VM 1 of the output high
constexpr uint32_t kLevelsOutputLowWritten = 8; // byte 3: VM 1 of the output low
constexpr uint8_t kTransformTileBoth = 6; // byte 2 bits 1-2
constexpr uint8_t kTransformUnitDiagonal = 16; // byte 3: matrix mode 4, exponents in bytes 6-7

// ceil(log2(extent)), within the four bits of a record's size nibble.
uint32_t log2Above(int32_t extent) {
    return std::min<uint32_t>(uint32_t(std::bit_width(uint32_t(extent) - 1)), 15);
}

// The head every synthesized record shares, from the first source's node
// word d: its size nibbles, dynamic-size bit 16 and bit depth 20-21.
struct SynthesizedHead {
    uint32_t word;
    uint8_t sizes() const { return makeSizeLog2((word >> 8) & 15, (word >> 12) & 15); }
    uint32_t dynamic() const { return (word >> 16) & 1; }
    uint32_t depth() const { return (word >> 20) & 3; }
};

} // namespace

void LinkState::addCreatedOutput(uint32_t uid, const KorvalithLinkerOutputDesc& desc) {
    // A UID that no output entry holds (yet) reads as node 0, format 0.
    auto nodeOf = [&](uint32_t outputUid) {
        auto it = outputs.find(outputUid);
        return it == outputs.end() ? 0u : it->second.nodeIndex;
    };

    // 1. Components.
    std::array<uint32_t, 4> sourceNode{};
    uint32_t mask = 0;
    bool levels = false;
    bool anySource = false;
    uint32_t first = 0;
    std::set<uint32_t> pending;
    for (uint32_t i = 0; i < 4; ++i) {
        const KorvalithLinkerOutputComponent& component = desc.components[i];
        if (component.sourceOutputUid == 0) {
            levels = true;
            continue;
        }
        sourceNode[i] = nodeOf(component.sourceOutputUid);
        if (!anySource) first = sourceNode[i];
        anySource = true;
        if (desc.levelsFlag != 0 && component.levelLow == component.levelHigh) {
            levels = true; // a constant channel
            continue;
        }
        mask |= 1u << i;
        pending.insert(sourceNode[i]);
        if (desc.levelsFlag != 0 && !(component.levelLow == 0.0f && component.levelHigh == 1.0f)) levels = true;
    }
    if (first >= nodes.size()) throw LinkError(MessageCode_InternalLimit, "a created output names no node");
    const SynthesizedHead head{nodes[first].nodeWord};
    const std::optional<CodeReference> sizeFunction = nodes[first].sizeFunction;
    if (head.dynamic() != 0 && !sizeFunction)
        throw LinkError(MessageCode_InternalLimit, "a node of dynamic size has no size function");

    auto appendNode = [&](std::vector<uint32_t> inputs, bool keepsSize) -> NodeEntry& {
        NodeEntry& entry = nodes.emplace_back();
        entry.nodeWord = head.word;
        entry.record = &pool.newBlock(4);
        if (keepsSize) entry.sizeFunction = sizeFunction;
        entry.inputs = std::move(inputs);
        entry.finalIndex = uint32_t(nodes.size() - 1);
        return entry;
    };
    auto writeSizeFunction = [&](BinaryWriter& writer) {
        if (head.dynamic() != 0) writeCodeReference(writer, *sizeFunction);
    };

    // 2. and 3. Channel shuffles: the first takes every channel from the
    // first source and the next source's channels by selectors 4-7; each
    // further one keeps the channels assembled so far and adds a source.
    pending.erase(first);
    uint32_t current = first;
    do {
        const uint32_t next = pending.empty() ? first : *pending.begin();
        std::array<uint8_t, 4> selectors{};
        for (uint32_t j = 0; j < 4; ++j) {
            const uint32_t channel = std::min<uint32_t>(desc.components[j].sourceChannel, 3);
            if ((mask >> j & 1) != 0 && sourceNode[j] == next && next != current) {
                selectors[j] = uint8_t(channel + 4);
            } else {
                selectors[j] = uint8_t(current == first ? channel : j);
            }
        }
        NodeEntry& entry = appendNode({current, next}, true);
        BinaryWriter writer(*entry.record, recordBuffer);
        writer.reserve(20);
        const uint8_t bytes[8] = {FilterKind_ChannelShuffle, head.sizes(), uint8_t(head.dynamic() << 4 | head.depth() << 2),
                                  0, selectors[0], selectors[1], selectors[2], selectors[3]};
        writer.bytes(bytes);
        writer.fixup(FixupKind_NodeIndex, current);
        writer.fixup(FixupKind_NodeIndex, next);
        writeSizeFunction(writer);
        writer.finish();
        current = uint32_t(nodes.size() - 1);
        pending.erase(next);
    } while (!pending.empty());

    // 4. Levels.
    if (levels) {
        std::array<float, 4> inputLow{0, 0, 0, 0}, inputHigh{1, 1, 1, 1}, outputLow{0, 0, 0, 0}, outputHigh{1, 1, 1, 1};
        bool writeLow = false, writeHigh = false;
        for (uint32_t j = 0; j < 4; ++j) {
            const KorvalithLinkerOutputComponent& component = desc.components[j];
            if (component.sourceOutputUid == 0) {
                outputHigh[j] = 0;
                writeHigh = true;
            } else if (desc.levelsFlag == 0) {
                continue;
            } else if (component.levelLow == component.levelHigh) {
                const float value = component.levelLow;
                outputLow[j] = outputHigh[j] = value;
                writeLow = writeLow || value != 0.0f;
                writeHigh = writeHigh || value != 1.0f;
                inputLow[j] = inputHigh[j] = value;
            } else if (component.levelLow > component.levelHigh) {
                inputLow[j] = component.levelHigh;
                inputHigh[j] = component.levelLow;
                outputLow[j] = 1;
                outputHigh[j] = 0;
                writeLow = writeHigh = true;
            } else {
                inputLow[j] = component.levelLow;
                inputHigh[j] = component.levelHigh;
            }
        }
        NodeEntry& entry = appendNode({current}, true);
        BinaryWriter writer(*entry.record, recordBuffer);
        writer.reserve(76);
        const uint8_t bytes[4] = {uint8_t(FilterKind_Levels | 1), head.sizes(),
                                  uint8_t(head.dynamic() << 4 | head.depth() << 2),
                                  uint8_t((writeHigh ? kLevelsOutputHighWritten : 0) |
                                          (writeLow ? kLevelsOutputLowWritten : 0))};
        writer.bytes(bytes);
        writer.fixup(FixupKind_NodeIndex, current);
        writeSizeFunction(writer);
        for (float value : inputLow) writer.f32(value);
        for (float value : inputHigh) writer.f32(value);
        if (writeLow)
            for (float value : outputLow) writer.f32(value);
        if (writeHigh)
            for (float value : outputHigh) writer.f32(value);
        writer.finish();
        current = uint32_t(nodes.size() - 1);
    }

    // 5. Mirror or resize.
    const bool resize = desc.width > 0;
    if (desc.mirrorFlags != 0 || resize) {
        const uint32_t mirror = uint32_t(desc.mirrorFlags) & 3;
        const uint32_t dynamic = resize ? 0 : head.dynamic();
        NodeEntry& entry = appendNode({current}, !resize);
        BinaryWriter writer(*entry.record, recordBuffer);
        writer.reserve(16);
        const uint8_t sizes = resize ? makeSizeLog2(log2Above(desc.width), log2Above(desc.height)) : head.sizes();
        const uint8_t bytes[8] = {uint8_t(FilterKind_Transform2D | 1), sizes,
                                  uint8_t(head.depth() << 3 | kTransformTileBoth),
                                  uint8_t(kTransformUnitDiagonal | mirror << 2 | dynamic), 0, 0, 0, 0};
        writer.bytes(bytes);
        writer.fixup(FixupKind_NodeIndex, current);
        if (dynamic != 0) writeCodeReference(writer, *sizeFunction);
        writer.finish();
        current = uint32_t(nodes.size() - 1);
    }

    // 6. The output entry; an entry already under the UID stays.
    auto base = outputs.find(desc.baseOutputUid);
    const uint32_t baseFormat = base == outputs.end() ? 0 : base->second.format;
    const uint32_t format = desc.format >= 0 ? uint32_t(desc.format) << 4 : baseFormat & ~0xFu;
    const uint32_t mips = desc.mipCount >= 0 ? std::min<uint32_t>(uint32_t(desc.mipCount), 15) : baseFormat & 0xF;
    const uint32_t flags = OutputFlag_Selected | (head.dynamic() != 0 && !resize ? OutputFlag_DynamicSize : 0u);
    outputs.try_emplace(uid, OutputEntry{uid, KorvalithIOType_Image, format | mips, current, flags});
}

} // namespace korvalith::linker
