// The translation of the filter kinds that work on other nodes' images:
// warps, emboss, blurs, sharpen, HSL, levels, normal maps, axis lookups,
// distances and curves. As for every kind: the fixed size reserved first,
// where the header bits come from (hdrN is bit N of the node word), and the
// definition words read in order with what each becomes in the record.
#include "korvalith/engine_binary.h"
#include "linker/translate/node_translator.h"

namespace korvalith::linker {

using namespace korvalith::binary;

namespace {

constexpr uint32_t kFirstWarpModeVersion = 9;
constexpr uint32_t kFirstHeightToAlphaVersion = 5;
constexpr float kDirectionalWarpIntensity = 10.0f;

} // namespace

// Shared by warps and emboss: byte 2 bits 0-1 tiling (hdr24-25), bits 2-3
// bit depth, bit 4 sizeComputed.
void NodeTranslator::setWarpByte2() {
    setBits(2, 0, hdr(24, 2));
    setBits(2, 2, hdr(20, 2));
    setBits(2, 4, hdr(16));
}

// Shared by the blurs: byte 2 bits 0-1 the axis-scale mode, bit 2
// withRegion, bits 3-4 tiling.
void NodeTranslator::setBlurByte2() {
    setBits(2, 0, hdr(26, 2));
    setBits(2, 2, hdr(17));
    setBits(2, 3, hdr(24, 2));
}

// Record: byte 4 the warp-mode ComputedFlag, rec+8 input, rec+12 intensity
// node; generic items, axis scale, [eight bytes], intensity.
void NodeTranslator::translateWarp() {
    writer_.reserve(40);
    const uint32_t warpMode = unit_.formatVersion() >= kFirstWarpModeVersion ? word() & 3 : 0;
    setWarpByte2();
    setBits(3, 2, hdr(18, 2));
    setBits(3, 4, hdr(26, 2));
    setBits(3, 6, hdr(28));
    setBits(3, 7, hdr(17));
    writer_.u8(uint8_t(warpMode));
    writer_.zeros(3);
    writeInputNode();
    writeInputNode();
    writeGenericItemsAndAxisScale();
    if (hdr(28)) copyWords(2);
    setBits(3, 0, writeValue(hdr(29, 2), 1));
    if (warpMode == kComputedFlag_Computed) refuseComputed("its warp mode");
}

// t: bit 0 eight extra bytes, bits 1-2 intensity, 3-4 light angle, 5-6
// highlight, 7-8 shadow modes.
// Record: byte 4 the four modes, rec+8 input, rec+12 height node; generic
// items, axis scale, [eight bytes], intensity, light angle, highlight,
// shadow.
void NodeTranslator::translateEmboss() {
    writer_.reserve(76);
    const uint32_t t = word();
    setWarpByte2();
    setBits(3, 2, hdr(18, 2));
    setBits(3, 4, hdr(26, 2));
    setBits(3, 6, t & 1);
    setBits(3, 7, hdr(17));
    writer_.u8(uint8_t(((t >> 7) & 3) | ((t >> 5) & 3) << 2 | ((t >> 3) & 3) << 4 | ((t >> 1) & 3) << 6));
    writer_.zeros(3);
    writeInputNode();
    writeInputNode();
    writeGenericItemsAndAxisScale();
    if (t & 1) copyWords(2);
    writeValue((t >> 1) & 3, 1);
    writeValue((t >> 3) & 3, 1);
    writeColorValue((t >> 5) & 3);
    writeColorValue((t >> 7) & 3);
}

// t: bits 0-1 intensity mode, 2-3 angle mode.
// Record: rec+4 input, rec+8 slope node; generic items, axis scale,
// intensity, angle.
void NodeTranslator::translateSlopeBlur() {
    writer_.reserve(36);
    const uint32_t t = word();
    setBlurByte2();
    setBits(3, 0, hdr(16));
    setBits(3, 5, hdr(20, 2));
    setBits(3, 7, hdr(19));
    writeInputNode();
    writeInputNode();
    writeGenericItemsAndAxisScale();
    setBits(3, 3, writeValue(t & 3, 1));
    setBits(3, 1, writeValue((t >> 2) & 3, 1));
}

// Record: rec+4 input; generic items, axis scale, intensity.
void NodeTranslator::translateBlur() {
    writer_.reserve(28);
    setBlurByte2();
    setBits(3, 0, hdr(20, 2));
    setBits(3, 2, hdr(16));
    setBits(3, 6, hdr(18, 2));
    const uint32_t input = writeInputNode();
    if (kindPair(unit_.link.nodes[input].kind()) != FilterKind_VectorDrawing) ++unit_.metrics.blurNodeCount;
    writeGenericItemsAndAxisScale();
    setBits(3, 3, writeValue(hdr(28, 2), 1));
}

// t: bits 0-1 intensity mode, 2-3 angle mode.
// Record: rec+4 input; generic items, axis scale, intensity, angle.
void NodeTranslator::translateDirectionalBlur() {
    writer_.reserve(32);
    const uint32_t t = word();
    setBlurByte2();
    setBits(3, 0, hdr(16));
    setBits(3, 1, hdr(19));
    setBits(3, 6, hdr(20, 2));
    writeInputNode();
    writeGenericItemsAndAxisScale();
    setBits(3, 4, writeValue(t & 3, 1));
    setBits(3, 2, writeValue((t >> 2) & 3, 1));
}

// t: bit 0 eight extra bytes, bits 1-2 intensity, 3-4 angle, 5-6 warp
// mode (a ComputedFlag), 7-8 warp-value mode.
// Record: byte 4 warp mode and warp-value mode, rec+8 input, rec+12
// intensity node; generic items, axis scale, [eight bytes], the intensity
// (always stored), angle, warp value.
void NodeTranslator::translateDirectionalWarp() {
    writer_.reserve(44);
    const uint32_t t = word();
    const uint32_t intensityMode = (t >> 1) & 3;
    const uint32_t warpMode = (t >> 5) & 3;
    const uint32_t warpValueMode = (t >> 7) & 3;
    setWarpByte2();
    setBits(3, 3, hdr(19));
    setBits(3, 4, hdr(26, 2));
    setBits(3, 6, t & 1);
    setBits(3, 7, hdr(17));
    writer_.u8(uint8_t(warpMode | warpValueMode << 2));
    writer_.zeros(3);
    writeInputNode();
    writeInputNode();
    writeGenericItemsAndAxisScale();
    if (t & 1) copyWords(2);
    // The record always holds an inline intensity: mode 1 copies it, and
    // modes 0 and 3 (nothing in the definition) store the default.
    if (intensityMode == ValueMode_Computed) refuseComputed("its intensity");
    if (intensityMode == ValueMode_Inline) {
        copyWords(1);
    } else {
        writer_.f32(kDirectionalWarpIntensity);
    }
    setBits(3, 0, writeValue((t >> 3) & 3, 1));
    if (warpMode == kComputedFlag_Computed) refuseComputed("its warp mode");
    if (warpValueMode != 0) writeValue(warpValueMode, 1);
}

// Record: byte 4 the alpha ComputedFlag (hdr30-31), rec+8 input; generic
// items, axis scale, intensity.
void NodeTranslator::translateSharpen() {
    writer_.reserve(32);
    setWarpByte2();
    setBits(3, 3, hdr(18, 2));
    setBits(3, 5, hdr(26, 2));
    setBits(3, 7, hdr(17));
    writer_.u8(uint8_t(hdr(30, 2)));
    writer_.zeros(3);
    writeInputNode();
    writeGenericItemsAndAxisScale();
    setBits(3, 1, writeValue(hdr(28, 2), 1));
    if (hdr(30, 2) == kComputedFlag_Computed) refuseComputed("its alpha flag");
}

// Record: rec+4 input; generic items, hue, saturation, lightness.
void NodeTranslator::translateHsl() {
    writer_.reserve(28);
    setGradientMapByte2();
    setBits(3, 7, hdr(17));
    writeInputNode();
    writeGenericItems();
    setBits(3, 5, writeValue(hdr(24, 2), 1));
    setBits(3, 3, writeValue(hdr(26, 2), 1));
    setBits(3, 1, writeValue(hdr(28, 2), 1));
}

// Input low and input high are always stored, inline here: a definition
// without a value (mode 0, or colour bytes for a grey kind) stores the
// default, colour bytes of a colour kind are stored as their four floats.
void NodeTranslator::writeStoredLevel(uint32_t mode, float defaultValue) {
    const uint32_t components = colourKind() ? 4 : 1;
    if (mode == ValueMode_Computed) refuseComputed("a level");
    if (mode == ValueMode_Inline) {
        copyWords(components);
    } else if (mode == ValueMode_Bytes && colourKind()) {
        const uint32_t bytes = word();
        for (uint32_t c = 0; c < 4; ++c) writer_.f32(float((bytes >> (8 * c)) & 0xFF) / 255.0f);
    } else {
        for (uint32_t c = 0; c < components; ++c) writer_.f32(defaultValue);
    }
}

// t: bits 0-1 input low, 2-3 input high, 4-5 input mid, 6-7 output low,
// 8-9 output high modes; bit 10 no clamp.
// Record: rec+4 input; generic items, input low, input high (both always
// stored), input mid, output low, output high.
void NodeTranslator::translateLevels() {
    writer_.reserve(96);
    const uint32_t t = word();
    setBits(2, 1, hdr(17));
    setBits(2, 2, hdr(20, 2));
    setBits(2, 4, hdr(16));
    setBits(3, 0, (t >> 10) & 1 ? 0 : 1);
    writeInputNode();
    writeGenericItems();
    writeStoredLevel(t & 3, 0.0f);
    writeStoredLevel((t >> 2) & 3, 1.0f);
    setBits(3, 5, writeColorValue((t >> 4) & 3));
    setBits(3, 3, writeColorValue((t >> 6) & 3));
    setBits(3, 1, writeColorValue((t >> 8) & 3));
}

// u: bits 0-1 intensity mode, 2-3 flip mode, 4-5 height-to-alpha mode.
// Record: byte 4 the height-to-alpha ComputedFlag, rec+8 input; generic
// items, axis scale, intensity.
void NodeTranslator::translateNormalMap() {
    writer_.reserve(36);
    const uint32_t u = word();
    const uint32_t flipMode = (u >> 2) & 3;
    const uint32_t heightToAlpha = unit_.formatVersion() >= kFirstHeightToAlphaVersion ? (u >> 4) & 3 : 1;
    setWarpByte2();
    // Flip codes: 1 set to 0, 2 set to 1, 3 computed; a flip mode of 3 has
    // no code and leaves the flip unset (code 0).
    setBits(3, 0, (flipMode + 1) & 3);
    setBits(3, 4, hdr(26, 2));
    setBits(3, 6, hdr(17));
    setBits(3, 7, hdr(19));
    writer_.u8(uint8_t(heightToAlpha));
    writer_.zeros(3);
    writeInputNode();
    writeGenericItemsAndAxisScale();
    setBits(3, 2, writeValue(u & 3, 1));
    if (flipMode == 2) refuseComputed("its flip");
    if (heightToAlpha == kComputedFlag_Computed) refuseComputed("its height-to-alpha flag");
}

// Record: rec+4 and rec+8 the two inputs; generic items, lookup position.
void NodeTranslator::translateAxisLookup() {
    writer_.reserve(24);
    setGradientMapByte2();
    setBits(3, 3, hdr(27));
    setBits(3, 6, hdr(24));
    setBits(3, 7, hdr(17));
    writeInputNode();
    writeInputNode();
    writeGenericItems();
    setBits(3, 4, writeValue(hdr(25, 2), 1));
}

// t: bit 0 second input, bit 1 distance flag, bits 2-3 the distance's
// value mode, bits 4-6 the distance-mode code (7 computed).
// Record: byte 4 the code, rec+8 input, [rec+12 second input]; generic
// items, axis scale, distance.
void NodeTranslator::translateDistance() {
    writer_.reserve(40);
    const uint32_t t = word();
    setWarpByte2();
    setBits(3, 2, t & 1);
    setBits(3, 3, (t >> 1) & 1);
    setBits(3, 4, hdr(26, 2));
    setBits(3, 7, hdr(17));
    writer_.u8(uint8_t((t >> 4) & 7));
    writer_.zeros(3);
    writeInputNode();
    if (t & 1) writeInputNode();
    writeGenericItemsAndAxisScale();
    setBits(3, 0, writeValue((t >> 2) & 3, 1));
    if (((t >> 4) & 7) == DistanceRecord::kComputedMode) refuseComputed("its distance mode");
}

// Record: rec+4 input, rec+8 the total point count, rec+12 the curve data,
// which stays in the assembly: per curve a u32 point count and that many
// 24-byte points. Then generic items.
void NodeTranslator::translateCurve() {
    writer_.reserve(28);
    setGradientMapByte2();
    setBits(3, 5, hdr(25));
    setBits(3, 6, hdr(24));
    setBits(3, 7, hdr(17));
    writeInputNode();
    const uint32_t points = word();
    writer_.u32(points);
    const uint32_t reference = word();
    const uint32_t curves = curveCountOfKind(nodeWord_);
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
    writer_.blockOffset(block);
    writeGenericItems();
}

} // namespace korvalith::linker
