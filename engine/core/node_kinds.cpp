#include "engine/core/node_kinds.h"

namespace korvalith::engine {

namespace {

using namespace korvalith::binary;

void nameGradientMapInputs(const NodeParams& p, NamedInputs& in) { in.name(0, p.gradientMap.inputNode0); }

void nameBlendInputs(const NodeParams& p, NamedInputs& in) {
    in.name(0, p.blend.inputNode0);
    in.name(1, p.blend.inputNode1);
    if (p.blend.blendFlags & BlendNodeFlag_Mask) in.name(2, p.blend.maskNode);
    in.forwarding = (p.blend.blendFlags & BlendNodeFlag_Bit1) != 0;
}

void nameTransform2DInputs(const NodeParams& p, NamedInputs& in) { in.name(0, p.transform2D.inputNode0); }
void nameGrayscaleInputs(const NodeParams& p, NamedInputs& in) { in.name(0, p.grayscale.inputNode0); }

void nameChannelShuffleInputs(const NodeParams& p, NamedInputs& in) {
    in.name(0, p.channelShuffle.inputNode0);
    in.name(1, p.channelShuffle.inputNode1);
}

void namePatternInputs(const NodeParams& p, NamedInputs& in) {
    if (p.pattern.patternBits & PatternBit_BackgroundNode) in.name(0, p.pattern.backgroundNode);
    in.forwarding = p.pattern.patternFlag != 0;
}

void nameVectorDrawingInputs(const NodeParams& p, NamedInputs& in) {
    if (p.vectorDrawing.backgroundFromNode != 0) in.name(0, p.vectorDrawing.backgroundNode);
    in.forwarding = p.vectorDrawing.vectorFlag != 0;
}

// The image and its intensity image.
template <auto Member> void nameImageAndIntensityInputs(const NodeParams& p, NamedInputs& in) {
    in.name(0, (p.*Member).inputNode0);
    in.name(1, (p.*Member).inputNode1);
}

template <auto Member> void nameSingleInput(const NodeParams& p, NamedInputs& in) {
    in.name(0, (p.*Member).inputNode0);
}

void nameTextInputs(const NodeParams& p, NamedInputs& in) {
    if (p.text.textFlags & TextFlag_BackgroundNode) in.name(0, p.text.backgroundNode);
    in.forwarding = (p.text.textFlags & 0x01) != 0;
}

void nameAxisLookupInputs(const NodeParams& p, NamedInputs& in) {
    in.name(0, p.axisLookup.inputNode0);
    in.name(1, p.axisLookup.inputNode1);
}

void nameDistanceInputs(const NodeParams& p, NamedInputs& in) {
    in.name(0, p.distance.inputNode0);
    if (p.distance.hasSecondInput != 0) in.name(1, p.distance.inputNode1);
}

constexpr NodeKindRow kNone{nullptr, nullptr};
constexpr NodeKindRow kGradientMap{decodeGradientMapParams, nameGradientMapInputs};
constexpr NodeKindRow kBlend{decodeBlendParams, nameBlendInputs};
constexpr NodeKindRow kTransform2D{decodeTransform2DParams, nameTransform2DInputs};
constexpr NodeKindRow kGrayscale{decodeGrayscaleParams, nameGrayscaleInputs};
constexpr NodeKindRow kChannelShuffle{decodeChannelShuffleParams, nameChannelShuffleInputs};
constexpr NodeKindRow kPattern{decodePatternParams, namePatternInputs};
constexpr NodeKindRow kVectorDrawing{decodeVectorDrawingParams, nameVectorDrawingInputs};
constexpr NodeKindRow kUniformColor{decodeUniformColorParams, nullptr};
constexpr NodeKindRow kWarp{decodeWarpParams, nameImageAndIntensityInputs<&NodeParams::warp>};
constexpr NodeKindRow kEmboss{decodeEmbossParams, nameImageAndIntensityInputs<&NodeParams::emboss>};
constexpr NodeKindRow kSlopeBlur{decodeSlopeBlurParams, nameImageAndIntensityInputs<&NodeParams::slopeBlur>};
constexpr NodeKindRow kBlur{decodeBlurParams, nameSingleInput<&NodeParams::blur>};
constexpr NodeKindRow kDirectionalBlur{decodeDirectionalBlurParams, nameSingleInput<&NodeParams::directionalBlur>};
constexpr NodeKindRow kDirectionalWarp{decodeDirectionalWarpParams,
                                       nameImageAndIntensityInputs<&NodeParams::directionalWarp>};
constexpr NodeKindRow kSharpen{decodeSharpenParams, nameSingleInput<&NodeParams::sharpen>};
constexpr NodeKindRow kHsl{decodeHslParams, nameSingleInput<&NodeParams::hsl>};
constexpr NodeKindRow kLevels{decodeLevelsParams, nameSingleInput<&NodeParams::levels>};
constexpr NodeKindRow kBitmap{decodeBitmapParams, nullptr};
constexpr NodeKindRow kText{decodeTextParams, nameTextInputs};
constexpr NodeKindRow kNormalMap{decodeNormalMapParams, nameSingleInput<&NodeParams::normalMap>};
constexpr NodeKindRow kAxisLookup{decodeAxisLookupParams, nameAxisLookupInputs};
constexpr NodeKindRow kPixelProgram{decodePixelProgramParams, nullptr};
constexpr NodeKindRow kDistance{decodeDistanceParams, nameDistanceInputs};
constexpr NodeKindRow kCurve{decodeCurveParams, nameSingleInput<&NodeParams::curve>};

// By kind byte: the grey kind of a pair, then its colour kind.
constexpr NodeKindRow kNodeKinds[FilterKind_Count] = {
    /* 0, 1 */ kGradientMap, kGradientMap,
    /* 2, 3 */ kBlend, kBlend,
    /* 4, 5 */ kTransform2D, kTransform2D,
    /* 6, 7 */ kGrayscale, kChannelShuffle,
    /* 8, 9 */ kPattern, kPattern,
    /* 10, 11 */ kVectorDrawing, kVectorDrawing,
    /* 12, 13 */ kUniformColor, kUniformColor,
    /* 14, 15 */ kWarp, kWarp,
    /* 16, 17 */ kEmboss, kEmboss,
    /* 18, 19 */ kSlopeBlur, kSlopeBlur,
    /* 20, 21 */ kBlur, kBlur,
    /* 22, 23 */ kDirectionalBlur, kDirectionalBlur,
    /* 24, 25 */ kDirectionalWarp, kDirectionalWarp,
    /* 26, 27 */ kSharpen, kSharpen,
    /* 28, 29 */ kNone, kHsl,
    /* 30, 31 */ kLevels, kLevels,
    /* 32, 33 */ kBitmap, kBitmap,
    /* 34, 35 */ kText, kText,
    /* 36, 37 */ kNone, kNormalMap,
    /* 38, 39 */ kAxisLookup, kAxisLookup,
    /* 40, 41 */ kPixelProgram, kPixelProgram,
    /* 42, 43 */ kDistance, kDistance,
    /* 44, 45 */ kCurve, kCurve,
};

} // namespace

const NodeKindRow* nodeKindRow(uint32_t kind) {
    if (kind >= FilterKind_Count || kNodeKinds[kind].decode == nullptr) return nullptr;
    return &kNodeKinds[kind];
}

} // namespace korvalith::engine
