// Decoders of kinds 14 to 45: warps, emboss, blurs, sharpen, colour
// adjustments, bitmaps, text, normal maps, lookups, pixel programs,
// distance and curves.
#include "engine/core/node_params.h"

#include "engine/core/param_reader.h"

#include <algorithm>

namespace korvalith::engine {

using namespace korvalith::binary;

namespace {

// Fallback for the text colour of colour kinds; grey text gets the same white through
// readGreyOpaque.
constexpr float kWhite[4] = {1.0f, 1.0f, 1.0f, 1.0f};
constexpr float kWhiteNoAlpha[4] = {1.0f, 1.0f, 1.0f, 0.0f};

// The eight reserved bytes of warp, emboss and directional warp records.
uint32_t skipReservedBytes(ParamCursor& cursor, uint32_t present) {
    // The cursor must step over these bytes, or the intensity that follows them would be read from
    // the wrong place. Their content is dropped, and the flag is returned for extraPresent.
    if (present != 0) cursor.skip(kReservedParamBytes);
    return present;
}

// A parameter that is always stored: inline, or a function when computed.
float readStoredScalar(ParamCursor& cursor, uint32_t computed) {
    // The record has just a flag for such a parameter, which picks one of two stored modes, so the
    // record cannot leave the value out.
    return readScalarParam(cursor, computed ? ValueMode_Computed : ValueMode_Inline, 0.0f);
}

// A level of the Levels node: four f32 for the colour kind, one repeated
// for the grey kind.
void readLevel(ParamCursor& cursor, uint32_t kind, uint32_t mode, float fallback, float* out) {
    // readVectorParam takes a fallback per component, so the single value is spread over four.
    const float defaults[4] = {fallback, fallback, fallback, fallback};
    if (isColorKind(kind)) {
        readVectorParam(cursor, mode, 4, defaults, out);
    } else {
        readScalarToColor(cursor, mode, fallback, out);
    }
}

// Grey text colours and backgrounds fill R, G, B and leave alpha opaque.
void readGreyOpaque(ParamCursor& cursor, uint32_t mode, float fallback, float* out) {
    // The scalar is read once and written three times, so the cursor moves by one parameter. A
    // stored 0.5 gives (0.5, 0.5, 0.5, 1).
    std::fill_n(out, 3, readScalarParam(cursor, mode, fallback));
    out[3] = 1.0f;
}

// Code points before the terminating zero of a text an input stored.
uint32_t zeroTerminatedLength(const uint32_t* text) {
    // The zero is the sole end mark, so a text that is not null must have one. The list 72, 105, 0
    // gives 2; a null text gives 0.
    uint32_t length = 0;
    if (text != nullptr) {
        while (text[length] != 0) ++length;
    }
    return length;
}

} // namespace

// Both node indices come from the record head. The stream then holds the size, axis scale,
// reserved bytes, intensity and warp mode. The other decoders here that read an axis scale also
// read it directly after the size.
bool decodeWarpParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<WarpRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        WarpParams& p = params.warp;
        p.tiling = WarpRecord::tiling.get(record);
        p.inputNode0 = cursor.nodeIndex(record.inputNode);
        p.inputNode1 = cursor.nodeIndex(record.intensityNode);
        decodeNodeSize(cursor, WarpRecord::sizeComputed.get(record), params);
        readAxisScale(cursor, WarpRecord::axisScaleMode.get(record), p.axisScale);
        p.extraPresent = skipReservedBytes(cursor, WarpRecord::reservedPresent.get(record));
        // The fallback belongs to the kind: 1 here, 5 for emboss, 10 for blur and directional
        // blur. Copying this line to another decoder needs a look at that value.
        p.intensity = readScalarParam(cursor, WarpRecord::intensityMode.get(record), 1.0f);
        p.warpMode = readComputedFlag(cursor, WarpRecord::warpModeFlag.get(record));
    });
}

// Laid out like the warp up to the intensity; then come the light angle, the highlight and the
// shadow colour. The highlight must be read before the shadow, though both modes are fetched
// beforehand.
bool decodeEmbossParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<EmbossRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        EmbossParams& p = params.emboss;
        p.tiling = EmbossRecord::tiling.get(record);
        p.inputNode0 = cursor.nodeIndex(record.inputNode);
        p.inputNode1 = cursor.nodeIndex(record.heightNode);
        decodeNodeSize(cursor, EmbossRecord::sizeComputed.get(record), params);
        readAxisScale(cursor, EmbossRecord::axisScaleMode.get(record), p.axisScale);
        p.extraPresent = skipReservedBytes(cursor, EmbossRecord::reservedPresent.get(record));
        p.intensity = readScalarParam(cursor, EmbossRecord::intensityMode.get(record), 5.0f);
        p.lightAngle = readScalarParam(cursor, EmbossRecord::lightAngleMode.get(record), 0.0f);
        const uint32_t highlightMode = EmbossRecord::highlightColorMode.get(record);
        const uint32_t shadowMode = EmbossRecord::shadowColorMode.get(record);
        if (isColorKind(params.kind)) {
            readColorParam(cursor, highlightMode, kWhiteNoAlpha, p.highlightColor);
            // Set after the read because the colour may bring its own alpha: (1, 0.5, 0.25, 1)
            // ends as (1, 0.5, 0.25, 0). The shadow colour keeps the alpha it was read with.
            p.highlightColor[3] = 0.0f;
            readColorParam(cursor, shadowMode, kZeroVector, p.shadowColor);
        } else {
            readScalarToColor(cursor, highlightMode, 1.0f, p.highlightColor);
            readScalarToColor(cursor, shadowMode, 0.0f, p.shadowColor);
        }
    });
}

// There are no reserved bytes here, unlike in warp and emboss, so the intensity follows the axis
// scale directly.
bool decodeSlopeBlurParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<SlopeBlurRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        SlopeBlurParams& p = params.slopeBlur;
        p.tiling = SlopeBlurRecord::tiling.get(record);
        p.inputNode0 = cursor.nodeIndex(record.inputNode);
        p.inputNode1 = cursor.nodeIndex(record.slopeNode);
        decodeNodeSize(cursor, SlopeBlurRecord::sizeComputed.get(record), params);
        readAxisScale(cursor, SlopeBlurRecord::axisScaleMode.get(record), p.axisScale);
        p.intensity = readScalarParam(cursor, SlopeBlurRecord::intensityMode.get(record), 1.0f);
        // The angle is in turns, so 0.25 is a quarter turn, and it falls back to 0.
        p.angle = readScalarParam(cursor, SlopeBlurRecord::angleMode.get(record), 0.0f);
    });
}

bool decodeBlurParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<BlurRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        BlurParams& p = params.blur;
        p.tiling = BlurRecord::tiling.get(record);
        p.inputNode0 = cursor.nodeIndex(record.inputNode);
        decodeNodeSize(cursor, BlurRecord::sizeComputed.get(record), params);
        readAxisScale(cursor, BlurRecord::axisScaleMode.get(record), p.axisScale);
        // The last item of this kind, which has one input node and no angle.
        p.intensity = readScalarParam(cursor, BlurRecord::intensityMode.get(record), 10.0f);
    });
}

bool decodeDirectionalBlurParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<DirectionalBlurRecord>(
        state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
            DirectionalBlurParams& p = params.directionalBlur;
            p.tiling = DirectionalBlurRecord::tiling.get(record);
            p.inputNode0 = cursor.nodeIndex(record.inputNode);
            decodeNodeSize(cursor, DirectionalBlurRecord::sizeComputed.get(record), params);
            readAxisScale(cursor, DirectionalBlurRecord::axisScaleMode.get(record), p.axisScale);
            p.intensity = readScalarParam(cursor, DirectionalBlurRecord::intensityMode.get(record), 10.0f);
            // Follows the intensity in the stream, as in the slope blur, and is in turns as well.
            p.angle = readScalarParam(cursor, DirectionalBlurRecord::angleMode.get(record), 0.0f);
        });
}

bool decodeDirectionalWarpParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<DirectionalWarpRecord>(
        state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
            DirectionalWarpParams& p = params.directionalWarp;
            p.tiling = DirectionalWarpRecord::tiling.get(record);
            p.inputNode0 = cursor.nodeIndex(record.inputNode);
            p.inputNode1 = cursor.nodeIndex(record.intensityNode);
            decodeNodeSize(cursor, DirectionalWarpRecord::sizeComputed.get(record), params);
            readAxisScale(cursor, DirectionalWarpRecord::axisScaleMode.get(record), p.axisScale);
            p.extraPresent = skipReservedBytes(cursor, DirectionalWarpRecord::reservedPresent.get(record));
            // The intensity is always stored here, with a flag for inline or computed, whereas the
            // warp node gives this parameter a full mode and a fallback of 1.
            p.intensity = readStoredScalar(cursor, DirectionalWarpRecord::intensityComputed.get(record));
            p.angle = readScalarParam(cursor, DirectionalWarpRecord::angleMode.get(record), 0.0f);
            p.warpMode = readComputedFlag(cursor, DirectionalWarpRecord::warpModeFlag.get(record));
            // Read whatever warpMode turned out to be, since this parameter has a mode field of
            // its own.
            p.warpValue = readScalarParam(cursor, DirectionalWarpRecord::warpValueMode.get(record), 0.0f);
        });
}

bool decodeSharpenParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<SharpenRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        SharpenParams& p = params.sharpen;
        p.tiling = SharpenRecord::tiling.get(record);
        p.inputNode0 = cursor.nodeIndex(record.inputNode);
        decodeNodeSize(cursor, SharpenRecord::sizeComputed.get(record), params);
        readAxisScale(cursor, SharpenRecord::axisScaleMode.get(record), p.axisScale);
        p.intensity = readScalarParam(cursor, SharpenRecord::intensityMode.get(record), 1.0f);
        // Goes through readComputedFlag because a function may supply the flag, and is read last
        // to keep the stream order.
        p.alphaFlag = readComputedFlag(cursor, SharpenRecord::alphaFlagBits.get(record));
    });
}

// This kind reads no tiling or axis scale. A parameter left out gets 0.5, which means no change,
// so a record with none of the three leaves the colours as they are.
bool decodeHslParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<HslRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        HslParams& p = params.hsl;
        p.inputNode0 = cursor.nodeIndex(record.inputNode);
        decodeNodeSize(cursor, HslRecord::sizeComputed.get(record), params);
        p.hue = readScalarParam(cursor, HslRecord::hueMode.get(record), 0.5f);
        p.saturation = readScalarParam(cursor, HslRecord::saturationMode.get(record), 0.5f);
        p.lightness = readScalarParam(cursor, HslRecord::lightnessMode.get(record), 0.5f);
    });
}

bool decodeLevelsParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<LevelsRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        LevelsParams& p = params.levels;
        const uint32_t kind = params.kind;
        p.inputNode0 = cursor.nodeIndex(record.inputNode);
        p.clamp = LevelsRecord::clamp.get(record);
        decodeNodeSize(cursor, LevelsRecord::sizeComputed.get(record), params);
        // Turns the flag of the two input bounds into a value mode, so that readLevel can serve
        // all five levels. The other three have a full mode field and may be left out.
        const auto storedMode = [](uint32_t computed) { return computed ? ValueMode_Computed : ValueMode_Inline; };
        // The five levels are read in stream order. Each may take four values for a colour kind
        // and one for grey, so swapping two of these lines would misread the levels.
        readLevel(cursor, kind, storedMode(LevelsRecord::inputLowComputed.get(record)), 0.0f, p.inputLow);
        readLevel(cursor, kind, storedMode(LevelsRecord::inputHighComputed.get(record)), 1.0f, p.inputHigh);
        readLevel(cursor, kind, LevelsRecord::inputMidMode.get(record), 0.5f, p.inputMid);
        readLevel(cursor, kind, LevelsRecord::outputLowMode.get(record), 0.0f, p.outputLow);
        readLevel(cursor, kind, LevelsRecord::outputHighMode.get(record), 1.0f, p.outputHigh);
    });
}

// record.source has two meanings: with hostImage it names the value slot of an input, otherwise a
// piece of the binary. kNoPiece leaves pieceData null and pieceSize 0.
bool decodeBitmapParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<BitmapRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        BitmapParams& p = params.bitmap;
        p.bitmapFormat = BitmapRecord::bitmapFormat.get(record);
        p.bitmapLayout = BitmapRecord::bitmapLayout.get(record);
        p.hostImage = BitmapRecord::hostImage.get(record);
        if (p.hostImage) {
            p.imageSlot = cursor.valueSlot(record.source);
            // Accepts an image pointer alone, where blend crop data may also be a string pointer.
            p.imageValue = cursor.hostPointer(record.source, slotKindMask(SlotKind_ImagePointer));
            // The rectangle is in the stream for host images alone and ahead of the size; without
            // this read decodeNodeSize would start at these floats.
            for (float& bound : p.imageRect) bound = cursor.f32();
        } else if (record.source != kNoPiece) {
            const std::span<const uint8_t> piece = state.view.piece(record.source);
            if (record.source >= state.view.pieceCount) cursor.fail();
            p.pieceData = piece.data();
            p.pieceSize = piece.size();
        }
        decodeNodeSize(cursor, BitmapRecord::sizeComputed.get(record), params);
    });
}

// Text and font are found through fields of the record head, so they can be handled before the
// size. From the size on, the cursor reads background, text colour, transform, position, text size
// and alignment in turn.
bool decodeTextParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<TextRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        TextParams& p = params.text;
        const bool color = isColorKind(params.kind);
        p.tiling = TextRecord::tiling.get(record);

        if (TextRecord::textFromInput.get(record)) {
            // The text stays in the host's memory and is not copied; its length is counted here
            // because the slot gives just the pointer.
            p.text = reinterpret_cast<const uint32_t*>(cursor.hostPointer(record.text, slotKindMask(SlotKind_StringPointer)));
            p.textLength = zeroTerminatedLength(p.text);
        } else if (record.text != 0) {
            const ByteReader bytes = state.view.bytes();
            // A header that cannot be read counts as zero code points, so the extent below is
            // worked out from a defined value.
            const uint32_t count = bytes.read<TextCodePoints>(record.text).value_or(TextCodePoints{}).count;
            // Widened to 64 bits because 0x40000000 code points times 4 would wrap to 0 in 32
            // bits, and the extent would look empty.
            const uint8_t* points =
                cursor.binaryBytes(uint64_t(record.text) + sizeof(TextCodePoints), 4 * uint64_t(count));
            // The code points are used in place as u32, so the offset must be a multiple of 4:
            // 0x104 passes, 0x102 makes the record malformed.
            if (record.text % alignof(uint32_t) != 0) cursor.fail();
            p.text = reinterpret_cast<const uint32_t*>(points);
            p.textLength = count;
        }
        // Set from the record first; a font from an input replaces it below, a font in the binary
        // keeps it.
        p.fontFace = record.fontFace;
        if (TextRecord::fontFromInput.get(record)) {
            // The input's two slots arrive as one 64-bit value, with the key in the low half and
            // the face in the high half: 0x0000000200000007 is key 7, face 2. fontData stays null
            // in this case.
            const uint64_t font = cursor.slotPair(record.font);
            p.fontKey = static_cast<uint32_t>(font);
            p.fontFace = static_cast<uint32_t>(font >> 32);
        } else if (record.font != 0) {
            const auto block = state.view.bytes().read<FontBlock>(record.font);
            // fail() marks the record but does not leave the lambda, so an empty block stands in
            // and the lines after it still work on defined values.
            if (!block) cursor.fail();
            const FontBlock font = block.value_or(FontBlock{});
            p.fontData = cursor.binaryBytes(uint64_t(record.font) + sizeof(FontBlock), font.byteCount);
            p.fontLength = font.byteCount;
            p.fontKey = font.fontId;
        }

        decodeNodeSize(cursor, TextRecord::sizeComputed.get(record), params);
        const uint32_t backgroundMode = TextRecord::backgroundMode.get(record);
        if (backgroundMode == ValueMode_Bytes) {
            p.backgroundNode = cursor.nodeIndex(cursor.u32());
            // The flag is needed beside the index because 0 is a node index too. The background
            // colour stays zero in this case.
            p.textFlags |= TextFlag_BackgroundNode;
        } else if (color) {
            readVectorParam(cursor, backgroundMode, 4, kOpaqueBlack, p.background);
        } else {
            // Alpha becomes 1 here, which matches the opaque black fallback of the colour kinds.
            readGreyOpaque(cursor, backgroundMode, 0.0f, p.background);
        }
        if (color) {
            readColorParam(cursor, TextRecord::textColorMode.get(record), kWhite, p.textColor);
        } else {
            readGreyOpaque(cursor, TextRecord::textColorMode.get(record), 1.0f, p.textColor);
        }
        readVectorParam(cursor, TextRecord::transformMode.get(record), 4, kIdentityMatrix, p.textTransform);
        readVectorParam(cursor, TextRecord::positionMode.get(record), 2, kZeroVector, p.textPosition);
        p.textSize = readScalarParam(cursor, TextRecord::sizeMode.get(record), 0.25f);
        uint32_t alignment = TextRecord::alignment.get(record);
        if (alignment == TextRecord::kComputedAlignment) {
            // The function is the last item of the stream, so it runs after the other parameters
            // are read. Its result is rounded and held to at most 2; a missing result gives 0.
            const float* results = cursor.runFunction();
            alignment = results != nullptr ? roundClamped(results[0], 2) : 0;
        }
        // Added with OR so that the background bit set earlier survives: alignment 2 with a
        // background node gives 0x08 + 0x02 = 0x0A.
        p.textFlags |= static_cast<uint8_t>(alignment << TextFlag_AlignmentShift);
    });
}

bool decodeNormalMapParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<NormalMapRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        NormalMapParams& p = params.normalMap;
        p.tiling = NormalMapRecord::tiling.get(record);
        p.inputNode0 = cursor.nodeIndex(record.inputNode);
        decodeNodeSize(cursor, NormalMapRecord::sizeComputed.get(record), params);
        readAxisScale(cursor, NormalMapRecord::axisScaleMode.get(record), p.axisScale);
        p.intensity = readScalarParam(cursor, NormalMapRecord::intensityMode.get(record), 1.0f);
        const uint32_t flipCode = NormalMapRecord::flipYCode.get(record);
        // Code 0 says nothing about the flip. Of the fixed codes, 2 flips, and another non-zero
        // one sets flipYSet with flipY at 0, an explicit no.
        p.flipYSet = flipCode != 0;
        if (flipCode == NormalMapRecord::kComputedFlipY) {
            // Reuses the shared flag reader with its computed code. This must come before
            // heightToAlpha, which is next in the stream.
            p.flipY = readComputedFlag(cursor, kComputedFlag_Computed);
        } else {
            p.flipY = flipCode == 2;
        }
        p.heightToAlpha = readComputedFlag(cursor, NormalMapRecord::heightToAlphaFlag.get(record));
    });
}

bool decodeAxisLookupParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<AxisLookupRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        AxisLookupParams& p = params.axisLookup;
        p.inputNode0 = cursor.nodeIndex(record.firstInputNode);
        p.inputNode1 = cursor.nodeIndex(record.secondInputNode);
        // The flag is put back at its bit position in the record, so it reads 0 or 0x40; compare
        // it with 0, not with 1.
        p.lookupFlag = AxisLookupRecord::lookupFlag.get(record) << AxisLookupRecord::lookupFlag.shift;
        p.lookupAxis = AxisLookupRecord::lookupAxis.get(record);
        decodeNodeSize(cursor, AxisLookupRecord::sizeComputed.get(record), params);
        p.lookupPosition = readScalarParam(cursor, AxisLookupRecord::lookupPositionMode.get(record), 0.0f);
    });
}

// The stream holds the size, the program offset, the value outputs with their count when present,
// and last the seed function.
bool decodePixelProgramParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<PixelProgramRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        PixelProgramParams& p = params.pixelProgram;
        p.outputForm = PixelProgramRecord::outputForm.get(record);
        decodeNodeSize(cursor, PixelProgramRecord::sizeComputed.get(record), params);
        p.program = cursor.u32();
        if (PixelProgramRecord::valueOutputsPresent.get(record)) {
            const uint32_t count = cursor.u32();
            p.valueOutputCount = static_cast<uint16_t>(count);
            p.valueOutputs = cursor.take(4 * uint64_t(count));
        }
        // The returned slots are ignored: the function runs for its effect on state.call.seed,
        // which is copied next. If no function ran, the seed is the 0 set by decodeNodeParams.
        if (PixelProgramRecord::seedComputed.get(record)) cursor.runFunction();
        p.seed = state.call.seed;
    });
}

bool decodeDistanceParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<DistanceRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        DistanceParams& p = params.distance;
        p.tiling = DistanceRecord::tiling.get(record);
        p.inputNode0 = cursor.nodeIndex(record.inputNode);
        // This flag and the next keep their bit positions in the record, so they read 0 or 4 and 0
        // or 8.
        p.hasSecondInput = DistanceRecord::secondInput.get(record) << DistanceRecord::secondInput.shift;
        p.distanceFlag = DistanceRecord::distanceFlag.get(record) << DistanceRecord::distanceFlag.shift;
        // The second index is a stream item ahead of the size, not a field of the head as in the
        // warps. Reading it when absent would shift the items after it.
        if (p.hasSecondInput) p.inputNode1 = cursor.nodeIndex(cursor.u32());
        decodeNodeSize(cursor, DistanceRecord::sizeComputed.get(record), params);
        readAxisScale(cursor, DistanceRecord::axisScaleMode.get(record), p.axisScale);
        p.distance = readScalarParam(cursor, DistanceRecord::distanceValueMode.get(record), 10.0f);
        const uint32_t code = DistanceRecord::modeCode.get(record);
        int64_t mode = code & 3;
        if (code == DistanceRecord::kComputedMode) {
            // Truncation toward zero; a negative result counts as above 2.
            const float* results = cursor.runFunction();
            const float rounded = results != nullptr ? results[0] + 0.5f : 0.0f;
            // Casting a float outside the target's range is undefined, so the range is tested
            // first; NaN fails the test and gives 2. A result of 1.4 becomes 1.9, then 1; -0.7
            // becomes -0.2, then 0; -1.6 becomes -1.1, then 2.
            mode = rounded > -1.0f && rounded < 3.0f ? static_cast<int64_t>(rounded) : 2;
        }
        // Two masked bits can hold 3, which is folded into 2, so distanceMode is 0 to 2.
        p.distanceMode = mode < 0 || mode > 2 ? 2 : static_cast<uint32_t>(mode);
    });
}

bool decodeCurveParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<CurveRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        CurveParams& p = params.curve;
        p.inputNode0 = cursor.nodeIndex(record.inputNode);
        p.curveParam = record.curveParam;
        // One curve for grey, five for colour. It bounds the loop below and must not exceed the
        // five entries of pointCounts and curvePoints.
        p.curveCount = curveCountOfKind(params.kind);
        p.curveFlag = CurveRecord::curveFlag.get(record);
        p.tableOutput = CurveRecord::tableOutput.get(record);
        // The points are used in place as floats. Checking the start is enough, because a curve
        // takes 4 bytes plus whole points of six floats, which keeps the next one aligned.
        if (record.curveData % alignof(float) != 0) cursor.fail();
        uint64_t offset = record.curveData;
        const ByteReader bytes = state.view.bytes();
        // The curves lie back to back, each a u32 count followed by its points, so one is found
        // through the counts before it. The loop stops at the first failure, and the remaining
        // entries keep count 0 and a null pointer.
        for (uint32_t curve = 0; curve < p.curveCount && !cursor.failed(); ++curve) {
            const auto count = bytes.u32(offset);
            if (!count) {
                cursor.fail();
                break;
            }
            const uint64_t pointBytes = uint64_t(*count) * sizeof(CurvePoint);
            p.pointCounts[curve] = *count;
            p.curvePoints[curve] = reinterpret_cast<const float*>(cursor.binaryBytes(offset + 4, pointBytes));
            // With two points of 24 bytes each, the next count lies 4 + 48 = 52 bytes further on.
            offset += 4 + pointBytes;
        }
        // The curves are reached by offset and not through the stream, so the size is the first
        // item the cursor reads in order.
        decodeNodeSize(cursor, CurveRecord::sizeComputed.get(record), params);
    });
}

} // namespace korvalith::engine
