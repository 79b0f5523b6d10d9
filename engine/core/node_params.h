// NodeParams: the decoded parameter block of one node, read by the engine
// backends' node implementations; and the per-kind decoders that fill it from
// the node's packed record in the engine binary.
//
// Decoding is part of evaluation: it runs each time a node is evaluated, on
// the evaluating thread, against that thread's NativeStateBlock, because a
// generated function may compute the node's size, seed and parameters.
// Every read stays inside the binary; a record whose items run past the end
// of the binary, or that names a node, piece, value slot, block or function
// outside it, is refused as malformed.
#pragma once

#include "engine/core/native_code.h"
#include "korvalith/engine_binary.h"

#include <cstdint>
#include <type_traits>

namespace korvalith::engine {

// formatFlags of the common head.
enum FormatFlag : uint16_t {
    FormatFlag_BitDepthMask = 0x0003, // 0 8-bit, 1 16-bit, 2 16-bit float, 3 32-bit float
    FormatFlag_KindBitsShift = 4, // bits 4-6: kind-specific option bits
    FormatFlag_KindBitsMask = 0x0070,
    FormatFlag_ChannelModeShift = 8, // bits 8-10
    FormatFlag_ChannelModeMask = 0x0700,
    FormatFlag_WithRegion = 0x1000, // region restricts the output
};

enum BitDepth : uint32_t {
    BitDepth_8 = 0,
    BitDepth_16 = 1,
    BitDepth_16F = 2,
    BitDepth_32F = 3,
};

// Program nodes write up to 7 value words; a node's value slots hold that many.
inline constexpr uint32_t kMaxProgramValueWords = 7;

struct GradientMapParams {
    uint64_t inputNode0;
    uint32_t gradientMode; // 0 linear, 1 keys with midpoints, 2 smooth, 3 stepped
    uint32_t floatKeys; // 1: keys are f32, 0: packed
    uint32_t keyCount;
    uint32_t gradientFlag;
    float smoothness; // mode 2 only
    const uint8_t* gradientKeys; // keyCount keys of gradientKeySize bytes, inside the binary
};

// Bits of BlendParams::blendFlags, as the node record gives them; the blend
// job's own flag word is BlendFlag (blend_mode.h).
enum BlendNodeFlag : uint8_t {
    BlendNodeFlag_Alpha = 0x01, // clear: the result keeps the background's alpha
    BlendNodeFlag_Bit1 = 0x02, // read by the scheduler
    BlendNodeFlag_CropShift = 2, // bits 2-3: 0 none, 1 inline rectangle, 2 crop data
    BlendNodeFlag_CropMask = 0x0C,
    BlendNodeFlag_Mask = 0x10,
    BlendNodeFlag_AlphaShift = 5, // bits 5-6: alpha mode
    BlendNodeFlag_AlphaMask = 0x60,
};

struct BlendParams {
    uint8_t blendFlags;
    uint32_t blendMode; // BlendMode
    uint64_t inputNode0; // background
    uint64_t inputNode1; // foreground
    uint64_t maskNode; // when BlendNodeFlag_Mask
    float opacity;
    const void* cropData; // crop data in the binary, or the reference an input stored in its slots
    uint32_t cropRect[4]; // x0, y0, x1, y1 in units of 1/32768 of the output size
};

struct Transform2DParams {
    uint32_t tiling; // bit 0 x, bit 1 y
    uint64_t inputNode0;
    uint8_t hasFilterLevel; // filterLevel is not 31
    uint8_t transformFlag;
    uint16_t filterLevel; // 0-255 when computed; 31 = none
    float matrix[4]; // column by column: M00, M10 (source step per output u), M01, M11 (per output v)
    float offset[2];
    float background[4];
};

struct GrayscaleParams {
    uint64_t inputNode0;
    uint32_t grayscaleFlag;
    float channelWeights[4];
    float extraWeight;
};

struct ChannelShuffleParams {
    uint64_t inputNode0;
    uint64_t inputNode1;
    uint8_t channelSource[4]; // per output channel R, G, B, A: a 3-bit selector
};

enum PatternBit : uint8_t {
    PatternBit_BackgroundNode = 0x01,
    PatternBit_Flag2 = 0x02,
};

struct PatternParams {
    uint32_t tiling;
    uint8_t patternFlag;
    uint8_t patternBits;
    uint16_t tableBCount;
    uint32_t tableACount;
    float background[4];
    uint64_t backgroundNode; // when PatternBit_BackgroundNode
    float rangeA[4]; // (min, max) pairs; a pair whose min is not below its max reads (0, 1)
    float rangeB[4];
    float patternValueA;
    float patternValueB;
    uint32_t seed; // the state's seed after decoding
    const uint8_t* patternData; // pattern tree data, or null
    const uint8_t* tableA; // tableACount 4-byte entries
    const uint8_t* tableB; // tableBCount 4-byte entries
};

struct VectorDrawingParams {
    uint32_t vectorFlag;
    uint32_t backgroundFromNode;
    float background[4];
    uint64_t backgroundNode;
    // The command list: in the binary, or the one a host pushed into the
    // drawing input (null when it pushed none).
    const uint8_t* drawing;
    uint64_t drawingSlot; // value slot of the drawing input, or 0 for a list in the binary
};

struct UniformColorParams {
    float color[4];
};

struct WarpParams {
    float axisScale[2];
    uint32_t tiling;
    uint64_t inputNode0;
    uint64_t inputNode1; // intensity image
    uint32_t extraPresent;
    float intensity;
    uint32_t warpMode;
};

struct EmbossParams {
    float axisScale[2];
    uint32_t tiling;
    uint64_t inputNode0;
    uint64_t inputNode1; // height image
    uint32_t extraPresent;
    float intensity;
    float lightAngle;
    float highlightColor[4];
    float shadowColor[4];
};

struct SlopeBlurParams {
    float axisScale[2];
    uint32_t tiling;
    uint64_t inputNode0;
    uint64_t inputNode1; // slope image
    float intensity;
    float angle; // turns
};

struct BlurParams {
    float axisScale[2];
    uint32_t tiling;
    uint64_t inputNode0;
    float intensity;
};

struct DirectionalBlurParams {
    float axisScale[2];
    uint32_t tiling;
    uint64_t inputNode0;
    float intensity;
    float angle; // turns
};

struct DirectionalWarpParams {
    float axisScale[2];
    uint32_t tiling;
    uint64_t inputNode0;
    uint64_t inputNode1; // intensity image
    uint32_t extraPresent;
    float intensity;
    float angle; // turns
    uint32_t warpMode;
    float warpValue;
};

struct SharpenParams {
    float axisScale[2];
    uint32_t tiling;
    uint64_t inputNode0;
    float intensity;
    uint32_t alphaFlag; // the kernels keep alpha out of the filter
};

struct HslParams {
    uint64_t inputNode0;
    float hue; // 0.5 each is no change
    float saturation;
    float lightness;
};

struct LevelsParams {
    uint64_t inputNode0;
    float inputLow[4]; // grey kinds repeat one value
    float inputHigh[4];
    float inputMid[4];
    float outputLow[4];
    float outputHigh[4];
    uint32_t clamp;
};

struct BitmapParams {
    uint32_t bitmapFormat; // bit 2: JPEG piece
    uint32_t bitmapLayout;
    uint32_t hostImage;
    const uint8_t* pieceData; // null for no piece and with hostImage
    uint64_t pieceSize; // bytes from pieceData to the next piece or the end of the binary
    uint64_t imageValue; // host image reference from the input's two slots
    uint64_t imageSlot;
    float imageRect[4];
};

enum TextFlag : uint8_t {
    TextFlag_BackgroundNode = 0x02,
    TextFlag_AlignmentShift = 2, // bits 2-3
    TextFlag_AlignmentMask = 0x0C,
};

struct TextParams {
    uint32_t tiling;
    float background[4];
    uint64_t backgroundNode;
    float textColor[4];
    const uint32_t* text; // code points
    uint32_t textLength;
    const uint8_t* fontData; // font file bytes in the binary, or null
    uint32_t fontLength; // bytes at fontData
    uint32_t fontKey;
    uint32_t fontFace;
    uint8_t textFlags;
    float textSize;
    float textTransform[4];
    float textPosition[2];
};

struct NormalMapParams {
    float axisScale[2];
    uint32_t tiling;
    uint64_t inputNode0;
    float intensity;
    uint32_t flipY; // the vertical slope is inverted when flipY and flipYSet are both set
    uint32_t flipYSet;
    uint32_t heightToAlpha;
};

struct AxisLookupParams {
    uint64_t inputNode0;
    uint64_t inputNode1;
    uint32_t lookupFlag; // 0 or 0x40
    uint32_t lookupAxis; // 0 or 1
    float lookupPosition;
};

struct PixelProgramParams {
    uint16_t valueOutputCount;
    uint32_t outputForm; // 0 image; n > 0 value program of n words
    const uint8_t* valueOutputs; // valueOutputCount u32 entries, or null
    uint32_t program; // offset of the program's NativeFunction (or shader record)
    uint32_t seed; // the state's seed after decoding
};

struct DistanceParams {
    float axisScale[2];
    uint32_t tiling;
    uint64_t inputNode0;
    uint64_t inputNode1;
    uint32_t hasSecondInput; // 0 or 4
    uint32_t distanceFlag; // 0 or 8
    uint32_t distanceMode; // 0-2
    float distance;
};

struct CurveParams {
    uint64_t inputNode0;
    uint32_t curveParam;
    uint32_t curveCount; // 1 grey, 5 colour
    uint32_t curveFlag;
    uint32_t tableOutput; // the node outputs its lookup table and needs no input
    uint32_t pointCounts[5];
    const float* curvePoints[5]; // six f32 per point
};

struct NodeParams {
    uint8_t kind; // FilterKind
    uint8_t sizeLog2; // log2 width << 4 | log2 height, after computation and clamping
    uint16_t formatFlags;
    uint32_t region[4]; // x0, y0, x1, y1 in pixels, when FormatFlag_WithRegion
    union {
        GradientMapParams gradientMap;
        BlendParams blend;
        Transform2DParams transform2D;
        GrayscaleParams grayscale;
        ChannelShuffleParams channelShuffle;
        PatternParams pattern;
        VectorDrawingParams vectorDrawing;
        UniformColorParams uniformColor;
        WarpParams warp;
        EmbossParams emboss;
        SlopeBlurParams slopeBlur;
        BlurParams blur;
        DirectionalBlurParams directionalBlur;
        DirectionalWarpParams directionalWarp;
        SharpenParams sharpen;
        HslParams hsl;
        LevelsParams levels;
        BitmapParams bitmap;
        TextParams text;
        NormalMapParams normalMap;
        AxisLookupParams axisLookup;
        PixelProgramParams pixelProgram;
        DistanceParams distance;
        CurveParams curve;
    };
};

// Decoding zeroes the whole block bytewise first.
static_assert(std::is_trivially_copyable_v<NodeParams>);

inline uint32_t bitDepthOf(const NodeParams& params) { return params.formatFlags & FormatFlag_BitDepthMask; }
inline uint32_t log2WidthOf(const NodeParams& params) { return params.sizeLog2 >> 4; }
inline uint32_t log2HeightOf(const NodeParams& params) { return params.sizeLog2 & 15; }

// A kind byte without a row: a node of it produces nothing on every
// backend.
inline constexpr uint8_t kNoNodeKind = 28;

enum class DecodeResult {
    Decoded,
    NoDecoder, // kinds 28, 36 and above 45: the node produces nothing
    Malformed, // the record leaves the binary or names something outside it
};

// Decodes node i: zeroes params, sets the state's seed to 0 and runs the
// decoder of the node's kind.
DecodeResult decodeNodeParams(NativeStateBlock& state, uint64_t node, NodeParams& params);

// kind, sizeLog2 and the channel mode of the common head; the only decoding
// that korvalithHandleGetInputImageDesc needs.
void decodeNodeHeader(const binary::NodeRecordHeader& header, NodeParams& params);

// Fills the 16 result slots of the state from one pattern-tree entry at the
// given binary offset: entry byte 0 bits 2-3 give the source (1 copies 64
// bytes at the offset in entry word 1, 2 runs the function at it, otherwise
// the defaults 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0). False when
// the entry or what it names lies outside the binary or native code.
bool decodePatternQuadParams(NativeStateBlock& state, uint64_t entryOffset);
// Whether decodePatternQuadParams succeeds for the entry (what it names lies
// inside the binary and native code), without running anything.
bool patternQuadParamsReadable(const NativeStateBlock& state, uint64_t entryOffset);

// Per-kind decoders, one per kind pair, for the record at recordOffset.
// Each expects zeroed params and returns false for a malformed record.
bool decodeGradientMapParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeBlendParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeTransform2DParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeGrayscaleParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeChannelShuffleParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodePatternParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeVectorDrawingParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeUniformColorParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeWarpParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeEmbossParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeSlopeBlurParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeBlurParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeDirectionalBlurParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeDirectionalWarpParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeSharpenParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeHslParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeLevelsParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeBitmapParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeTextParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeNormalMapParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeAxisLookupParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodePixelProgramParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeDistanceParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
bool decodeCurveParams(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);

} // namespace korvalith::engine
