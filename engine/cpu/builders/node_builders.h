// The node builders of the CPU engine, one per FilterKind pair, and the
// table node dispatch picks them from. Each has the NodeBuilder signature.
#pragma once

#include "engine/cpu/builders/node_builder_helpers.h"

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

// The builder of a FilterKind byte; null for kinds without one (28, 36,
// above 45, and kinds whose builder the engine does not have).
NodeBuilder nodeBuilderOf(uint32_t kind);

} // namespace korvalith::engine
