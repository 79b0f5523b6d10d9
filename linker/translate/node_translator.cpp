// The frame of a node's translation: the record's header and fixed part,
// the operations that read definition items and write record items, the
// generic items every kind carries, and the choice of the kind's
// translation.
#include "linker/translate/node_translator.h"

#include "linker/link_error.h"
#include "linker/translate/drawing_record.h"

namespace korvalith::linker {

using namespace korvalith::binary;

// A UID without an entry in the renumbering passes through unchanged.
uint32_t UnitTranslation::translateInputUid(uint32_t assemblyUid) const {
    const auto& renumbering = unit.definition.inputRenumbering;
    auto it = renumbering.find(assemblyUid);
    return it == renumbering.end() ? assemblyUid : it->second;
}

bool UnitTranslation::noteInputUse(uint32_t linkUid) {
    auto it = link.inputs.find(linkUid);
    if (it == link.inputs.end()) return false;
    std::vector<uint32_t>& users = it->second.users;
    // Nodes are translated one after another, so a repeated use by the same node can only be the
    // last entry; comparing with back() is enough to list a node once per input.
    if (users.empty() || users.back() != current) users.push_back(current);
    return true;
}

void UnitTranslation::refuse(uint32_t code, const std::string& what) const {
    throw LinkError(code, "node " + std::to_string(current - nodeBase) + " of definition " +
                              std::to_string(unit.definitionIndex) + ": " + what);
}

// The writer is bound to the record of the unit's current entry, so `current` must already name
// this node when the translator is constructed.
NodeTranslator::NodeTranslator(UnitTranslation& unit, uint32_t nodeWord, uint64_t readOffset)
    : unit_(unit), nodeWord_(nodeWord), cursor_(unit.data(), readOffset),
      writer_(*unit.currentEntry().record, unit.link.recordBuffer) {}

uint32_t NodeTranslator::word() {
    uint32_t value = 0;
    if (!cursor_.next(value))
        unit_.refuse(MessageCode_MalformedNode, "its definition reaches outside the assembly data");
    return value;
}

void NodeTranslator::copyWords(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) writer_.u32(word());
}

// Consumes one definition word and writes the code reference at the writer's position, so the
// order of calls fixes both the reading order of the definition and the layout of the record.
CodeReference NodeTranslator::writeFunction(const std::string& what, uint32_t resultMode) {
    const uint32_t reference = word();
    LinkState& link = unit_.link;
    const CodeReference code = link.functions.translateFunction(unit_, reference, resultMode, what);
    link.writeCodeReference(writer_, code);
    return code;
}

void NodeTranslator::begin() {
    // Comes before any setSeed() or translateFunction() call for this node.
    unit_.link.functions.beginNode();
    writer_.reserve(sizeof(NodeRecordHeader));
    writer_.zeros(sizeof(NodeRecordHeader));
    // The header is kept in fixed_, not in the writer; openRecord() copies it out before it
    // constructs the kind's record over the same storage.
    NodeRecordHeader& header = *new (fixed_) NodeRecordHeader{};
    header.kindByte = uint8_t(node(NodeWord::kind));
    header.sizeLog2 = makeSizeLog2(node(NodeWord::log2Width), node(NodeWord::log2Height));
}

void NodeTranslator::finish() {
    // The fixed part goes in last because the translations set mode bits in it while, or after,
    // the variable part is written.
    writer_.putBytes(0, {reinterpret_cast<const uint8_t*>(fixed_), fixedBytes_});
    writer_.finish();
    LinkState& link = unit_.link;
    // Entries run in the order the node named them, so a list named twice is converted at its
    // first entry and has its point count ready at the second. A shared list adds its points to
    // the metric for each reference.
    for (const PendingDrawing& pending : drawings_) {
        DrawingBlock& drawing = *pending.drawing;
        if (pending.converts) {
            BinaryWriter writer(*drawing.block, link.recordBuffer);
            const auto points = writeDrawingRecord(writer, unit_.data(), pending.dataOffset);
            if (!points) unit_.refuse(MessageCode_MalformedNode, "its drawing reaches outside the assembly data");
            writer.finish();
            drawing.points = *points;
        }
        unit_.metrics.vectorPointCount += uint32_t(drawing.points);
    }
}

// Node references name an earlier node of the same definition, so the
// engines can evaluate nodes in index order and no reference forms a cycle.
uint32_t NodeTranslator::readNodeReference() {
    const uint32_t local = word();
    // Node 3 may read nodes 0 to 2, and node 0 can read none.
    if (local >= unit_.currentLocal())
        unit_.refuse(MessageCode_MalformedNode, "it reads node " + std::to_string(local) + ", not defined before it");
    const uint32_t node = unit_.nodeBase + local;
    unit_.currentEntry().inputs.push_back(node);
    return node;
}

uint32_t NodeTranslator::readInputNode(uint32_t& field) {
    const uint32_t node = readNodeReference();
    // The fixed part starts the record, so a field's offset within fixed_ is also its offset in
    // the block. The field itself is left unset here; the node index is carried by the fixup.
    writer_.block().addFixup(fixedOffset(&field), FixupKind_NodeIndex, node);
    return node;
}

uint32_t NodeTranslator::writeInputNode() {
    const uint32_t node = readNodeReference();
    writer_.fixup(FixupKind_NodeIndex, node);
    return node;
}

uint32_t NodeTranslator::readInputReference() {
    const uint32_t uid = unit_.translateInputUid(word());
    unit_.noteInputUse(uid);
    return uid;
}

uint32_t NodeTranslator::readInputSlot(uint32_t& field) {
    const uint32_t uid = readInputReference();
    writer_.block().addFixup(fixedOffset(&field), FixupKind_InputSlot, uid);
    return uid;
}

uint32_t NodeTranslator::writeInputSlot() {
    const uint32_t uid = readInputReference();
    writer_.fixup(FixupKind_InputSlot, uid);
    return uid;
}

void NodeTranslator::blockOffsetInto(uint32_t& field, BinaryBlock& block) {
    // The fixup holds the block's address as its value, so the block must stay where it is until
    // the fixups are resolved.
    writer_.block().addFixup(fixedOffset(&field), FixupKind_BlockOffset, reinterpret_cast<uint64_t>(&block));
}

// Modes other than inline and computed read and write nothing. The mode is returned so that
// callers can store it in the record's header bits in the same statement.
uint32_t NodeTranslator::writeValue(uint32_t mode, uint32_t components) {
    if (mode == ValueMode_Inline) copyWords(components);
    if (mode == ValueMode_Computed) writeFunction("a parameter");
    return mode;
}

// A colour kind takes one word for packed bytes and four words for an inline value. For a grey
// kind the bytes mode falls to writeValue(), which consumes nothing.
uint32_t NodeTranslator::writeColorValue(uint32_t mode) {
    if (!colourKind()) return writeValue(mode, 1);
    if (mode == ValueMode_Bytes) {
        copyWords(1);
        return mode;
    }
    return writeValue(mode, 4);
}

uint32_t NodeTranslator::writeBackground(uint32_t mode) {
    // For a background, the bytes mode stands for an input node reference instead of packed colour
    // bytes.
    if (mode != ValueMode_Bytes) return writeColorValue(mode);
    writeInputNode();
    return mode;
}

void NodeTranslator::writeGenericItems() {
    // A seed seeds the first function compiled for the node.
    const uint32_t seed = node(NodeWord::seedDefinition);
    // The definition holds these items in a fixed order: seed word, size function, two region
    // words. The seed has to be set before the size function, which may be the first one compiled.
    if (seed == SeedDefinition_Constant || seed == SeedDefinition_Function)
        unit_.link.functions.setSeed(seed, word());
    // The entry keeps a pointer to the new element, so sizeFunctions must not move its elements as
    // it grows.
    if (node(NodeWord::sizeComputed))
        unit_.currentEntry().sizeFunction = &unit_.link.sizeFunctions.emplace_back(writeFunction("its size"));
    if (node(NodeWord::withRegion)) copyWords(2);
}

void NodeTranslator::writeGenericItemsAndAxisScale() {
    writeGenericItems();
    writeValue(node(ScaledNodeWord::axisScaleMode), 2);
}

// The drawing block is created by the node and written by its finish(),
// after the record. While equal records are written once anyway, the first
// node of the link that names a list creates its block and later nodes
// refer to it, so the list is converted once.
BinaryBlock* NodeTranslator::drawingBlock(uint32_t dataReference) {
    if (dataReference == 0) return nullptr;
    LinkState& link = unit_.link;
    DrawingBlock* drawing = nullptr;
    bool added = true;
    // The key joins the data's address and size with the list's offset, so equal offsets in
    // different assemblies stay apart.
    if (link.target.option(KorvalithLinkerContextOption_Deduplicate) & 1) {
        const korvalith::ByteReader data = unit_.data();
        auto known = link.drawingBlocks.try_emplace(DrawingKey{data.data(), data.size(), dataReference});
        drawing = &known.first->second;
        added = known.second;
    } else {
        drawing = &link.ownDrawingBlocks.emplace_back();
    }
    if (added) drawing->block = &link.pool.newBlock(4);
    // `added` becomes `converts`: a node that finds a known list still records it for the point
    // metric but does not convert it again. Without deduplication each call converts its own
    // block.
    drawings_.push_back({drawing, dataReference, added});
    return drawing->block;
}

void NodeTranslator::translate() {
    KorvalithLinkerMetrics& metrics = unit_.metrics;
    ++metrics.filterNodeCount;
    // An exponent above 8 means a side of at least 512, since 2 to the power 9 is 512.
    const bool largePrecise =
        node(NodeWord::sizeComputed) && (node(NodeWord::log2Width) > 8 || node(NodeWord::log2Height) > 8);
    if (largePrecise) ++metrics.largePreciseNodeCount;

    const uint32_t kind = node(NodeWord::kind);
    // These four are matched by exact kind, before pairing, because their partners are not
    // translated the same way.
    switch (kind) {
    case FilterKind_Grayscale:
        return translateGrayscale();
    case FilterKind_ChannelShuffle:
        return translateChannelShuffle();
    case FilterKind_Hsl:
        return translateHsl();
    case FilterKind_NormalMap:
        return translateNormalMap();
    default:
        break;
    }
    // The grey partners of Hsl and NormalMap (28, 36) and every kind above
    // the last have no record of their own.
    const uint32_t pair = kindPair(kind);
    // This test must precede the switch, whose default would leave such a node without a kind's
    // record.
    if (kind >= FilterKind_Count || pair == kindPair(FilterKind_Hsl) || pair == kindPair(FilterKind_NormalMap))
        return translateUniformColor(true);
    switch (FilterKind(pair)) {
    case FilterKind_GradientMap:
        return translateGradientMap();
    case FilterKind_Blend:
        return translateBlend();
    case FilterKind_Transform2D:
        return translateTransform2D();
    case FilterKind_Pattern:
        return translatePattern();
    case FilterKind_VectorDrawing:
        return translateVectorDrawing();
    case FilterKind_UniformColor:
        // Reads the size that begin() put into the header, so begin() has to run before
        // translate().
        if (fixedHeader().sizeLog2 != 0 || largePrecise) ++metrics.sizedUniformColorCount;
        return translateUniformColor(false);
    case FilterKind_Warp:
        return translateWarp();
    case FilterKind_Emboss:
        return translateEmboss();
    case FilterKind_SlopeBlur:
        return translateSlopeBlur();
    case FilterKind_Blur:
        return translateBlur();
    case FilterKind_DirectionalBlur:
        return translateDirectionalBlur();
    case FilterKind_DirectionalWarp:
        return translateDirectionalWarp();
    case FilterKind_Sharpen:
        return translateSharpen();
    case FilterKind_Levels:
        return translateLevels();
    case FilterKind_Bitmap:
        return translateBitmap();
    case FilterKind_Text:
        return translateText();
    case FilterKind_AxisLookup:
        return translateAxisLookup();
    case FilterKind_PixelProgram:
        return translatePixelProgram();
    case FilterKind_Distance:
        return translateDistance();
    case FilterKind_Curve:
        return translateCurve();
    default: // the pairs of the kinds handled above
        return;
    }
}

} // namespace korvalith::linker
