// Every node kind the engine knows, one row per kind byte:
//
//   ROW(kind byte, decoder of its record, namer of its inputs, CPU builder)
//
// A new kind is a row here plus its own files. The core's kind table takes
// the decoder and the input namer (null: the kind takes no node inputs); the
// CPU engine takes the builder (null: the kind produces nothing there). The
// namers live in the core's kind table file and the builders in the CPU
// engine, so each side names only its own columns. Bytes without a row
// (28, 36) are no kind.
#pragma once

#define KORVALITH_NODE_KINDS(ROW)                                                                                      \
    ROW(0, decodeGradientMapParams, nameSingleInput<&NodeParams::gradientMap>, buildGradientMapNode)                   \
    ROW(1, decodeGradientMapParams, nameSingleInput<&NodeParams::gradientMap>, buildGradientMapNode)                   \
    ROW(2, decodeBlendParams, nameBlendInputs, buildBlendNode)                                                         \
    ROW(3, decodeBlendParams, nameBlendInputs, buildBlendNode)                                                         \
    ROW(4, decodeTransform2DParams, nameSingleInput<&NodeParams::transform2D>, buildTransform2DNode)                   \
    ROW(5, decodeTransform2DParams, nameSingleInput<&NodeParams::transform2D>, buildTransform2DNode)                   \
    ROW(6, decodeGrayscaleParams, nameSingleInput<&NodeParams::grayscale>, buildGrayscaleNode)                         \
    ROW(7, decodeChannelShuffleParams, nameTwoInputs<&NodeParams::channelShuffle>, buildChannelShuffleNode)            \
    ROW(8, decodePatternParams, namePatternInputs, buildPatternNode)                                                   \
    ROW(9, decodePatternParams, namePatternInputs, buildPatternNode)                                                   \
    ROW(10, decodeVectorDrawingParams, nameVectorDrawingInputs, buildVectorDrawingNode)                                \
    ROW(11, decodeVectorDrawingParams, nameVectorDrawingInputs, buildVectorDrawingNode)                                \
    ROW(12, decodeUniformColorParams, nullptr, buildUniformColorNode)                                                  \
    ROW(13, decodeUniformColorParams, nullptr, buildUniformColorNode)                                                  \
    ROW(14, decodeWarpParams, nameTwoInputs<&NodeParams::warp>, buildWarpNode)                                         \
    ROW(15, decodeWarpParams, nameTwoInputs<&NodeParams::warp>, buildWarpNode)                                         \
    ROW(16, decodeEmbossParams, nameTwoInputs<&NodeParams::emboss>, buildEmbossNode)                                   \
    ROW(17, decodeEmbossParams, nameTwoInputs<&NodeParams::emboss>, buildEmbossNode)                                   \
    ROW(18, decodeSlopeBlurParams, nameTwoInputs<&NodeParams::slopeBlur>, buildSlopeBlurNode)                          \
    ROW(19, decodeSlopeBlurParams, nameTwoInputs<&NodeParams::slopeBlur>, buildSlopeBlurNode)                          \
    ROW(20, decodeBlurParams, nameSingleInput<&NodeParams::blur>, buildBlurNode)                                       \
    ROW(21, decodeBlurParams, nameSingleInput<&NodeParams::blur>, buildBlurNode)                                       \
    ROW(22, decodeDirectionalBlurParams, nameSingleInput<&NodeParams::directionalBlur>, buildDirectionalBlurNode)      \
    ROW(23, decodeDirectionalBlurParams, nameSingleInput<&NodeParams::directionalBlur>, buildDirectionalBlurNode)      \
    ROW(24, decodeDirectionalWarpParams, nameTwoInputs<&NodeParams::directionalWarp>, buildDirectionalWarpNode)        \
    ROW(25, decodeDirectionalWarpParams, nameTwoInputs<&NodeParams::directionalWarp>, buildDirectionalWarpNode)        \
    ROW(26, decodeSharpenParams, nameSingleInput<&NodeParams::sharpen>, buildSharpenNode)                              \
    ROW(27, decodeSharpenParams, nameSingleInput<&NodeParams::sharpen>, buildSharpenNode)                              \
    ROW(29, decodeHslParams, nameSingleInput<&NodeParams::hsl>, buildHslNode)                                          \
    ROW(30, decodeLevelsParams, nameSingleInput<&NodeParams::levels>, buildLevelsNode)                                 \
    ROW(31, decodeLevelsParams, nameSingleInput<&NodeParams::levels>, buildLevelsNode)                                 \
    ROW(32, decodeBitmapParams, nullptr, buildBitmapNode)                                                              \
    ROW(33, decodeBitmapParams, nullptr, buildBitmapNode)                                                              \
    ROW(34, decodeTextParams, nameTextInputs, buildTextNode)                                                           \
    ROW(35, decodeTextParams, nameTextInputs, buildTextNode)                                                           \
    ROW(37, decodeNormalMapParams, nameSingleInput<&NodeParams::normalMap>, buildNormalMapNode)                        \
    ROW(38, decodeAxisLookupParams, nameTwoInputs<&NodeParams::axisLookup>, buildAxisLookupNode)                       \
    ROW(39, decodeAxisLookupParams, nameTwoInputs<&NodeParams::axisLookup>, buildAxisLookupNode)                       \
    ROW(40, decodePixelProgramParams, nameProgramInputs, runPixelProgramNode)                                          \
    ROW(41, decodePixelProgramParams, nameProgramInputs, runPixelProgramNode)                                          \
    ROW(42, decodeDistanceParams, nameDistanceInputs, buildDistanceNode)                                               \
    ROW(43, decodeDistanceParams, nameDistanceInputs, buildDistanceNode)                                               \
    ROW(44, decodeCurveParams, nameSingleInput<&NodeParams::curve>, buildCurveNode)                                    \
    ROW(45, decodeCurveParams, nameSingleInput<&NodeParams::curve>, buildCurveNode)
