// Every node kind the engine knows, one row per kind byte:
//
//   ROW(kind byte, decoder of its record, namer of its inputs, CPU builder,
//       GPU render function)
//
// A new kind is a row here plus its own files. The core's kind table takes
// the decoder and the input namer (null: the kind takes no node inputs); the
// CPU engine takes the builder and the GPU engines the render function
// (null: the kind produces nothing there). The namers live in the core's
// kind table file, the builders in the CPU engine and the render functions
// in the GPU layer, so each side names only its own columns. Bytes without
// a row (28, 36) are no kind.
#pragma once

// Expands ROW once per kind byte, so each including source passes a macro that keeps the columns
// it needs and drops the rest; names in dropped columns vanish in the preprocessor and need no
// declaration there. Adjacent bytes such as 0 and 1 or 44 and 45 usually share all their
// functions, while 6, 7, 29 and 37 stand alone. Row order carries no meaning for a table indexed
// by kind, but a byte listed twice would silently keep its later row. An argument must not contain
// a bare comma, since angle brackets do not protect one from the preprocessor, and each line but
// the last needs its backslash.
#define KORVALITH_NODE_KINDS(ROW)                                                                                      \
    ROW(0, decodeGradientMapParams, nameSingleInput<&NodeParams::gradientMap>, buildGradientMapNode,                   \
        renderGradientMapNode)                                                                                         \
    ROW(1, decodeGradientMapParams, nameSingleInput<&NodeParams::gradientMap>, buildGradientMapNode,                   \
        renderGradientMapNode)                                                                                         \
    ROW(2, decodeBlendParams, nameBlendInputs, buildBlendNode, renderBlendNode)                                        \
    ROW(3, decodeBlendParams, nameBlendInputs, buildBlendNode, renderBlendNode)                                        \
    ROW(4, decodeTransform2DParams, nameSingleInput<&NodeParams::transform2D>, buildTransform2DNode,                   \
        renderTransform2DNode)                                                                                         \
    ROW(5, decodeTransform2DParams, nameSingleInput<&NodeParams::transform2D>, buildTransform2DNode,                   \
        renderTransform2DNode)                                                                                         \
    ROW(6, decodeGrayscaleParams, nameSingleInput<&NodeParams::grayscale>, buildGrayscaleNode, renderGrayscaleNode)    \
    ROW(7, decodeChannelShuffleParams, nameTwoInputs<&NodeParams::channelShuffle>, buildChannelShuffleNode,            \
        renderChannelShuffleNode)                                                                                      \
    ROW(8, decodePatternParams, namePatternInputs, buildPatternNode, renderPatternNode)                                \
    ROW(9, decodePatternParams, namePatternInputs, buildPatternNode, renderPatternNode)                                \
    ROW(10, decodeVectorDrawingParams, nameVectorDrawingInputs, buildVectorDrawingNode,                                \
        renderVectorDrawingNode)                                                                                       \
    ROW(11, decodeVectorDrawingParams, nameVectorDrawingInputs, buildVectorDrawingNode,                                \
        renderVectorDrawingNode)                                                                                       \
    ROW(12, decodeUniformColorParams, nullptr, buildUniformColorNode, renderUniformColorNode)                          \
    ROW(13, decodeUniformColorParams, nullptr, buildUniformColorNode, renderUniformColorNode)                          \
    ROW(14, decodeWarpParams, nameTwoInputs<&NodeParams::warp>, buildWarpNode, renderWarpNode)                         \
    ROW(15, decodeWarpParams, nameTwoInputs<&NodeParams::warp>, buildWarpNode, renderWarpNode)                         \
    ROW(16, decodeEmbossParams, nameTwoInputs<&NodeParams::emboss>, buildEmbossNode, renderEmbossNode)                 \
    ROW(17, decodeEmbossParams, nameTwoInputs<&NodeParams::emboss>, buildEmbossNode, renderEmbossNode)                 \
    ROW(18, decodeSlopeBlurParams, nameTwoInputs<&NodeParams::slopeBlur>, buildSlopeBlurNode, renderSlopeBlurNode)     \
    ROW(19, decodeSlopeBlurParams, nameTwoInputs<&NodeParams::slopeBlur>, buildSlopeBlurNode, renderSlopeBlurNode)     \
    ROW(20, decodeBlurParams, nameSingleInput<&NodeParams::blur>, buildBlurNode, renderBlurNode)                       \
    ROW(21, decodeBlurParams, nameSingleInput<&NodeParams::blur>, buildBlurNode, renderBlurNode)                       \
    ROW(22, decodeDirectionalBlurParams, nameSingleInput<&NodeParams::directionalBlur>, buildDirectionalBlurNode,      \
        renderDirectionalBlurNode)                                                                                     \
    ROW(23, decodeDirectionalBlurParams, nameSingleInput<&NodeParams::directionalBlur>, buildDirectionalBlurNode,      \
        renderDirectionalBlurNode)                                                                                     \
    ROW(24, decodeDirectionalWarpParams, nameTwoInputs<&NodeParams::directionalWarp>, buildDirectionalWarpNode,        \
        renderDirectionalWarpNode)                                                                                     \
    ROW(25, decodeDirectionalWarpParams, nameTwoInputs<&NodeParams::directionalWarp>, buildDirectionalWarpNode,        \
        renderDirectionalWarpNode)                                                                                     \
    ROW(26, decodeSharpenParams, nameSingleInput<&NodeParams::sharpen>, buildSharpenNode, renderSharpenNode)           \
    ROW(27, decodeSharpenParams, nameSingleInput<&NodeParams::sharpen>, buildSharpenNode, renderSharpenNode)           \
    ROW(29, decodeHslParams, nameSingleInput<&NodeParams::hsl>, buildHslNode, renderHslNode)                           \
    ROW(30, decodeLevelsParams, nameSingleInput<&NodeParams::levels>, buildLevelsNode, renderLevelsNode)               \
    ROW(31, decodeLevelsParams, nameSingleInput<&NodeParams::levels>, buildLevelsNode, renderLevelsNode)               \
    ROW(32, decodeBitmapParams, nullptr, buildBitmapNode, renderBitmapNode)                                            \
    ROW(33, decodeBitmapParams, nullptr, buildBitmapNode, renderBitmapNode)                                            \
    ROW(34, decodeTextParams, nameTextInputs, buildTextNode, renderTextNode)                                           \
    ROW(35, decodeTextParams, nameTextInputs, buildTextNode, renderTextNode)                                           \
    ROW(37, decodeNormalMapParams, nameSingleInput<&NodeParams::normalMap>, buildNormalMapNode, renderNormalMapNode)   \
    ROW(38, decodeAxisLookupParams, nameTwoInputs<&NodeParams::axisLookup>, buildAxisLookupNode, renderAxisLookupNode) \
    ROW(39, decodeAxisLookupParams, nameTwoInputs<&NodeParams::axisLookup>, buildAxisLookupNode, renderAxisLookupNode) \
    ROW(40, decodePixelProgramParams, nameProgramInputs, runPixelProgramNode, renderPixelProgramNode)                  \
    ROW(41, decodePixelProgramParams, nameProgramInputs, runPixelProgramNode, renderPixelProgramNode)                  \
    ROW(42, decodeDistanceParams, nameDistanceInputs, buildDistanceNode, renderDistanceNode)                           \
    ROW(43, decodeDistanceParams, nameDistanceInputs, buildDistanceNode, renderDistanceNode)                           \
    ROW(44, decodeCurveParams, nameSingleInput<&NodeParams::curve>, buildCurveNode, renderCurveNode)                   \
    ROW(45, decodeCurveParams, nameSingleInput<&NodeParams::curve>, buildCurveNode, renderCurveNode)
