// The frame of a node's translation: header bytes, the operations that read
// definition items and write record items, the generic items every kind
// carries, and the choice of the kind's translation.
#include "korvalith/engine_binary.h"
#include "linker/drawing_record.h"
#include "linker/link_error.h"
#include "linker/node_translator.h"

namespace Zyn::Linker::Detail {

using namespace korvalith::binary;

// A UID with no entry in the definition's renumbering keeps its value, so only the inputs that
// were renumbered need an entry.
uint32_t UnitTranslation::translateInputUid(uint32_t assemblyUid) const {
    const auto& renumbering = unit.definition.inputRenumbering;
    auto it = renumbering.find(assemblyUid);
    return it == renumbering.end() ? assemblyUid : it->second;
}

// Returns false and records nothing when the link has no input of that UID.
bool UnitTranslation::noteInputUse(uint32_t linkUid) {
    auto it = link.inputs.find(linkUid);
    if (it == link.inputs.end()) return false;
    std::vector<uint32_t>& users = it->second.users;
    // Comparing with the last user alone drops repeats by one node in a row; writeInputRecords()
    // in the layout sorts the list and removes the remaining duplicates.
    if (users.empty() || users.back() != current) users.push_back(current);
    return true;
}

// Throws in every case, so callers carry on without a return after it. The node number reported is
// local to the definition: link-wide node 105 with nodeBase 100 is reported as node 5.
void UnitTranslation::refuse(uint32_t code, const std::string& what) const {
    throw LinkError(code, "node " + std::to_string(current - nodeBase) + " of definition " +
                              std::to_string(unit.definitionIndex) + ": " + what);
}

// The current entry's record block is dereferenced here, so it must exist before the translator is
// constructed.
NodeTranslator::NodeTranslator(UnitTranslation& unit, uint32_t nodeWord, uint64_t readOffset)
    : unit_(unit), nodeWord_(nodeWord), cursor_(unit.data(), readOffset),
      writer_(*unit.currentEntry().record, unit.link.recordBuffer) {}

// Each call moves the one cursor forward, so the order of calls in a translation must match the
// order of the items in the definition.
uint32_t NodeTranslator::word() {
    uint32_t value = 0;
    if (!cursor_.next(value))
        unit_.refuse(MessageCode_MalformedNode, "its definition reaches outside the assembly data");
    return value;
}

void NodeTranslator::copyWords(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) writer_.u32(word());
}

CodeReference NodeTranslator::writeFunction(const std::string& what, uint32_t resultMode) {
    const uint32_t reference = word();
    LinkState& link = unit_.link;
    const CodeReference code = link.functions.translateFunction(unit_, reference, resultMode, what);
    link.writeCodeReference(writer_, code);
    return code;
}

// Reserves the first four bytes of the record as zeros; finish() overwrites them from header_,
// which may therefore still change while the items are translated.
void NodeTranslator::begin() {
    unit_.link.functions.beginNode();
    writer_.reserve(4);
    writer_.u32(0);
    header_[0] = uint8_t(nodeWord_);
    header_[1] = makeSizeLog2(hdr(8, 4), hdr(12, 4));
}

void NodeTranslator::finish() {
    for (uint32_t i = 0; i < 4; ++i) writer_.putU8(i, header_[i]);
    // The drawing writers below use the same link.recordBuffer, so the node's record is finished
    // before the first of them starts.
    writer_.finish();
    LinkState& link = unit_.link;
    for (const PendingDrawing& pending : drawings_) {
        DrawingBlock& drawing = *pending.drawing;
        if (pending.converts) {
            BinaryWriter writer(*drawing.block, link.recordBuffer);
            const auto points = writeDrawingRecord(writer, unit_.data(), pending.dataOffset);
            if (!points) unit_.refuse(MessageCode_MalformedNode, "its drawing reaches outside the assembly data");
            writer.finish();
            drawing.points = *points;
        }
        // Counted per reference, not per conversion: a list of 10 points drawn by three nodes adds
        // 30, even when it is converted once. A reference that does not convert reads the count
        // stored by the one that did.
        unit_.metrics.vectorPointCount += uint32_t(drawing.points);
    }
}

// Node references name an earlier node of the same definition, so the
// engines can evaluate nodes in index order and no reference forms a cycle.
uint32_t NodeTranslator::writeInputNode() {
    const uint32_t local = word();
    // Node 3 may read nodes 0 to 2; node 0 can read none, and no node can read itself.
    if (local >= unit_.currentLocal())
        unit_.refuse(MessageCode_MalformedNode, "it reads node " + std::to_string(local) + ", not defined before it");
    const uint32_t node = unit_.nodeBase + local;
    // The fix-up and the input list both hold the link-wide index, and the layout turns it into
    // the final number. The list is also what pruning follows, so a reference left out of it could
    // lose its node. Repeated reads stay in the list.
    writer_.fixup(FixupKind_NodeIndex, node);
    unit_.currentEntry().inputs.push_back(node);
    return node;
}

uint32_t NodeTranslator::writeInputSlot() {
    const uint32_t uid = unit_.translateInputUid(word());
    // The result is not needed: for a UID without an input entry the layout resolves the slot as
    // 0.
    unit_.noteInputUse(uid);
    writer_.fixup(FixupKind_InputSlot, uid);
    return uid;
}

// Any mode other than inline or computed consumes no word and writes none. The mode is returned
// unchanged.
uint32_t NodeTranslator::writeValue(uint32_t mode, uint32_t components) {
    if (mode == ValueMode_Inline) copyWords(components);
    if (mode == ValueMode_Computed) writeFunction("a parameter");
    return mode;
}

// A colour kind takes four components, or a single word in bytes mode; the other kinds take one
// component.
uint32_t NodeTranslator::writeColorValue(uint32_t mode) {
    if (!colourKind()) return writeValue(mode, 1);
    if (mode == ValueMode_Bytes) {
        copyWords(1);
        return mode;
    }
    return writeValue(mode, 4);
}

uint32_t NodeTranslator::writeBackground(uint32_t mode) {
    // For a background, the bytes mode stands for a node reference, so it must be caught before
    // writeColorValue() would copy the word as a colour.
    if (mode != ValueMode_Bytes) return writeColorValue(mode);
    writeInputNode();
    return mode;
}

void NodeTranslator::writeGenericItems() {
    // A seed (mode 1 a constant, 2 a function) seeds the first function
    // compiled for the node.
    const uint32_t seedMode = hdr(22, 2);
    // The seed has to be set before the size function, which may be the first function compiled.
    // Modes 0 and 3 have no seed word to consume.
    if (seedMode == 1 || seedMode == 2) unit_.link.functions.setSeed(seedMode, word());
    if (hdr(16)) unit_.currentEntry().sizeFunction = writeFunction("its size");
    if (hdr(17)) copyWords(2);
}

void NodeTranslator::writeGenericItemsAndAxisScale() {
    writeGenericItems();
    writeValue(hdr(26, 2), 2);
}

// The drawing block is created by the node and written by its finish(),
// after the record. While equal records are written once anyway, the first
// node of the link that names a list creates its block and later nodes
// refer to it, so the list is converted once.
void NodeTranslator::writeDrawing(uint32_t dataReference) {
    // A zero reference writes a zero word in place of the block offset and queues no drawing.
    if (dataReference == 0) {
        writer_.u32(0);
        return;
    }
    LinkState& link = unit_.link;
    DrawingBlock* drawing = nullptr;
    bool added = true;
    if (link.target.option(KorvalithLinkerContextOption_Deduplicate) & 1) {
        const korvalith::ByteReader data = unit_.data();
        // The key includes the data's address and size, so equal offsets in different assemblies
        // do not share a block.
        auto known = link.drawingBlocks.try_emplace(DrawingKey{data.data(), data.size(), dataReference});
        drawing = &known.first->second;
        added = known.second;
    } else {
        drawing = &link.ownDrawingBlocks.emplace_back();
    }
    if (added) drawing->block = &link.pool.newBlock(4);
    writer_.blockOffset(*drawing->block);
    // The pointer is used again in finish(), so both drawing containers must keep their elements
    // in place as they grow.
    drawings_.push_back({drawing, dataReference, added});
}

void NodeTranslator::translate() {
    KorvalithLinkerMetrics& metrics = unit_.metrics;
    ++metrics.filterNodeCount;
    // Either size field above 8 is enough: 9 and 4 count as large, 8 and 8 do not.
    const bool largePrecise = hdr(16) && (hdr(8, 4) > 8 || hdr(12, 4) > 8);
    if (largePrecise) ++metrics.largePreciseNodeCount;

    const uint32_t kind = hdr(0, 8);
    switch (kind) {
    case 0:
    case 1:
        return translateGradientMap();
    case 2:
    case 3:
        return translateBlend();
    case 4:
    case 5:
        return translateTransform2D();
    case FilterKind_Grayscale:
        return translateGrayscale();
    case FilterKind_ChannelShuffle:
        return translateChannelShuffle();
    case 10:
    case 11:
        return translateVectorDrawing();
    case 12:
    case 13:
        // Reads the size byte that begin() stored, so begin() must have run before this.
        if (header_[1] != 0 || largePrecise) ++metrics.sizedUniformColorCount;
        return translateUniformColor(false);
    case 14:
    case 15:
        return translateWarp();
    case 16:
    case 17:
        return translateEmboss();
    case 18:
    case 19:
        return translateSlopeBlur();
    case 20:
    case 21:
        return translateBlur();
    case 22:
    case 23:
        return translateDirectionalBlur();
    case 24:
    case 25:
        return translateDirectionalWarp();
    case 26:
    case 27:
        return translateSharpen();
    case FilterKind_Hsl:
        return translateHsl();
    case 30:
    case 31:
        return translateLevels();
    case 32:
    case 33:
        return translateBitmap();
    case 34:
    case 35:
        return translateText();
    case FilterKind_NormalMap:
        return translateNormalMap();
    case 38:
    case 39:
        return translateAxisLookup();
    case 40:
    case 41:
        return translatePixelProgram();
    case 42:
    case 43:
        return translateDistance();
    case 44:
    case 45:
        return translateCurve();
    case 8:
    case 9:
        return translatePattern();
    default: // 28, 36 and every kind above 45
        // An unknown kind is not refused but becomes a uniform colour, so a new kind needs its own
        // case above.
        return translateUniformColor(true);
    }
}

} // namespace Zyn::Linker::Detail
