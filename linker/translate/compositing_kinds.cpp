// The translation of the kinds that compose and colour whole images:
// gradient maps, blends, transforms, grayscale, channel shuffles, vector
// drawings and uniform colours. For each: the record opened with the size
// reserved for it, its header bits and fixed fields set by name from the
// node word and the kind's first word, and the definition words read in
// order with what each becomes in the record.
#include "linker/translate/gradient_piece.h"
#include "linker/translate/node_translator.h"
#include "linker/translate/record_heads.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace korvalith::linker {

using namespace korvalith::binary;

namespace {

constexpr uint32_t kMaxBlendMode = 11;

} // namespace

// Fixed part: the input node, the key count and a reserved u16. Variable
// part: [smoothness], the key list offset, generic items.
void NodeTranslator::translateGradientMap() {
    using R = GradientMapRecord;
    R& record = openRecord<R>(28);
    setKindDepthAndSize(record, nodeWord_);
    R::withRegion.set(record, node(NodeWord::withRegion));
    readInputNode(record.inputNode);
    const uint32_t keyCount = uint16_t(word()); // the high half is not read
    record.keyCount = uint16_t(keyCount);
    const korvalith::ByteReader data = unit_.data();

    uint32_t keyBytes = 0;
    std::unique_ptr<PieceFillBase> oldKeys;
    uint32_t keyReference = 0;
    if (unit_.formatVersion() < kFirstCurrentGradientVersion) {
        // Old keys are rewritten at placement; without a trailing field they
        // gain a zero midpoint.
        using W = OldGradientMapNodeWord;
        R::gradientMode.set(record, node(W::dropsTrailingField) ? 0 : 1);
        R::floatKeys.set(record, node(W::floatKeys));
        R::gradientFlag.set(record, node(W::gradientFlag));
        keyReference = word();
        const PreV8GradientLayout layout{colourKind(), node(W::keyLayout)};
        keyBytes = keyCount * layout.oldKeyBytes();
        if (keyReference != 0 && data.contains(keyReference, keyBytes))
            oldKeys = std::make_unique<DecodePreV8GradientData>(data.data() + keyReference, colourKind(),
                                                                node(W::keyLayout), keyCount);
    } else {
        using W = GradientMapNodeWord;
        const uint32_t mode = node(W::gradientMode);
        R::gradientMode.set(record, mode);
        R::floatKeys.set(record, node(W::floatKeys));
        R::gradientFlag.set(record, node(W::gradientFlag));
        if (mode == R::kSmoothGradientMode) copyWords(1);
        keyReference = word();
        keyBytes = keyCount * gradientKeySize(node(W::floatKeys) != 0, colourKind(), mode);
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

// Fixed part: the blend mode, the background and foreground nodes.
// Variable part: generic items, [mask node], opacity, crop.
void NodeTranslator::translateBlend() {
    using R = BlendRecord;
    using T = BlendWord;
    R& record = openRecord<R>(36);
    const uint32_t t = word();
    const uint32_t blendMode = T::blendMode.get(t);
    const uint32_t opacityOrMask = T::opacityMode.get(t);
    const uint32_t cropMode = T::cropMode.get(t);
    const uint32_t alphaMode = T::alphaMode.get(t);
    const bool mask = opacityOrMask == T::kMaskPresent;
    setRegionDepthAndSize(record, nodeWord_);
    R::cropMode.set(record, cropMode);
    R::alphaMode.set(record, alphaMode == 3 && blendMode != 0 ? 0 : alphaMode);
    R::maskPresent.set(record, mask);
    R::flagBit0.set(record, T::flag.get(t));
    R::blendMode.set(record, std::min(blendMode, kMaxBlendMode));
    readInputNode(record.backgroundNode);
    readInputNode(record.foregroundNode);
    writeGenericItems();
    if (mask) writeInputNode();
    const bool opacityGiven = opacityOrMask == ValueMode_Inline || opacityOrMask == ValueMode_Computed;
    const uint32_t opacityMode = opacityGiven ? opacityOrMask : T::maskedOpacityMode.get(t);
    R::opacityMode.set(record, writeValue(opacityMode, 1));
    if (opacityMode == ValueMode_Computed && cropMode == BlendCrop_None) markComputedParams();
    switch (cropMode) {
    case BlendCrop_Rect:
        copyWords(2);
        break;
    case BlendCrop_Data:
        if (BinaryBlock* drawing = drawingBlock(word())) {
            writer_.blockOffset(*drawing);
        } else {
            writer_.u32(0);
        }
        break;
    case BlendCrop_Slot:
        writeInputSlot();
        break;
    default:
        break;
    }
}

// Fixed part: the offset mode and filter level, the option bits, the two
// log2 scale bytes and the input node. Variable part: generic items,
// matrix, offset, background.
void NodeTranslator::translateTransform2D() {
    using R = Transform2DRecord;
    using T = Transform2DWord;
    R& record = openRecord<R>(64);
    const uint32_t t = word();
    const uint32_t filterLevel = T::filterLevel.get(t);
    const uint32_t matrixMode = T::matrixMode.get(t);
    const uint32_t offsetMode = T::offsetMode.get(t);
    const uint32_t backgroundMode = T::backgroundMode.get(t);
    R::withRegion.set(record, node(NodeWord::withRegion));
    R::tiling.set(record, node(Transform2DNodeWord::tiling));
    R::bitDepth.set(record, node(NodeWord::bitDepth));
    R::sizeComputed.set(record, node(NodeWord::sizeComputed));
    R::transformFlag.set(record, T::transformFlag.get(t));
    R::matrixMode.set(record, matrixMode);
    R::backgroundMode.set(record, backgroundMode);
    R::filterLevel.set(record, filterLevel);
    R::offsetMode.set(record, offsetMode);
    R::optionBits.set(record, node(NodeWord::kindBits));
    record.scaleExponentX = int8_t(T::scaleExponentX.get(t));
    record.scaleExponentY = int8_t(T::scaleExponentY.get(t));
    readInputNode(record.inputNode);
    writeGenericItems();
    if (filterLevel == R::kComputedFilterLevel) writeFunction("its filter level");
    if (matrixMode == ValueMode_Inline || matrixMode == ValueMode_Computed) {
        writeValue(matrixMode, 4);
    } else if (matrixMode == T::kDiagonalMatrixMode) {
        copyWords(2);
    }
    if (offsetMode == ValueMode_Inline || offsetMode == ValueMode_Computed) {
        writeValue(offsetMode, 2);
    } else if (offsetMode >= T::kFirstExponentOffsetMode) {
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

// Fixed part: the input node. Variable part: generic items, channel
// weights, extra weight.
void NodeTranslator::translateGrayscale() {
    using R = GrayscaleRecord;
    using W = GrayscaleNodeWord;
    R& record = openRecord<R>(32);
    R::grayscaleFlag.set(record, node(W::grayscaleFlag));
    setRegionDepthAndSize(record, nodeWord_);
    readInputNode(record.inputNode);
    writeGenericItems();
    R::channelWeightsMode.set(record, writeValue(node(W::channelWeightsMode), 4));
    R::extraWeightMode.set(record, writeColorValue(node(W::extraWeightMode)));
}

// Fixed part: the source selectors of R, G, B, A (the four bytes of the
// next definition word) and the two input nodes. Variable part: generic
// items.
void NodeTranslator::translateChannelShuffle() {
    using R = ChannelShuffleRecord;
    R& record = openRecord<R>(24);
    setRegionDepthAndSize(record, nodeWord_);
    const uint32_t selectors = word();
    std::memcpy(record.channelSource, &selectors, sizeof(record.channelSource));
    readInputNode(record.firstInputNode);
    readInputNode(record.secondInputNode);
    writeGenericItems();
}

// Fixed part: the drawing (a value slot, or the offset of its
// DrawingRecord). Variable part: generic items, background.
void NodeTranslator::translateVectorDrawing() {
    using R = VectorDrawingRecord;
    using W = VectorDrawingNodeWord;
    R& record = openRecord<R>(32);
    R::kindBits.set(record, node(NodeWord::kindBits));
    R::bitDepth.set(record, node(NodeWord::bitDepth));
    R::sizeComputed.set(record, node(NodeWord::sizeComputed));
    R::withRegion.set(record, node(NodeWord::withRegion));
    if (node(W::drawingFromInput)) {
        R::drawingFromInput.set(record, 1);
        readInputSlot(record.drawing);
    } else if (BinaryBlock* drawing = drawingBlock(word())) {
        blockOffsetInto(record.drawing, *drawing);
    }
    writeGenericItems();
    R::backgroundMode.set(record, writeBackground(node(W::backgroundMode)));
}

// Also stands in for kinds that have no record of their own (28, 36 and
// above 45): a uniform colour of the same channel count with the default
// colour.
void NodeTranslator::translateUniformColor(bool substitute) {
    using R = UniformColorRecord;
    R& record = openRecord<R>(28);
    if (substitute) record.header.kindByte = uint8_t(FilterKind_UniformColor | (colourKind() ? 1 : 0));
    R::withRegion.set(record, node(NodeWord::withRegion));
    R::bitDepth.set(record, node(NodeWord::bitDepth));
    R::sizeComputed.set(record, node(NodeWord::sizeComputed));
    writeGenericItems();
    if (!substitute) R::colorMode.set(record, writeColorValue(node(UniformColorNodeWord::colorMode)));
}

} // namespace korvalith::linker
