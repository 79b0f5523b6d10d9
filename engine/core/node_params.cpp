// Node decoding: dispatch through the kind table, the common header, and the decoders of
// kinds 0 to 13 (gradient map, blend, transform, grayscale, channel shuffle,
// pattern, vector drawing, uniform colour).
#include "engine/core/node_params.h"

#include "engine/core/node_kinds.h"
#include "engine/core/param_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvalith::engine {

using namespace korvalith::binary;

namespace {

// Fallback weights of the grayscale node: R, G and B count a third each, so they sum to 1, and
// alpha counts nothing.
constexpr float kThirdWeights[4] = {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f, 0.0f};
constexpr float kUnitRanges[4] = {0.0f, 1.0f, 0.0f, 1.0f};

// 2^e exactly, for the signed exponents of the compact transform encodings.
float powerOfTwo(int32_t exponent) { return std::ldexp(1.0f, exponent); }

// A pair (min, max) whose min is not below its max reads (0, 1).
void normalizeRange(float* range) {
    // The four floats hold two pairs, at indices 0-1 and 2-3, and each is judged alone: (0.2, 0.8,
    // 0.5, 0.5) becomes (0.2, 0.8, 0, 1).
    for (int pair = 0; pair < 2; ++pair) {
        float* bounds = range + 2 * pair;
        // Written as a negated less-than so that a NaN bound, for which the comparison is false,
        // is replaced too, along with equal and reversed bounds.
        if (!(bounds[0] < bounds[1])) {
            bounds[0] = 0.0f;
            bounds[1] = 1.0f;
        }
    }
}

// The background of pattern and vector-drawing nodes: an input node when
// its mode is 3, else four f32 (colour kind) or a scalar (grey kind).
void readBackground(ParamCursor& cursor, uint32_t kind, uint32_t mode, float* background, uint64_t& node) {
    // The node index is the next word of the stream, and background keeps its zeros. The callers
    // record the mode themselves, because a node value of 0 could mean node 0 as well as no node.
    if (mode == ValueMode_Bytes) {
        node = cursor.nodeIndex(cursor.u32());
    } else if (isColorKind(kind)) {
        readVectorParam(cursor, mode, 4, kZeroVector, background);
    } else {
        readScalarToColor(cursor, mode, 0.0f, background);
    }
}

} // namespace

void decodeNodeHeader(const NodeRecordHeader& header, NodeParams& params) {
    params.kind = header.kindByte & kNodeKindMask;
    params.sizeLog2 = header.sizeLog2;
    // Bits 8-10 are cleared before the new mode goes in, and the other flags stay: 0x1702 with
    // mode 3 becomes 0x1002, then 0x1302.
    params.formatFlags = static_cast<uint16_t>((params.formatFlags & ~FormatFlag_ChannelModeMask) |
                                               (ChannelModeBits::get(header) << FormatFlag_ChannelModeShift));
}

// Looks up the row of the node's kind and lets its decoder fill params in place. An index past the
// node table or a decoder that returns false gives Malformed; a kind without a row gives
// NoDecoder.
DecodeResult decodeNodeParams(NativeStateBlock& state, uint64_t node, NodeParams& params) {
    // Every byte, not just the union's first member: a kind reads 0 from
    // whatever it does not write.
    std::memset(&params, 0, sizeof(params));
    // Reset per node so that a seed left by an earlier decode cannot carry over. Decoders that
    // need it copy it from the state once their functions have run.
    state.call.seed = 0;
    if (node >= state.view.nodeCount) return DecodeResult::Malformed;
    // The index had to be checked before this read. The mask is the one decodeNodeHeader uses, so
    // the row found here and the stored params.kind agree.
    const NodeKindRow* row = nodeKindRow(state.view.nodeRecordHeader(node).kindByte & kNodeKindMask);
    if (row == nullptr) return DecodeResult::NoDecoder;
    return row->decode(state, state.view.nodeRecordOffset(node), params) ? DecodeResult::Decoded
                                                                          : DecodeResult::Malformed;
}

// Follows the steps of decodePatternQuadParams, but tests the named block or function instead of
// copying or calling it. A change to the sources or the entry layout must be made in both.
bool patternQuadParamsReadable(const NativeStateBlock& state, uint64_t entryOffset) {
    const ByteReader bytes = state.view.bytes();
    const auto head = bytes.u8(entryOffset);
    const auto operand = bytes.u32(entryOffset + kPatternQuadOperandOffset);
    if (!head || !operand) return false;
    // Bits 2-3 of the head byte select the source: 0x04 gives 1, a constant block, and 0x08 gives
    // 2, a function. The default needs no operand, though the word must still be readable.
    switch ((*head >> 2) & 3) {
    case kPatternQuadSource_Constant: return bytes.bytes(*operand, kPatternQuadBytes).has_value();
    case kPatternQuadSource_Computed: return hasNativeFunction(state, *operand);
    default: return true;
    }
}

// The output goes to the state's own result slots, not to a buffer of the caller, so a second call
// overwrites the values of the first.
bool decodePatternQuadParams(NativeStateBlock& state, uint64_t entryOffset) {
    static constexpr float kDefaults[native::kResultSlots] = {1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0};
    const ByteReader bytes = state.view.bytes();
    const auto head = bytes.u8(entryOffset);
    const auto operand = bytes.u32(entryOffset + kPatternQuadOperandOffset);
    if (!head || !operand) return false;
    float* results = state.call.results;
    switch ((*head >> 2) & 3) {
    case kPatternQuadSource_Constant: {
        const auto block = bytes.bytes(*operand, kPatternQuadBytes);
        if (!block) return false;
        std::memcpy(results, block->data(), kPatternQuadBytes);
        return true;
    }
    case kPatternQuadSource_Computed:
        // Passes the absolute address of the entry, base plus offset, and has the function write
        // to the same slots the other two sources fill.
        return evalPlacementFunction(state, *operand, state.view.base + entryOffset, results);
    default:
        std::copy_n(kDefaults, native::kResultSlots, results);
        return true;
    }
}

// Past the fixed record the stream holds the smoothness (smooth mode only), the offset of the keys
// and then the size. The keys are not copied: gradientKeys points at them, so the binary must
// outlive params.
bool decodeGradientMapParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<GradientMapRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        GradientMapParams& p = params.gradientMap;
        p.inputNode0 = cursor.nodeIndex(record.inputNode);
        p.gradientMode = GradientMapRecord::gradientMode.get(record);
        p.floatKeys = GradientMapRecord::floatKeys.get(record);
        p.keyCount = record.keyCount;
        p.gradientFlag = GradientMapRecord::gradientFlag.get(record);
        // Present in the stream for this mode alone. Reading it in another mode would swallow the
        // offset of the keys.
        if (p.gradientMode == GradientMapRecord::kSmoothGradientMode) p.smoothness = cursor.f32();
        const uint32_t keysOffset = cursor.u32();
        // The size of one key depends on whether the kind is a colour kind, so params.kind must be
        // set by now. The product is taken in 64 bits so that a large key count cannot wrap to a
        // small extent.
        const uint64_t keyBytes =
            uint64_t(p.keyCount) * gradientKeySize(p.floatKeys != 0, isColorKind(params.kind), p.gradientMode);
        p.gradientKeys = cursor.binaryBytes(keysOffset, keyBytes);
        decodeNodeSize(cursor, GradientMapRecord::sizeComputed.get(record), params);
    });
}

// The stream order is size, mask node, opacity, crop. An optional item moves the cursor only when
// the record says it is there, so these reads cannot be reordered.
bool decodeBlendParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<BlendRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        BlendParams& p = params.blend;
        const uint32_t cropMode = BlendRecord::cropMode.get(record);
        const bool mask = BlendRecord::maskPresent.get(record) != 0;
        // Packs the record's fields into the BlendNodeFlag layout: bit 0 set, a mask and alpha
        // mode 2 give 0x01 + 0x10 + 0x40 = 0x51. The crop bits are added below.
        p.blendFlags = static_cast<uint8_t>(BlendRecord::flagBit0.get(record) | BlendRecord::flagBit1.get(record) << 1 |
                                            (mask ? BlendNodeFlag_Mask : 0) |
                                            BlendRecord::alphaMode.get(record) << BlendNodeFlag_AlphaShift);
        p.blendMode = BlendRecord::blendMode.get(record);
        p.inputNode0 = cursor.nodeIndex(record.backgroundNode);
        p.inputNode1 = cursor.nodeIndex(record.foregroundNode);
        decodeNodeSize(cursor, BlendRecord::sizeComputed.get(record), params);
        if (mask) p.maskNode = cursor.nodeIndex(cursor.u32());
        p.opacity = readScalarParam(cursor, BlendRecord::opacityMode.get(record), 1.0f);
        switch (cropMode) {
        case BlendCrop_Rect:
            // Four u16 bounds widen into cropRect; in units of 1/32768, a bound of 16384 is half
            // the output size.
            for (uint32_t& bound : p.cropRect) bound = cursor.u16();
            p.blendFlags |= 1 << BlendNodeFlag_CropShift;
            break;
        case BlendCrop_Data:
            // The crop data's extent is its reader's business; it starts inside the binary.
            p.cropData = cursor.binaryBytes(cursor.u32(), 0);
            p.blendFlags |= 2 << BlendNodeFlag_CropShift;
            break;
        case BlendCrop_Slot:
            // Here the crop data comes from a value slot instead of the binary, and either pointer
            // kind is accepted. Both sources set the crop bits to 2, so the flags do not tell them
            // apart.
            p.cropData = reinterpret_cast<const void*>(cursor.hostPointer(cursor.u32(), slotKindMask(SlotKind_ImagePointer) | slotKindMask(SlotKind_StringPointer)));
            p.blendFlags |= 2 << BlendNodeFlag_CropShift;
            break;
        default:
            break;
        }
    });
}

bool decodeTransform2DParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<Transform2DRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        Transform2DParams& p = params.transform2D;
        p.tiling = Transform2DRecord::tiling.get(record);
        p.inputNode0 = cursor.nodeIndex(record.inputNode);
        const uint32_t filterLevel = Transform2DRecord::filterLevel.get(record);
        // Judged by the code in the record, before a computed level replaces it, so a function
        // result of 31 still counts as a level.
        p.hasFilterLevel = filterLevel != Transform2DRecord::kNoFilterLevel;
        p.transformFlag = static_cast<uint8_t>(Transform2DRecord::transformFlag.get(record));
        p.filterLevel = static_cast<uint16_t>(filterLevel);
        decodeNodeSize(cursor, Transform2DRecord::sizeComputed.get(record), params);
        // The function is run after the size is decoded, hence the late overwrite of filterLevel.
        // A missing result gives level 0.
        if (filterLevel == Transform2DRecord::kComputedFilterLevel) {
            const float* results = cursor.runFunction();
            p.filterLevel = static_cast<uint16_t>(results != nullptr ? roundClamped(results[0], 255) : 0);
        }

        const uint32_t matrixMode = Transform2DRecord::matrixMode.get(record);
        // Three encodings share this field: the general modes go through the vector reader with
        // the identity as fallback, mode 3 stores just the diagonal, and higher modes use
        // exponents from the record head. In the last two, M10 and M01 keep their zeros.
        if (matrixMode <= ValueMode_Computed) {
            readVectorParam(cursor, matrixMode, 4, kIdentityMatrix, p.matrix);
        } else if (matrixMode == 3) {
            p.matrix[0] = cursor.f32();
            p.matrix[3] = cursor.f32();
        } else {
            // An exponent of -1 gives 0.5, or -0.5 with its negate bit. Nothing is read from the
            // stream here.
            const float sx = powerOfTwo(record.scaleExponentX);
            const float sy = powerOfTwo(record.scaleExponentY);
            p.matrix[0] = Transform2DRecord::negateScaleX.get(record) ? -sx : sx;
            p.matrix[3] = Transform2DRecord::negateScaleY.get(record) ? -sy : sy;
        }

        const uint32_t offsetMode = Transform2DRecord::offsetMode.get(record);
        // Mode 3 matches neither branch: it reads nothing and leaves the offset at 0. From mode 4
        // on, the exponents are two i16 in the stream, x first; -2 with the negate bit gives
        // -0.25.
        if (offsetMode <= ValueMode_Computed) {
            readVectorParam(cursor, offsetMode, 2, kZeroVector, p.offset);
        } else if (offsetMode >= 4) {
            const float ox = powerOfTwo(cursor.i16());
            const float oy = powerOfTwo(cursor.i16());
            p.offset[0] = Transform2DRecord::negateOffsetX.get(record) ? -ox : ox;
            p.offset[1] = Transform2DRecord::negateOffsetY.get(record) ? -oy : oy;
        }

        const uint32_t backgroundMode = Transform2DRecord::backgroundMode.get(record);
        // Mode 3 is a value for the readers here, not an input node as in readBackground.
        if (backgroundMode <= ValueMode_Bytes) {
            if (isColorKind(params.kind)) {
                readColorParam(cursor, backgroundMode, kZeroVector, p.background);
            } else {
                readScalarToColor(cursor, backgroundMode, 0.0f, p.background);
            }
        } else if (backgroundMode == 4) {
            std::fill_n(p.background, 4, 1.0f);
        } else if (backgroundMode == 5) {
            // Opaque black, since R, G and B keep their zeros. Modes above 5 leave all four at 0.
            p.background[3] = 1.0f;
        }
    });
}

bool decodeGrayscaleParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<GrayscaleRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        GrayscaleParams& p = params.grayscale;
        p.inputNode0 = cursor.nodeIndex(record.inputNode);
        p.grayscaleFlag = GrayscaleRecord::grayscaleFlag.get(record);
        decodeNodeSize(cursor, GrayscaleRecord::sizeComputed.get(record), params);
        // The four weights come before the extra weight in the stream, and the extra weight falls
        // back to 1.
        readVectorParam(cursor, GrayscaleRecord::channelWeightsMode.get(record), 4, kThirdWeights, p.channelWeights);
        p.extraWeight = readScalarParam(cursor, GrayscaleRecord::extraWeightMode.get(record), 1.0f);
    });
}

bool decodeChannelShuffleParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<ChannelShuffleRecord>(
        state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
            ChannelShuffleParams& p = params.channelShuffle;
            p.inputNode0 = cursor.nodeIndex(record.firstInputNode);
            p.inputNode1 = cursor.nodeIndex(record.secondInputNode);
            // Keeps the low three bits, so a selector is 0 to 7 whatever the upper bits hold: 0x0D
            // reads as 5.
            for (int channel = 0; channel < 4; ++channel) p.channelSource[channel] = record.channelSource[channel] & 7;
            decodeNodeSize(cursor, ChannelShuffleRecord::sizeComputed.get(record), params);
        });
}

// The stream holds the size, table A with its own count, table B, the background, the two values
// and the two ranges, in that order. The count of table B sits in the record head instead.
bool decodePatternParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<PatternRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        PatternParams& p = params.pattern;
        p.tiling = PatternRecord::tiling.get(record);
        p.patternFlag = static_cast<uint8_t>(PatternRecord::patternFlag.get(record));
        const uint32_t backgroundMode = PatternRecord::backgroundMode.get(record);
        // The bit is what tells a background node from a colour, since backgroundNode is 0 for a
        // colour and 0 is a node index too.
        p.patternBits = static_cast<uint8_t>((backgroundMode == ValueMode_Bytes ? PatternBit_BackgroundNode : 0) |
                                             (PatternRecord::patternFlag2.get(record) ? PatternBit_Flag2 : 0));
        p.tableBCount = record.tableBCount;
        // The pattern tree's extent is its walker's business; it starts inside the binary.
        if (record.patternData != 0) p.patternData = cursor.binaryBytes(record.patternData, 0);
        decodeNodeSize(cursor, PatternRecord::sizeComputed.get(record), params);
        if (PatternRecord::tableAPresent.get(record)) {
            p.tableACount = cursor.u32();
            // Widened before multiplying: 0x40000000 entries times 4 would be 0 in 32 bits and
            // pass as an empty table.
            p.tableA = cursor.take(4 * uint64_t(p.tableACount));
        }
        p.tableB = cursor.take(4 * uint64_t(p.tableBCount));
        readBackground(cursor, params.kind, backgroundMode, p.background, p.backgroundNode);
        p.patternValueA = readScalarParam(cursor, PatternRecord::valueAMode.get(record), 1.0f);
        p.patternValueB = readScalarParam(cursor, PatternRecord::valueBMode.get(record), 1.0f);
        readVectorParam(cursor, PatternRecord::rangeAMode.get(record), 4, kUnitRanges, p.rangeA);
        readVectorParam(cursor, PatternRecord::rangeBMode.get(record), 4, kUnitRanges, p.rangeB);
        normalizeRange(p.rangeA);
        normalizeRange(p.rangeB);
        // Read last, after the functions of this node have run, since they may set the state's
        // seed.
        p.seed = state.call.seed;
    });
}

// For a command list from an input both the slot and the pointer are kept; for one in the binary
// drawingSlot stays 0. The size and the background follow in the stream either way.
bool decodeVectorDrawingParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<VectorDrawingRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        VectorDrawingParams& p = params.vectorDrawing;
        p.vectorFlag = VectorDrawingRecord::vectorFlag.get(record);
        const uint32_t backgroundMode = VectorDrawingRecord::backgroundMode.get(record);
        p.backgroundFromNode = backgroundMode == ValueMode_Bytes;
        if (VectorDrawingRecord::drawingFromInput.get(record)) {
            // The host's command list, which the host keeps alive while it renders; null when the input
            // holds no list.
            p.drawingSlot = cursor.valueSlot(record.drawing);
            p.drawing = reinterpret_cast<const uint8_t*>(cursor.hostPointer(
                record.drawing, slotKindMask(SlotKind_StringPointer) | slotKindMask(SlotKind_ImagePointer)));
        } else {
            // The command list's extent is the rasteriser's business; it starts inside the binary.
            p.drawing = cursor.binaryBytes(record.drawing, 0);
        }
        decodeNodeSize(cursor, VectorDrawingRecord::sizeComputed.get(record), params);
        readBackground(cursor, params.kind, backgroundMode, p.background, p.backgroundNode);
    });
}

bool decodeUniformColorParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params) {
    return decodeRecord<UniformColorRecord>(state, recordOffset, params, [&](ParamCursor& cursor, const auto& record) {
        decodeNodeSize(cursor, UniformColorRecord::sizeComputed.get(record), params);
        const uint32_t mode = UniformColorRecord::colorMode.get(record);
        // The two kinds differ in their fallback as well: opaque black for colour, a scalar 0 for
        // grey.
        if (isColorKind(params.kind)) {
            readColorParam(cursor, mode, kOpaqueBlack, params.uniformColor.color);
        } else {
            readScalarToColor(cursor, mode, 0.0f, params.uniformColor.color);
        }
    });
}

} // namespace korvalith::engine
