// Translation of one filter node: from its definition in the assembly (a
// node word followed by little-endian u32 words, named in
// assembly_format.h) into one NodeRecord of the engine binary, whose layout
// per FilterKind is the record type of engine_binary.h that the engines
// decode.
//
// A record is written through its type: the translation of a kind opens
// the kind's record, sets its header bits and fixed fields by name while it
// reads the definition, and writes the variable part behind the fixed part;
// finish() writes the fixed part over its placeholder bytes.
//
// The definition is untrusted: every word is read through a bounds-checked
// cursor over the assembly's unpacked data, node references must name an
// earlier node of the same definition, and data references must lie inside
// the data. A node that cannot be translated stops the link with a
// LinkError naming the node.
#pragma once

#include "korvalith/byte_reader.h"
#include "korvalith/engine_binary.h"
#include "linker/assembly/assembly_format.h"
#include "linker/link_state.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace korvalith::linker {

// What the translation of one link unit keeps while its nodes are
// translated one after another.
class UnitTranslation {
public:
    UnitTranslation(LinkState& link, const LinkUnit& unit, uint32_t nodeBase, KorvalithLinkerMetrics& metrics)
        : link(link), unit(unit), nodeBase(nodeBase), metrics(metrics) {}

    korvalith::ByteReader data() const { return unit.data->reader(); }
    uint32_t formatVersion() const { return unit.formatVersion; }
    NodeEntry& currentEntry() { return link.nodes[current]; }
    uint32_t currentLocal() const { return current - nodeBase; }

    // The UID after the push's renumbering.
    uint32_t translateInputUid(uint32_t assemblyUid) const;
    // Appends the current node to the users of a known input; false when the
    // link has no such input.
    bool noteInputUse(uint32_t linkUid);
    [[noreturn]] void refuse(uint32_t code, const std::string& what) const;

    LinkState& link;
    const LinkUnit& unit;
    uint32_t nodeBase;
    uint32_t current = 0; // link-wide index of the node being translated
    KorvalithLinkerMetrics& metrics;
};

class NodeTranslator {
public:
    // readOffset: the first definition word after the node word, in the
    // unit's unpacked data. Opens the record block of the current entry.
    NodeTranslator(UnitTranslation& unit, uint32_t nodeWord, uint64_t readOffset);

    void begin();
    void translate();
    // Writes the fixed part over its placeholder, finishes the record and
    // then the sub-blocks it references (opened only now, so the record
    // never has to grow behind them).
    void finish();

private:
    // The largest fixed part of a record.
    static constexpr size_t kMaxFixedBytes = 16;

    // Reserves `reservedBytes` for the whole record, writes placeholders
    // for the fixed fields behind the header and makes the kind's record
    // the fixed part, its header kept.
    template <typename Record>
    Record& openRecord(uint64_t reservedBytes) {
        static_assert(sizeof(Record) <= kMaxFixedBytes && std::is_trivially_copyable_v<Record>);
        static_assert(offsetof(Record, header) == 0);
        const binary::NodeRecordHeader header = fixedHeader();
        writer_.reserve(reservedBytes);
        writer_.zeros(sizeof(Record) - sizeof(binary::NodeRecordHeader));
        Record* record = new (fixed_) Record{};
        record->header = header;
        fixedBytes_ = sizeof(Record);
        return *record;
    }
    binary::NodeRecordHeader& fixedHeader() { return *std::launder(reinterpret_cast<binary::NodeRecordHeader*>(fixed_)); }
    // The offset in the record of a field of the fixed part.
    uint64_t fixedOffset(const void* field) const { return uint64_t(static_cast<const std::byte*>(field) - fixed_); }

    // A field of the node word.
    template <typename Field>
    uint32_t node(Field) const {
        return Field::get(nodeWord_);
    }
    bool colourKind() const { return binary::isColorKind(node(NodeWord::kind)); }
    uint32_t word();

    // Node and input references, into a field of the fixed part or written
    // at the position. Return the link-wide node index or input UID.
    uint32_t readNodeReference();
    uint32_t readInputReference();
    uint32_t readInputNode(uint32_t& field);
    uint32_t writeInputNode();
    uint32_t readInputSlot(uint32_t& field);
    uint32_t writeInputSlot();
    void blockOffsetInto(uint32_t& field, BinaryBlock& block);

    uint32_t writeValue(uint32_t mode, uint32_t components);
    uint32_t writeColorValue(uint32_t mode);
    uint32_t writeBackground(uint32_t mode);
    void writeGenericItems();
    // The generic items, then the axis scale pair by the value mode in the
    // node word (kinds with a ScaledNodeWord).
    void writeGenericItemsAndAxisScale();
    // The DrawingRecord block of a data reference; null for none.
    BinaryBlock* drawingBlock(uint32_t dataReference);
    void copyWords(uint32_t count);
    // Reads a function reference, compiles its graph for this node and
    // writes the code reference.
    CodeReference writeFunction(const std::string& what, uint32_t resultMode = 0);
    void markComputedParams() { unit_.currentEntry().flags |= NodeFlag_ComputedParams; }

    void translateGradientMap();
    void translateBlend();
    void translateTransform2D();
    void translateGrayscale();
    void translateChannelShuffle();
    void translateVectorDrawing();
    void translateUniformColor(bool substitute);
    void writeStoredLevel(uint32_t mode, float defaultValue);
    void translateWarp();
    void translateEmboss();
    void translateSlopeBlur();
    void translateBlur();
    void translateDirectionalBlur();
    void translateDirectionalWarp();
    void translateSharpen();
    void translateHsl();
    void translateLevels();
    void translateNormalMap();
    void translateAxisLookup();
    void translateDistance();
    void translateCurve();

    void translateBitmap();
    uint32_t jpegPiece(uint32_t reference, uint32_t alphaReference, bool twoStreams);
    BinaryBlock* outsideList(uint32_t reference, uint32_t headBytes, uint32_t countAt, uint32_t entryBytes,
                             const char* what);
    void translateText();
    BinaryBlock* fontBlock(uint32_t reference);
    void translatePixelProgram();
    void translatePattern();
    friend class PatternTreeTranslator;

    UnitTranslation& unit_;
    uint32_t nodeWord_;
    korvalith::ByteCursor cursor_;
    BinaryWriter writer_;
    // The record's fixed part: its header, and from openRecord() the kind's
    // record, written over the placeholder bytes by finish().
    alignas(8) std::byte fixed_[kMaxFixedBytes] = {};
    uint32_t fixedBytes_ = sizeof(binary::NodeRecordHeader);
    // A drawing the record names; the node that named it first converts it.
    struct PendingDrawing {
        DrawingBlock* drawing;
        uint32_t dataOffset;
        bool converts;
    };
    std::vector<PendingDrawing> drawings_;
};

} // namespace korvalith::linker
