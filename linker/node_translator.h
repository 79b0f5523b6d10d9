// Translation of one filter node: from its definition in the assembly (a
// node word followed by little-endian u32 words) into one NodeRecord of the
// engine binary, whose layout per FilterKind is the one the engines decode.
//
// The definition is untrusted: every word is read through a bounds-checked
// cursor over the assembly's unpacked data, node references must name an
// earlier node of the same definition, and data references must lie inside
// the data. A node that cannot be translated stops the link with a
// LinkError naming the node.
#pragma once

#include "korvalith/byte_reader.h"
#include "linker/link_state.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Zyn::Linker::Detail {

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
    // Writes the header bytes, finishes the record and then the sub-blocks
    // it references (opened only now, so the record never has to grow
    // behind them).
    void finish();

private:
    uint32_t word();
    uint32_t hdr(uint32_t bit, uint32_t width = 1) const { return (nodeWord_ >> bit) & ((1u << width) - 1); }
    void setBits(uint32_t byte, uint32_t shift, uint32_t value) { header_[byte] |= uint8_t(value << shift); }
    bool colourKind() const { return (nodeWord_ & 1) != 0; }

    // Returns the link-wide index of the node read.
    uint32_t writeInputNode();
    // Returns the input's link-wide UID.
    uint32_t writeInputSlot();
    uint32_t writeValue(uint32_t mode, uint32_t components);
    uint32_t writeColorValue(uint32_t mode);
    uint32_t writeBackground(uint32_t mode);
    void writeGenericItems();
    // The generic items, then the axis scale by the mode in hdr26-27.
    void writeGenericItemsAndAxisScale();
    void writeDrawing(uint32_t dataReference);
    void copyWords(uint32_t count);
    // Reads a function reference, compiles its graph for this node and
    // writes the code reference.
    CodeReference writeFunction(const std::string& what, uint32_t resultMode = 0);
    void markComputedParams() { unit_.currentEntry().flags |= NodeFlag_ComputedParams; }

    void setGradientMapByte2();
    void translateGradientMap();
    void translateBlend();
    void translateTransform2D();
    void translateGrayscale();
    void translateChannelShuffle();
    void translateVectorDrawing();
    void translateUniformColor(bool substitute);
    void setWarpByte2();
    void setBlurByte2();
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
    void writeFont(uint32_t reference);
    void translatePixelProgram();
    void translatePattern();
    friend class PatternTreeTranslator;

    UnitTranslation& unit_;
    uint32_t nodeWord_;
    korvalith::ByteCursor cursor_;
    BinaryWriter writer_;
    uint8_t header_[4] = {};
    // A drawing the record names; the node that named it first converts it.
    struct PendingDrawing {
        DrawingBlock* drawing;
        uint32_t dataOffset;
        bool converts;
    };
    std::vector<PendingDrawing> drawings_;
};

} // namespace Zyn::Linker::Detail
