// The node builders of the CPU engine, one per FilterKind pair, and the
// table node dispatch picks them from. Each has the NodeBuilder signature.
#pragma once

#include "engine/cpu/builders/node_builder_helpers.h"
#include "korvalith/byte_reader.h"

namespace korvalith::engine {

// Kinds 12 and 13: every pixel of the result is the node's colour, written
// on the calling thread (no job).
TiledImage* buildUniformColorNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kinds 2 and 3: one blend job of input 1 over input 0, through the
// optional mask (input 2).
TiledImage* buildBlendNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kinds 4 and 5: the input mapped through the node's matrix and offset
// after a reduction by octaves; the input itself when nothing changes.
TiledImage* buildTransform2DNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kinds 20 and 21: a box blur down the columns, then one along the rows
// (as the columns of the transposed image).
TiledImage* buildBlurNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kinds 22 and 23: a box blur along the node's angle, run as a column blur
// of a transposed and/or sheared image; the input itself when the blur has
// no length.
TiledImage* buildDirectionalBlurNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);

// Kinds 8 and 9: instances of the node's pattern tree (shapes and image
// stamps) splatted over its background colour or input 0.
TiledImage* buildPatternNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);

// Kinds 10 and 11: the node's command list rasterised over its background
// colour or over input 0. A list in the binary that does not end inside it
// draws nothing.
TiledImage* buildVectorDrawingNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// True when the command list at offset ends (DrawingOpcode_End) inside the
// bytes, every command whole.
bool drawingListInside(ByteReader bytes, uint64_t offset);
// Kinds 34 and 35: a string laid out in a font, its glyphs' coverage
// blended from the background colour or input 0 to the text colour.
TiledImage* buildTextNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kinds 32 and 33: a host image input, a JPEG or raw piece of the binary,
// or the node's fallback colour, fitted to the node's format and size.
TiledImage* buildBitmapNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kinds 0 and 1: input 0's grey through the node's gradient.
TiledImage* buildGradientMapNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kind 6: the weighted channels of input 0, optionally flattened by alpha.
TiledImage* buildGrayscaleNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kind 7: each channel from a channel of input 0 or input 1.
TiledImage* buildChannelShuffleNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kind 29: hue, saturation and lightness of input 0 shifted; input 0 itself
// when nothing changes.
TiledImage* buildHslNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kinds 30 and 31: input 0 through per-channel levels.
TiledImage* buildLevelsNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kinds 44 and 45: input 0 through the node's curves, or the curve table
// itself as an image.
TiledImage* buildCurveNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);

// Kinds 14 and 15: input 0 moved by the slope of input 1 (the intensity
// map); a copy of input 0 when the intensity is 0.
TiledImage* buildWarpNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kinds 16 and 17: input 0 lit by the slope of input 1 (the height).
TiledImage* buildEmbossNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kinds 18 and 19: input 0 blurred along the rotated slope of input 1.
TiledImage* buildSlopeBlurNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kinds 24 and 25: input 0 moved along the node's angle by input 1's value.
TiledImage* buildDirectionalWarpNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kinds 26 and 27: input 0 sharpened; input 0 itself at intensity 0.
TiledImage* buildSharpenNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kind 37: the normals of input 0 (a height).
TiledImage* buildNormalMapNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kinds 38 and 39: input 1 read along one axis at input 0's values.
TiledImage* buildAxisLookupNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kinds 42 and 43: the falloff from the nearest seed of input 0, or input
// 1's colour at that seed.
TiledImage* buildDistanceNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);

// Kinds 40 and 41 in per-pixel form: the node's NativeFunction for every
// pixel, in bands over the worker pool.
TiledImage* runPixelProgramNode(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);
// Kinds 40 and 41 in value form: the NativeFunction once at (0, 0); its
// first result words (the node's result-value count, at most
// kMaxProgramValueWords) go to destination.
void runValueProgramNode(KorvalithHandle_& handle, NodeEvalFrame& frame, uint32_t* destination);

// The builder of a FilterKind byte; null for kinds without one (28, 36,
// above 45, and kinds whose builder the engine does not have).
NodeBuilder nodeBuilderOf(uint32_t kind);

} // namespace korvalith::engine
