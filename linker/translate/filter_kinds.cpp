// The translation of the filter kinds that work on other nodes' images:
// warps, emboss, blurs, sharpen, HSL, levels, normal maps, axis lookups,
// distances and curves. As for every kind: the record opened with the size
// reserved for it, its header bits and fixed fields set by name, and the
// definition words read in order with what each becomes in the record.
#include "linker/translate/node_translator.h"
#include "linker/translate/record_heads.h"

namespace korvalith::linker {

using namespace korvalith::binary;

namespace {

constexpr float kDirectionalWarpIntensity = 10.0f;

} // namespace

// Fixed part: the warp-mode ComputedFlag, the input and intensity nodes.
// Variable part: generic items, axis scale, [eight bytes], intensity.
void NodeTranslator::translateWarp() {
    using R = WarpRecord;
    using W = WarpNodeWord;
    R& record = openRecord<R>(40);
    const uint32_t warpMode =
        unit_.formatVersion() >= kFirstWarpModeVersion ? WarpModeWord::warpModeFlag.get(word()) : 0;
    setScaleTilingDepthAndSize(record, nodeWord_);
    R::kindBits.set(record, node(NodeWord::kindBits));
    R::reservedPresent.set(record, node(W::reservedPresent));
    R::withRegion.set(record, node(NodeWord::withRegion));
    R::warpModeFlag.set(record, warpMode);
    readInputNode(record.inputNode);
    readInputNode(record.intensityNode);
    writeGenericItemsAndAxisScale();
    if (node(W::reservedPresent)) copyWords(2);
    R::intensityMode.set(record, writeValue(node(W::intensityMode), 1));
    if (node(W::intensityCode) == ValueMode_Computed) markComputedParams();
    if (warpMode == kComputedFlag_Computed) writeFunction("its warp mode");
}

// Fixed part: the four value modes, the input and height nodes. Variable
// part: generic items, axis scale, [eight bytes], intensity, light angle,
// highlight, shadow.
void NodeTranslator::translateEmboss() {
    using R = EmbossRecord;
    using T = EmbossWord;
    R& record = openRecord<R>(76);
    const uint32_t t = word();
    setScaleTilingDepthAndSize(record, nodeWord_);
    // The node word's two kind bits are the upper two of the record's three.
    R::kindBits.set(record, node(NodeWord::kindBits) << 1);
    R::reservedPresent.set(record, T::reservedPresent.get(t));
    R::withRegion.set(record, node(NodeWord::withRegion));
    R::shadowColorMode.set(record, T::shadowColorMode.get(t));
    R::highlightColorMode.set(record, T::highlightColorMode.get(t));
    R::lightAngleMode.set(record, T::lightAngleMode.get(t));
    R::intensityMode.set(record, T::intensityMode.get(t));
    readInputNode(record.inputNode);
    readInputNode(record.heightNode);
    writeGenericItemsAndAxisScale();
    if (T::reservedPresent.get(t)) copyWords(2);
    if (writeValue(T::intensityMode.get(t), 1) == ValueMode_Computed) markComputedParams();
    writeValue(T::lightAngleMode.get(t), 1);
    writeColorValue(T::highlightColorMode.get(t));
    writeColorValue(T::shadowColorMode.get(t));
}

// Fixed part: the input and slope nodes. Variable part: generic items, axis
// scale, intensity, angle.
void NodeTranslator::translateSlopeBlur() {
    using R = SlopeBlurRecord;
    using T = BlurModesWord;
    R& record = openRecord<R>(36);
    const uint32_t t = word();
    setBlurScaleRegionAndTiling(record, nodeWord_);
    R::sizeComputed.set(record, node(NodeWord::sizeComputed));
    R::bitDepth.set(record, node(NodeWord::bitDepth));
    R::kindBits.set(record, node(NodeWord::kindFlag));
    readInputNode(record.inputNode);
    readInputNode(record.slopeNode);
    writeGenericItemsAndAxisScale();
    R::intensityMode.set(record, writeValue(T::intensityMode.get(t), 1));
    if (T::intensityMode.get(t) == ValueMode_Computed) markComputedParams();
    R::angleMode.set(record, writeValue(T::angleMode.get(t), 1));
}

// Fixed part: the input node. Variable part: generic items, axis scale,
// intensity.
void NodeTranslator::translateBlur() {
    using R = BlurRecord;
    using W = BlurNodeWord;
    R& record = openRecord<R>(28);
    setBlurScaleRegionAndTiling(record, nodeWord_);
    R::bitDepth.set(record, node(NodeWord::bitDepth));
    R::sizeComputed.set(record, node(NodeWord::sizeComputed));
    // The node word's two kind bits are the upper two of the record's three.
    R::kindBits.set(record, node(NodeWord::kindBits) << 1);
    const uint32_t input = readInputNode(record.inputNode);
    if (kindPair(unit_.link.nodes[input].kind()) != FilterKind_VectorDrawing) ++unit_.metrics.blurNodeCount;
    writeGenericItemsAndAxisScale();
    R::intensityMode.set(record, writeValue(node(W::intensityMode), 1));
}

// Fixed part: the input node. Variable part: generic items, axis scale,
// intensity, angle.
void NodeTranslator::translateDirectionalBlur() {
    using R = DirectionalBlurRecord;
    using T = BlurModesWord;
    R& record = openRecord<R>(32);
    const uint32_t t = word();
    setBlurScaleRegionAndTiling(record, nodeWord_);
    R::sizeComputed.set(record, node(NodeWord::sizeComputed));
    R::kindBits.set(record, node(NodeWord::kindFlag));
    R::bitDepth.set(record, node(NodeWord::bitDepth));
    readInputNode(record.inputNode);
    writeGenericItemsAndAxisScale();
    R::intensityMode.set(record, writeValue(T::intensityMode.get(t), 1));
    R::angleMode.set(record, writeValue(T::angleMode.get(t), 1));
}

// Fixed part: the warp mode and warp-value mode, the input and intensity
// nodes. Variable part: generic items, axis scale, [eight bytes], the
// intensity (always stored), angle, warp value.
void NodeTranslator::translateDirectionalWarp() {
    using R = DirectionalWarpRecord;
    using T = DirectionalWarpWord;
    R& record = openRecord<R>(44);
    const uint32_t t = word();
    const uint32_t intensityMode = T::intensityMode.get(t);
    const uint32_t warpMode = T::warpModeFlag.get(t);
    const uint32_t warpValueMode = T::warpValueMode.get(t);
    setScaleTilingDepthAndSize(record, nodeWord_);
    R::kindBits.set(record, node(NodeWord::kindFlag));
    R::reservedPresent.set(record, T::reservedPresent.get(t));
    R::withRegion.set(record, node(NodeWord::withRegion));
    R::warpModeFlag.set(record, warpMode);
    R::warpValueMode.set(record, warpValueMode);
    readInputNode(record.inputNode);
    readInputNode(record.intensityNode);
    writeGenericItemsAndAxisScale();
    if (T::reservedPresent.get(t)) copyWords(2);
    // The record always holds the intensity: mode 1 copies it, mode 2 a
    // function computes it, and modes 0 and 3 (nothing in the definition)
    // store the default.
    if (intensityMode == ValueMode_Computed) {
        writeFunction("its intensity");
        R::intensityComputed.set(record, 1);
        markComputedParams();
    } else if (intensityMode == ValueMode_Inline) {
        copyWords(1);
    } else {
        writer_.f32(kDirectionalWarpIntensity);
    }
    R::angleMode.set(record, writeValue(T::angleMode.get(t), 1));
    if (warpMode == kComputedFlag_Computed) writeFunction("its warp mode");
    if (warpValueMode != 0) writeValue(warpValueMode, 1);
}

// Fixed part: the alpha ComputedFlag and the input node. Variable part:
// generic items, axis scale, intensity.
void NodeTranslator::translateSharpen() {
    using R = SharpenRecord;
    using W = SharpenNodeWord;
    R& record = openRecord<R>(32);
    setScaleTilingDepthAndSize(record, nodeWord_);
    R::kindBits.set(record, node(NodeWord::kindBits));
    R::withRegion.set(record, node(NodeWord::withRegion));
    R::alphaFlagBits.set(record, node(W::alphaFlag));
    readInputNode(record.inputNode);
    writeGenericItemsAndAxisScale();
    R::intensityMode.set(record, writeValue(node(W::intensityMode), 1));
    if (node(W::alphaFlag) == kComputedFlag_Computed) writeFunction("its alpha flag");
}

// Fixed part: the input node. Variable part: generic items, hue,
// saturation, lightness.
void NodeTranslator::translateHsl() {
    using R = HslRecord;
    using W = HslNodeWord;
    R& record = openRecord<R>(28);
    setKindDepthAndSize(record, nodeWord_);
    R::withRegion.set(record, node(NodeWord::withRegion));
    readInputNode(record.inputNode);
    writeGenericItems();
    R::hueMode.set(record, writeValue(node(W::hueMode), 1));
    R::saturationMode.set(record, writeValue(node(W::saturationMode), 1));
    R::lightnessMode.set(record, writeValue(node(W::lightnessMode), 1));
}

// Input low and input high are always stored, inline here: a definition
// without a value (mode 0, or colour bytes for a grey kind) stores the
// default, colour bytes of a colour kind are stored as their four floats.
void NodeTranslator::writeStoredLevel(uint32_t mode, float defaultValue) {
    const uint32_t components = colourKind() ? 4 : 1;
    if (mode == ValueMode_Computed) {
        writeFunction("a level");
    } else if (mode == ValueMode_Inline) {
        copyWords(components);
    } else if (mode == ValueMode_Bytes && colourKind()) {
        const uint32_t bytes = word();
        for (uint32_t c = 0; c < 4; ++c) writer_.f32(float((bytes >> (8 * c)) & 0xFF) / 255.0f);
    } else {
        for (uint32_t c = 0; c < components; ++c) writer_.f32(defaultValue);
    }
}

// Fixed part: the input node. Variable part: generic items, input low,
// input high (both always stored), input mid, output low, output high.
void NodeTranslator::translateLevels() {
    using R = LevelsRecord;
    using T = LevelsWord;
    R& record = openRecord<R>(96);
    const uint32_t t = word();
    setRegionDepthAndSize(record, nodeWord_);
    R::clamp.set(record, T::noClamp.get(t) ? 0 : 1);
    readInputNode(record.inputNode);
    writeGenericItems();
    R::inputLowComputed.set(record, T::inputLowMode.get(t) == ValueMode_Computed);
    R::inputHighComputed.set(record, T::inputHighMode.get(t) == ValueMode_Computed);
    writeStoredLevel(T::inputLowMode.get(t), 0.0f);
    writeStoredLevel(T::inputHighMode.get(t), 1.0f);
    R::inputMidMode.set(record, writeColorValue(T::inputMidMode.get(t)));
    R::outputLowMode.set(record, writeColorValue(T::outputLowMode.get(t)));
    R::outputHighMode.set(record, writeColorValue(T::outputHighMode.get(t)));
}

// Fixed part: the height-to-alpha ComputedFlag and the input node.
// Variable part: generic items, axis scale, intensity.
void NodeTranslator::translateNormalMap() {
    using R = NormalMapRecord;
    using T = NormalMapWord;
    R& record = openRecord<R>(36);
    const uint32_t u = word();
    const uint32_t flipMode = T::flipMode.get(u);
    const uint32_t heightToAlpha =
        unit_.formatVersion() >= kFirstHeightToAlphaVersion ? T::heightToAlphaMode.get(u) : 1;
    setScaleTilingDepthAndSize(record, nodeWord_);
    // Flip codes: 1 set to 0, 2 set to 1, 3 computed; a flip mode of 3 has
    // no code and leaves the flip unset (code 0).
    R::flipYCode.set(record, (flipMode + 1) & 3);
    R::withRegion.set(record, node(NodeWord::withRegion));
    R::kindBits.set(record, node(NodeWord::kindFlag));
    R::heightToAlphaFlag.set(record, heightToAlpha);
    readInputNode(record.inputNode);
    writeGenericItemsAndAxisScale();
    R::intensityMode.set(record, writeValue(T::intensityMode.get(u), 1));
    if (flipMode == ValueMode_Computed) writeFunction("its flip");
    if (heightToAlpha == kComputedFlag_Computed) writeFunction("its height-to-alpha flag");
}

// Fixed part: the two input nodes. Variable part: generic items, lookup
// position.
void NodeTranslator::translateAxisLookup() {
    using R = AxisLookupRecord;
    using W = AxisLookupNodeWord;
    R& record = openRecord<R>(24);
    setKindDepthAndSize(record, nodeWord_);
    R::lookupAxis.set(record, node(W::lookupAxis));
    R::lookupFlag.set(record, node(W::lookupFlag));
    R::withRegion.set(record, node(NodeWord::withRegion));
    readInputNode(record.firstInputNode);
    readInputNode(record.secondInputNode);
    writeGenericItems();
    R::lookupPositionMode.set(record, writeValue(node(W::lookupPositionMode), 1));
}

// Fixed part: the distance-mode code and the input node. Variable part:
// [second input node], generic items, axis scale, distance.
void NodeTranslator::translateDistance() {
    using R = DistanceRecord;
    using T = DistanceWord;
    R& record = openRecord<R>(40);
    const uint32_t t = word();
    setScaleTilingDepthAndSize(record, nodeWord_);
    R::secondInput.set(record, T::secondInput.get(t));
    R::distanceFlag.set(record, T::distanceFlag.get(t));
    R::withRegion.set(record, node(NodeWord::withRegion));
    R::modeCode.set(record, T::modeCode.get(t));
    readInputNode(record.inputNode);
    if (T::secondInput.get(t)) writeInputNode();
    writeGenericItemsAndAxisScale();
    R::distanceValueMode.set(record, writeValue(T::distanceValueMode.get(t), 1));
    if (T::modeCode.get(t) == R::kComputedMode) writeFunction("its distance mode");
}

// Fixed part: the input node, the total point count and the offset of the
// curve data, which stays in the assembly: per curve a u32 point count and
// that many CurvePoints. Variable part: generic items.
void NodeTranslator::translateCurve() {
    using R = CurveRecord;
    using W = CurveNodeWord;
    R& record = openRecord<R>(28);
    setKindDepthAndSize(record, nodeWord_);
    R::tableOutput.set(record, node(W::tableOutput));
    R::curveFlag.set(record, node(W::curveFlag));
    R::withRegion.set(record, node(NodeWord::withRegion));
    readInputNode(record.inputNode);
    const uint32_t points = word();
    record.curveParam = points;
    const uint32_t reference = word();
    const uint32_t curves = curveCountOfKind(node(NodeWord::kind));
    const uint64_t bytes = uint64_t(points) * sizeof(CurvePoint) + 4 * uint64_t(curves);
    // The engines walk the curves by their own counts: those must add up to
    // the points the block holds.
    const korvalith::ByteReader data = unit_.data();
    uint64_t listed = 0;
    for (uint64_t at = reference, c = 0; reference != 0 && c < curves && data.contains(at, 4); ++c) {
        const uint32_t count = *data.u32(at);
        listed += count;
        at += 4 + uint64_t(count) * sizeof(CurvePoint);
    }
    if (reference == 0 || listed != points || !data.contains(reference, bytes))
        unit_.refuse(MessageCode_MalformedNode, "its curves do not lie in the assembly data as its point count says");
    BinaryBlock& block = unit_.link.pool.newBlock(4);
    block.setExternal(data.data() + reference, bytes);
    blockOffsetInto(record.curveData, block);
    writeGenericItems();
}

} // namespace korvalith::linker
