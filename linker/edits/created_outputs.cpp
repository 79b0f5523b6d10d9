// Outputs the host created from channels of other outputs: a chain of
// channel shuffles that assembles the channels, a levels node for level
// ranges, constant and missing channels, a transform for mirroring or
// resizing, and a new output entry on the last of them. The synthesized
// nodes belong to no link unit and never appear in the link summary; their
// records are written through their record types.
#include "korvalith/engine_binary.h"
#include "linker/assembly/assembly_format.h"
#include "linker/link_error.h"
#include "linker/link_state.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <optional>
#include <set>

namespace korvalith::linker {

using namespace korvalith::binary;

namespace {

// The tiling of a mirroring or resizing transform: both axes.
constexpr uint32_t kTileBothAxes = 3;
// The matrix mode of a diagonal of powers of two (exponents 0: the unit
// diagonal, negated per axis for mirroring).
constexpr uint32_t kExponentDiagonal = 4;

// ceil(log2(extent)), within the four bits of a record's size nibble.
uint32_t log2Above(int32_t extent) {
    return std::min<uint32_t>(uint32_t(std::bit_width(uint32_t(extent) - 1)), kMaxNodeSizeLog2);
}

// The synthesized nodes of one created output, made in order: the channel
// shuffles, the levels node, the transform, then the output entry on the
// last of them. Each node takes its size, its dynamic size and its bit
// depth from the node word of the first source.
class CreatedOutput {
public:
    CreatedOutput(LinkState& link, const KorvalithLinkerOutputDesc& desc) : link_(link), desc_(desc) {}

    void add(uint32_t uid);

private:
    // Where each component comes from, and which channels need levels.
    void findSources();
    // The first shuffle takes every channel from the first source and the
    // next source's channels by selectors 4-7; each further one keeps the
    // channels assembled so far and adds a source.
    void appendShuffles();
    void appendLevels();
    void appendMirrorOrResize();
    void addOutputEntry(uint32_t uid);

    NodeEntry& appendNode(std::vector<uint32_t> inputs, bool keepsSize);
    // The record header every synthesized record shares.
    NodeRecordHeader header(uint32_t kind) const;
    bool dynamic() const { return NodeWord::sizeComputed.get(headWord_) != 0; }
    uint32_t depth() const { return NodeWord::bitDepth.get(headWord_); }
    void writeSizeFunction(BinaryWriter& writer) const {
        if (dynamic()) link_.writeCodeReference(writer, *sizeFunction_);
    }
    // The output's node, or node 0 for a UID no output entry holds (yet).
    uint32_t nodeOf(uint32_t outputUid) const {
        auto it = link_.outputs.find(outputUid);
        return it == link_.outputs.end() ? 0u : it->second.nodeIndex;
    }
    uint32_t lastNode() const { return uint32_t(link_.nodes.size() - 1); }

    LinkState& link_;
    const KorvalithLinkerOutputDesc& desc_;
    std::array<uint32_t, 4> sourceNode_{};
    uint32_t mask_ = 0; // components taken from a source channel
    bool levels_ = false;
    uint32_t first_ = 0; // the node of the first source
    std::set<uint32_t> pending_; // source nodes not yet shuffled in
    uint32_t headWord_ = 0;
    CodeReference* sizeFunction_ = nullptr;
    uint32_t current_ = 0; // the last synthesized node
};

void CreatedOutput::add(uint32_t uid) {
    findSources();
    appendShuffles();
    if (levels_) appendLevels();
    if (desc_.mirrorFlags != 0 || desc_.width > 0) appendMirrorOrResize();
    addOutputEntry(uid);
}

void CreatedOutput::findSources() {
    bool anySource = false;
    for (uint32_t i = 0; i < 4; ++i) {
        const KorvalithLinkerOutputComponent& component = desc_.components[i];
        if (component.sourceOutputUid == 0) {
            levels_ = true;
            continue;
        }
        sourceNode_[i] = nodeOf(component.sourceOutputUid);
        if (!anySource) first_ = sourceNode_[i];
        anySource = true;
        if (desc_.levelsFlag != 0 && component.levelLow == component.levelHigh) {
            levels_ = true; // a constant channel
            continue;
        }
        mask_ |= 1u << i;
        pending_.insert(sourceNode_[i]);
        if (desc_.levelsFlag != 0 && !(component.levelLow == 0.0f && component.levelHigh == 1.0f)) levels_ = true;
    }
    if (first_ >= link_.nodes.size()) throw LinkError(MessageCode_InternalLimit, "a created output names no node");
    headWord_ = link_.nodes[first_].nodeWord;
    sizeFunction_ = link_.nodes[first_].sizeFunction;
    if (dynamic() && !sizeFunction_)
        throw LinkError(MessageCode_InternalLimit, "a node of dynamic size has no size function");
}

NodeEntry& CreatedOutput::appendNode(std::vector<uint32_t> inputs, bool keepsSize) {
    NodeEntry& entry = link_.nodes.emplace_back();
    entry.nodeWord = headWord_;
    entry.record = &link_.pool.newBlock(4);
    if (keepsSize) entry.sizeFunction = sizeFunction_;
    entry.inputs.assign(inputs);
    return entry;
}

NodeRecordHeader CreatedOutput::header(uint32_t kind) const {
    NodeRecordHeader header{};
    header.kindByte = uint8_t(kind);
    header.sizeLog2 = makeSizeLog2(NodeWord::log2Width.get(headWord_), NodeWord::log2Height.get(headWord_));
    return header;
}

void CreatedOutput::appendShuffles() {
    using R = ChannelShuffleRecord;
    pending_.erase(first_);
    current_ = first_;
    do {
        const uint32_t next = pending_.empty() ? first_ : *pending_.begin();
        R record{};
        record.header = header(FilterKind_ChannelShuffle);
        R::sizeComputed.set(record, dynamic());
        R::bitDepth.set(record, depth());
        for (uint32_t j = 0; j < 4; ++j) {
            const uint32_t channel = std::min<uint32_t>(desc_.components[j].sourceChannel, 3);
            if ((mask_ >> j & 1) != 0 && sourceNode_[j] == next && next != current_) {
                record.channelSource[j] = uint8_t(channel + 4);
            } else {
                record.channelSource[j] = uint8_t(current_ == first_ ? channel : j);
            }
        }
        NodeEntry& entry = appendNode({current_, next}, true);
        BinaryWriter writer(*entry.record, link_.recordBuffer);
        writer.reserve(sizeof(R) + 4);
        writer.record(record);
        entry.record->addFixup(offsetof(R, firstInputNode), FixupKind_NodeIndex, current_);
        entry.record->addFixup(offsetof(R, secondInputNode), FixupKind_NodeIndex, next);
        writeSizeFunction(writer);
        writer.finish();
        current_ = lastNode();
        pending_.erase(next);
    } while (!pending_.empty());
}

// Input low and high of every channel, and the output low and high where a
// channel needs them: constant and missing channels, and inverted ranges.
void CreatedOutput::appendLevels() {
    using R = LevelsRecord;
    std::array<float, 4> inputLow{0, 0, 0, 0}, inputHigh{1, 1, 1, 1}, outputLow{0, 0, 0, 0}, outputHigh{1, 1, 1, 1};
    bool writeLow = false, writeHigh = false;
    for (uint32_t j = 0; j < 4; ++j) {
        const KorvalithLinkerOutputComponent& component = desc_.components[j];
        if (component.sourceOutputUid == 0) {
            outputHigh[j] = 0;
            writeHigh = true;
        } else if (desc_.levelsFlag == 0) {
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
    R record{};
    record.header = header(FilterKind_Levels | 1);
    R::sizeComputed.set(record, dynamic());
    R::bitDepth.set(record, depth());
    R::outputHighMode.set(record, writeHigh ? ValueMode_Inline : ValueMode_Default);
    R::outputLowMode.set(record, writeLow ? ValueMode_Inline : ValueMode_Default);
    NodeEntry& entry = appendNode({current_}, true);
    BinaryWriter writer(*entry.record, link_.recordBuffer);
    // The size function and at most four colours of four floats.
    writer.reserve(sizeof(R) + sizeof(uint32_t) + 4 * sizeof(inputLow));
    writer.record(record);
    entry.record->addFixup(offsetof(R, inputNode), FixupKind_NodeIndex, current_);
    writeSizeFunction(writer);
    for (float value : inputLow) writer.f32(value);
    for (float value : inputHigh) writer.f32(value);
    if (writeLow)
        for (float value : outputLow) writer.f32(value);
    if (writeHigh)
        for (float value : outputHigh) writer.f32(value);
    writer.finish();
    current_ = lastNode();
}

// A colour transform by a diagonal of powers of two with exponents 0,
// negated per mirrored axis; a resize takes the size of the output desc
// and no size function.
void CreatedOutput::appendMirrorOrResize() {
    using R = Transform2DRecord;
    const bool resize = desc_.width > 0;
    const uint32_t mirror = uint32_t(desc_.mirrorFlags) & 3;
    const bool sized = resize ? false : dynamic();
    R record{};
    record.header = header(FilterKind_Transform2D | 1);
    if (resize) record.header.sizeLog2 = makeSizeLog2(log2Above(desc_.width), log2Above(desc_.height));
    R::bitDepth.set(record, depth());
    R::tiling.set(record, kTileBothAxes);
    R::matrixMode.set(record, kExponentDiagonal);
    R::negateScaleX.set(record, mirror & 1);
    R::negateScaleY.set(record, mirror >> 1);
    R::sizeComputed.set(record, sized);
    NodeEntry& entry = appendNode({current_}, !resize);
    BinaryWriter writer(*entry.record, link_.recordBuffer);
    writer.reserve(sizeof(R) + 4);
    writer.record(record);
    entry.record->addFixup(offsetof(R, inputNode), FixupKind_NodeIndex, current_);
    if (sized) link_.writeCodeReference(writer, *sizeFunction_);
    writer.finish();
    current_ = lastNode();
}

// The output entry on the last node; an entry already under the UID stays.
void CreatedOutput::addOutputEntry(uint32_t uid) {
    const bool resize = desc_.width > 0;
    auto base = link_.outputs.find(desc_.baseOutputUid);
    const uint32_t baseFormat = base == link_.outputs.end() ? 0 : base->second.format;
    const uint32_t format = desc_.format >= 0 ? uint32_t(desc_.format) << OutputWord::pixelFormat.shift
                                               : baseFormat & ~OutputWord::mipCount.make(~0u);
    const uint32_t mips =
        desc_.mipCount >= 0 ? std::min<uint32_t>(uint32_t(desc_.mipCount), 15) : OutputWord::mipCount.get(baseFormat);
    const uint32_t flags = OutputFlag_Selected | (dynamic() && !resize ? OutputFlag_DynamicSize : 0u);
    link_.outputs.try_emplace(uid, OutputEntry{uid, KorvalithIOType_Image, format | mips, current_, flags});
}

} // namespace

void LinkState::addCreatedOutput(uint32_t uid, const KorvalithLinkerOutputDesc& desc) {
    CreatedOutput(*this, desc).add(uid);
}

} // namespace korvalith::linker
