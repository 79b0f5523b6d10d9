// The translation of each FilterKind pair: the fixed size reserved first,
// where the header bits come from (hdrN is bit N of the node word), and the
// definition words read in order with what each becomes in the record.
#include "korvalith/engine_binary.h"
#include "linker/translate/gradient_piece.h"
#include "linker/translate/node_translator.h"

#include <algorithm>
#include <memory>

namespace korvalith::linker {

using namespace korvalith::binary;

namespace {

constexpr uint32_t kFirstCurrentGradientVersion = 8;
constexpr uint32_t kMaxBlendMode = 11;
} // namespace

// Shared with HSL, axis lookups and curves: byte 2 bits 0-1 kind bits
// (hdr18-19), bits 2-3 bit depth, bit 4 sizeComputed.
void NodeTranslator::setGradientMapByte2() {
    setBits(2, 0, hdr(18, 2));
    setBits(2, 2, hdr(20, 2));
    setBits(2, 4, hdr(16));
}

// Record: rec+4 input node, rec+8 u16 key count and u16 0, [smoothness],
// key list offset, generic items.
void NodeTranslator::translateGradientMap() {
    writer_.reserve(28);
    setGradientMapByte2();
    setBits(3, 7, hdr(17));
    writeInputNode();
    const uint32_t keyCount = word() & 0xFFFF;
    writer_.u16(uint16_t(keyCount));
    writer_.u16(0);
    const korvalith::ByteReader data = unit_.data();

    uint32_t keyBytes = 0;
    std::unique_ptr<PieceFillBase> oldKeys;
    uint32_t keyReference = 0;
    if (unit_.formatVersion() < kFirstCurrentGradientVersion) {
        // Old keys are rewritten at placement; without a trailing field they
        // gain a zero midpoint.
        setBits(3, 5, hdr(24) ? 0 : 1);
        setBits(3, 4, hdr(25));
        setBits(3, 3, hdr(26));
        keyReference = word();
        const PreV8GradientLayout layout{colourKind(), hdr(24, 2)};
        keyBytes = keyCount * layout.oldKeyBytes();
        if (keyReference != 0 && data.contains(keyReference, keyBytes))
            oldKeys = std::make_unique<DecodePreV8GradientData>(data.data() + keyReference, colourKind(),
                                                                hdr(24, 2), keyCount);
    } else {
        const uint32_t mode = hdr(24, 2);
        setBits(3, 5, mode);
        setBits(3, 4, hdr(26));
        setBits(3, 3, hdr(27));
        if (mode == GradientMapRecord::kSmoothGradientMode) copyWords(1);
        keyReference = word();
        keyBytes = keyCount * gradientKeySize(hdr(26) != 0, colourKind(), mode);
    }

    if (keyReference == 0) {
        writer_.u32(0);
    } else {
        if (!data.contains(keyReference, keyBytes))
            unit_.refuse(MessageCode_MalformedNode, "its gradient keys reach outside the assembly data");
        BinaryBlock& keys = unit_.link.pool.newBlock(4);
        if (oldKeys) {
            keys.setPiece(std::move(oldKeys));
        } else {
            keys.setExternal(data.data() + keyReference, keyBytes);
        }
        writer_.blockOffset(keys);
    }
    writeGenericItems();
}

// t: bits 0-3 blend mode, 4-5 opacity mode (3: a mask), 6-7 crop mode,
// bit 8, 9-10 opacity mode with a mask, 11-12 alpha mode.
// Record: byte 4 the mode, rec+8 background, rec+12 foreground, generic
// items, [mask], opacity, crop.
void NodeTranslator::translateBlend() {
    writer_.reserve(36);
    const uint32_t t = word();
    const uint32_t blendMode = t & 15;
    const uint32_t opacityOrMask = (t >> 4) & 3;
    const uint32_t cropMode = (t >> 6) & 3;
    const uint32_t alphaMode = (t >> 11) & 3;
    const bool mask = opacityOrMask == 3;
    setBits(2, 0, hdr(17));
    setBits(2, 2, hdr(20, 2));
    setBits(2, 4, hdr(16));
    setBits(3, 0, cropMode);
    setBits(3, 2, alphaMode == 3 && blendMode != 0 ? 0 : alphaMode);
    setBits(3, 4, mask);
    setBits(3, 5, (t >> 8) & 1);
    writer_.u8(uint8_t(std::min(blendMode, kMaxBlendMode) << 4));
    writer_.zeros(3);
    writeInputNode();
    writeInputNode();
    writeGenericItems();
    if (mask) writeInputNode();
    const uint32_t opacityMode = opacityOrMask == 1 || opacityOrMask == 2 ? opacityOrMask : (t >> 9) & 3;
    setBits(3, 6, writeValue(opacityMode, 1));
    switch (cropMode) {
    case BlendCrop_Rect:
        copyWords(2);
        break;
    case BlendCrop_Data:
        writeDrawing(word());
        break;
    case BlendCrop_Slot:
        writeInputSlot();
        break;
    default:
        break;
    }
}

// t: bits 0-4 filter level, 5 transformFlag, 6-8 matrix mode, 9-16 and
// 17-24 the two signed log2 scale bytes, 25-27 offset mode, 28-30
// background mode.
// Record: bytes 4-7 fixed, rec+8 input node, generic items, matrix, offset,
// background.
void NodeTranslator::translateTransform2D() {
    writer_.reserve(64);
    const uint32_t t = word();
    const uint32_t filterLevel = t & 31;
    const uint32_t matrixMode = (t >> 6) & 7;
    const uint32_t offsetMode = (t >> 25) & 7;
    const uint32_t backgroundMode = (t >> 28) & 7;
    setBits(2, 0, hdr(17));
    setBits(2, 1, hdr(24, 2));
    setBits(2, 3, hdr(20, 2));
    setBits(3, 0, hdr(16));
    setBits(3, 1, (t >> 5) & 1);
    setBits(3, 2, matrixMode);
    setBits(3, 5, backgroundMode);
    writer_.u8(uint8_t(offsetMode << 5 | filterLevel));
    writer_.u8(uint8_t(hdr(18, 2)));
    writer_.u8(uint8_t(t >> 17));
    writer_.u8(uint8_t(t >> 9));
    writeInputNode();
    writeGenericItems();
    if (filterLevel == Transform2DRecord::kComputedFilterLevel) refuseComputed("its filter level");
    if (matrixMode == ValueMode_Inline || matrixMode == ValueMode_Computed) {
        writeValue(matrixMode, 4);
    } else if (matrixMode == 3) {
        copyWords(2);
    }
    if (offsetMode == ValueMode_Inline || offsetMode == ValueMode_Computed) {
        writeValue(offsetMode, 2);
    } else if (offsetMode >= 4) {
        copyWords(1);
    }
    // Modes 4-7 carry their background in the mode itself, but their low two
    // bits still take a constant or a function from the definition.
    if (colourKind() && backgroundMode == ValueMode_Bytes) {
        copyWords(1);
    } else {
        writeValue(backgroundMode & 3, colourKind() ? 4 : 1);
    }
}

// Record: rec+4 input node, generic items, channel weights, extra weight.
void NodeTranslator::translateGrayscale() {
    writer_.reserve(32);
    setBits(2, 0, hdr(28));
    setBits(2, 1, hdr(17));
    setBits(2, 2, hdr(20, 2));
    setBits(2, 4, hdr(16));
    writeInputNode();
    writeGenericItems();
    setBits(3, 6, writeValue(hdr(24, 2), 4));
    setBits(3, 4, writeColorValue(hdr(26, 2)));
}

// Record: bytes 4-7 the source selectors of R, G, B, A (the next definition
// word), rec+8 and rec+12 the two input nodes, generic items.
void NodeTranslator::translateChannelShuffle() {
    writer_.reserve(24);
    setBits(2, 1, hdr(17));
    setBits(2, 2, hdr(20, 2));
    setBits(2, 4, hdr(16));
    writer_.u32(word());
    writeInputNode();
    writeInputNode();
    writeGenericItems();
}

// Record: rec+4 the drawing (a value slot when hdr24 is set, else the offset
// of its DrawingRecord), generic items, background.
void NodeTranslator::translateVectorDrawing() {
    writer_.reserve(32);
    setBits(2, 1, hdr(18, 2));
    setBits(2, 3, hdr(20, 2));
    setBits(3, 3, hdr(16));
    setBits(3, 7, hdr(17));
    if (hdr(24)) {
        setBits(3, 4, 1);
        writeInputSlot();
    } else {
        writeDrawing(word());
    }
    writeGenericItems();
    setBits(3, 5, writeBackground(hdr(25, 2)));
}

// Also stands in for kinds that have no record of their own (28, 36 and
// above 45): a uniform colour of the same channel count with the default
// colour.
void NodeTranslator::translateUniformColor(bool substitute) {
    writer_.reserve(28);
    if (substitute) header_[0] = uint8_t(FilterKind_UniformColor | (nodeWord_ & 1));
    setBits(2, 2, hdr(17));
    setBits(2, 3, hdr(20, 2));
    setBits(3, 7, hdr(16));
    writeGenericItems();
    if (!substitute) setBits(2, 0, writeColorValue(hdr(24, 2)));
}

} // namespace korvalith::linker
