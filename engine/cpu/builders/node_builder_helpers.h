// What every node builder shares: the node's result format and size, its
// result image, its inputs fetched in the form the builder computes in, and
// the image jobs that get them there (format conversion, power-of-two
// resizing by steps, copies, layout changes, the resample parameter image).
//
// Reference rule: every image a helper returns carries one reference that
// the caller owns and drops with releaseNodeImage once the jobs that read
// the image are queued; jobs hold their own references until they are
// reaped. Helpers only queue jobs; nothing here waits for pixels. All of it
// runs on the thread of the handle's render loop.
#pragma once

#include "engine/core/image_job.h"
#include "engine/core/node_params.h"
#include "engine/cpu/kernels/param_image.h"

#include <cstdint>
#include <span>

struct KorvalithContext_;
struct KorvalithHandle_;

namespace korvalith::engine {

struct NodeEvalFrame;

// The builder of a node kind: creates the node's result image (its one
// reference passes to node dispatch) and queues the jobs that fill it; null
// when the node has no result.
using NodeBuilder = TiledImage* (*)(KorvalithContext_& context, KorvalithHandle_& handle, NodeEvalFrame& frame);

// A new image of the handle's CPU context, without pixels yet; null when it
// cannot be made.
TiledImage* newImage(KorvalithHandle_& handle, uint32_t log2Width, uint32_t log2Height, uint32_t format);
// Queues a job of one input with parameter word 0; false when the job
// cannot be made.
bool queueJob(KorvalithHandle_& handle, ImageKernelId id, TiledImage& output, TiledImage& input, uint32_t word0 = 0);
// Queues a job of up to three inputs (null: none) whose parameter words
// start with `words`; false when the job cannot be made.
bool queueJob(KorvalithHandle_& handle, ImageKernelId id, TiledImage& output, TiledImage* input1, TiledImage* input2,
              TiledImage* input3, std::span<const uint32_t> words);

// Node images are 16 to 16384 pixels on each side.
constexpr uint32_t kMinNodeLog2Size = 4;
constexpr uint32_t kMaxNodeLog2Size = 14;

// Edge words of the resize steps (TilingBit bits): inputs fetched for a node
// clamp both axes and interpolate; mip levels of outputs wrap and
// interpolate.
constexpr uint32_t kNodeInputEdgeWord = 7;
constexpr uint32_t kMipEdgeWord = 4;

struct Log2Size {
    uint32_t width;
    uint32_t height;
};

// Working format of a node's result: grey kinds (even) L16 at 8 and 16
// bits, L32F at half and full float; colour kinds (odd) Rgba8 at 8 bits,
// Rgba32F otherwise (a 16-bit colour node computes in floats).
uint8_t nodeImageFormat(const NodeParams& params);
// The node's log2 width and height, each clamped to 4..14.
Log2Size nodeLog2Size(const NodeParams& params);

// A result image of the node's size and format, without pixels; null when
// no image record can be had.
TiledImage* createNodeOutput(KorvalithHandle_& handle, const NodeEvalFrame& frame);

// The image of input i as the core resolved it (a child frame's result or
// a node's cached result), or null; no reference is added.
TiledImage* nodeInputImage(const NodeEvalFrame& frame, uint32_t input);

// Input i conformed to the node's result format and size (edge word 7), or
// null when the input is absent or cannot be conformed.
TiledImage* fetchNodeInput(KorvalithHandle_& handle, const NodeEvalFrame& frame, uint32_t input);
// The same at the node's size in the given format.
TiledImage* fetchNodeInputAs(KorvalithHandle_& handle, const NodeEvalFrame& frame, uint32_t input, uint32_t format);
// A grey input (mask, intensity, height): L32F when floatFormat, else L16.
TiledImage* fetchNodeGreyInput(KorvalithHandle_& handle, const NodeEvalFrame& frame, uint32_t input,
                               bool floatFormat);
// Input i in the given format at its own size; null when it is absent.
TiledImage* fetchNodeInputOwnSize(KorvalithHandle_& handle, const NodeEvalFrame& frame, uint32_t input,
                                  uint32_t format);

// An image with exactly this format byte and size: the image itself (one
// more reference) when it already has them, else a new image filled by a
// conversion, a resize chain or both; a resize always runs in whichever of
// the two formats has the larger code. Null for a null image or when an
// image or job cannot be had.
TiledImage* conformImage(KorvalithHandle_& handle, TiledImage* image, uint32_t format, uint32_t log2Width,
                         uint32_t log2Height, uint32_t edgeWord);

// Each queues the jobs that fill destination and answers false when a job
// could not be created (destination then stays as it was).
// convertFormatKernel: same size and layout, any two uncompressed codes.
bool convertImage(KorvalithHandle_& handle, TiledImage& destination, TiledImage& source);
// copyTileKernel of the source's working format; same size.
bool copyImage(KorvalithHandle_& handle, TiledImage& destination, TiledImage& source);
// One-octave resize steps in the source's working format from the source's
// size to the destination's (a copy when they are equal); every step's word
// 0 is the edge word.
bool resizeImage(KorvalithHandle_& handle, TiledImage& destination, TiledImage& source, uint32_t edgeWord);
// Tiled to linear in the source's working format (L16 widened to full
// range) into destination, or into a new image of the source's size and
// code plus ImageFormat_Linear when destination is null. Returns the
// destination (the new image carries the caller's reference), or null.
TiledImage* linearizeImage(KorvalithHandle_& handle, TiledImage* destination, TiledImage& source);

// A new image with pixels (table and parameter images that the builder
// writes itself); null when it cannot be had.
TiledImage* createPixelImage(KorvalithHandle_& handle, uint32_t log2Width, uint32_t log2Height, uint32_t format);
// A ParamImage with pixels, for the caller to write and pass as input 3 of a
// resampleAffine job; null when it cannot be had.
TiledImage* createParamImage(KorvalithHandle_& handle);

// One JPEG decode job (kernel 0x1700) of a stream into destination (tiled
// RGBA8 or L16, sized by the caller) with its three scratch images: the
// Huffman lookups, the quantisation tables and one piece start per tile row
// of the destination. stream is JpegStream_Colour or JpegStream_Alpha; the
// stream's bytes must stay readable until the job has run. False when the
// job cannot be made.
bool queueJpegDecode(KorvalithHandle_& handle, std::span<const uint8_t> data, uint32_t stream,
                     TiledImage& destination);

// True when the kernel table holds a kernel of its own for the id (kinds
// whose family is not part of the engine hold noopImageKernel).
bool hasKernel(ImageKernelId id);

// Every pixel of an image with pixels in the node's working format set to
// a colour: 15-bit grey and RGBA8 saturate (NaN gives 0), floats are kept,
// limited to 0..1 for a 16-bit colour node.
void fillNodeColor(TiledImage& image, const NodeParams& params, const float (&color)[4]);
// The same without the limit of 16-bit colour nodes: floats are kept as they are.
void fillImageColor(TiledImage& image, const float (&color)[4]);

// Queues a resampleAffine job of the source's working format from source
// into output through the matrix (a fresh ParamImage), with the tiling
// word and border words 0-3; false when an image or the job cannot be had.
bool queueResampleAffine(KorvalithHandle_& handle, TiledImage& output, TiledImage& source, const AffineMatrix& matrix,
                         uint32_t tiling, const uint32_t (&border)[4]);

void releaseNodeImage(KorvalithHandle_& handle, TiledImage* image);
// A builder's answer: its result when every job was queued; otherwise the
// result is released and the node has no image.
TiledImage* resultIfQueued(KorvalithHandle_& handle, TiledImage* result, bool queued);

// Queues a vectorRaster job of the image's working format over the image
// (which has its starting pixels), with the command list's address in words
// 0-1; false when the job cannot be had.
bool queueVectorRaster(KorvalithContext_& context, KorvalithHandle_& handle, TiledImage& image,
                       const uint8_t* commands);

// The starting image of a node drawn over its input 0: the output filled
// from input 0 when their format bytes match, else input 0 conformed to the
// output's format and size in its place; the jobs are finished, so the
// image has its pixels. Takes the caller's reference on output and returns
// one on the result; null (output released) when input 0 is absent or no
// image can be had.
TiledImage* startFromNodeInput(KorvalithHandle_& handle, const NodeEvalFrame& frame, TiledImage* output);

// The tiling word a builder writes into a job: the node's 2-bit tiling
// (bit 0 horizontal, bit 1 vertical) inverted, so that bit 0 means x does
// not wrap and bit 1 y does not wrap; bit 2 and up come out set.
constexpr uint32_t jobTilingWord(uint32_t nodeTiling) { return ~nodeTiling; }

// One RGBA8 pixel word (red in the low byte) of four float channels: each
// 0 below 0 or NaN, 255 above 1, else trunc(c x 255 + 0.5).
uint32_t packColorRgba8(const float (&color)[4]);
// 15-bit fixed point: 0 below 0 or NaN, 0x7FFF above 1, else trunc(v x
// 32767 + 0.5).
uint32_t unitToQ15(float value);
// max(v, 0) then min(that, 1), as the SSE forms order them: NaN gives 0.
float clampUnit(float value);

} // namespace korvalith::engine
