/*
 * Provides the image plumbing that node builders call: it picks a node's format and size, brings
 * its inputs into that form, and queues the kernel jobs that do so. Input fetches end in
 * conformImage, which shares the image as it is or chains conversion and resizing through
 * temporary images. Jobs run in the order their data needs, so a temporary can be released as soon
 * as the job that reads it is queued. Failure is reported by null or false, and resultIfQueued
 * turns it into a released result. Most helpers return before any pixel is computed;
 * startFromNodeInput is the one that finishes the jobs, because its caller needs the pixels.
 */
#include "engine/cpu/builders/node_builder_helpers.h"

#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/core/jpeg/jpeg_decode_kernel.h"
#include "engine/cpu/cpu_context.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/cpu_images.h"
#include "engine/cpu/kernels/param_image.h"
#include "engine/cpu/kernels/resample_kernels.h"
#include "engine/cpu/kernels/vector_raster.h"
#include "engine/cpu/pixel_convert.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

namespace korvalith::engine {

// The image comes from the pool of the handle's CPU context, the same pool that releaseNodeImage
// gives it back to.
TiledImage* newImage(KorvalithHandle_& handle, uint32_t log2Width, uint32_t log2Height, uint32_t format) {
    return createImage(cpuContextOf(handle).imagePool, *handle.context, log2Width, log2Height, format);
}

bool queueJob(KorvalithHandle_& handle, ImageKernelId id, TiledImage& output, TiledImage& input, uint32_t word0) {
    ImageJob* job = createImageJob(handle, id, &output, &input, nullptr, nullptr);
    if (job == nullptr) return false;
    job->params[0] = word0;
    queueImageJob(handle, *job);
    return true;
}

bool queueJob(KorvalithHandle_& handle, ImageKernelId id, TiledImage& output, TiledImage* input1, TiledImage* input2,
              TiledImage* input3, std::span<const uint32_t> words) {
    ImageJob* job = createImageJob(handle, id, &output, input1, input2, input3);
    if (job == nullptr) return false;
    // Words beyond kImageJobParamWords are dropped, and a shorter span, even an empty one, leaves
    // the remaining parameter words as createImageJob set them.
    std::copy_n(words.begin(), std::min<size_t>(words.size(), kImageJobParamWords), job->params);
    queueImageJob(handle, *job);
    return true;
}

namespace {

bool sameSize(const TiledImage& image, uint32_t log2Width, uint32_t log2Height) {
    return image.log2Width == log2Width && image.log2Height == log2Height;
}

// One resize step changes each axis by -1, 0 or +1 octave. Shrinking comes
// first (x, or both axes together); then growth on the axis that needs more
// octaves, both axes together once they need the same number.
struct ResizeStep {
    int32_t x, y;
};

// Must not be called with both differences 0: it would answer {0, 1} and grow the image, so
// resizeImage handles equal sizes first. For dx = -2, dy = 1 the steps are {-1, 0}, {-1, 0}, {0,
// 1}; for dx = 1, dy = 3 they are {0, 1}, {0, 1}, {1, 1}. No step shrinks one axis while it grows
// the other, which is why two corners of the kernel table are empty.
ResizeStep nextResizeStep(int32_t dx, int32_t dy) {
    if (dx < 0) return {-1, dy < 0 ? -1 : 0};
    if (dy < 0) return {0, -1};
    if (dx < dy) return {0, 1};
    return {dx > 0 ? 1 : 0, dy == dx ? 1 : 0};
}

// Indexed by 3 y + x + 4 of a step; the rule above never picks the gaps.
constexpr ImageKernelId kResizeStepKernels[9] = {
    kDownsample2xKernels, kDownsampleYKernels, kNoImageKernel, kDownsampleXKernels, kNoImageKernel,
    kUpsampleXKernels,    kNoImageKernel,      kUpsampleYKernels, kUpsample2xKernels,
};

} // namespace

uint8_t nodeImageFormat(const NodeParams& params) {
    const bool color = (params.kind & 1) != 0;
    switch (bitDepthOf(params)) {
    case BitDepth_8: return color ? ImageFormat_Rgba8 : ImageFormat_L16;
    // A 16-bit colour node gets a format that can hold values outside 0..1, so the limit to that
    // range has to be applied separately, as fillNodeColor does for fills.
    case BitDepth_16: return color ? ImageFormat_Rgba32F : ImageFormat_L16;
    default: return color ? ImageFormat_Rgba32F : ImageFormat_L32F;
    }
}

// Both createNodeOutput and the fetch helpers take their size from here, so a fetched input and
// the result have the same dimensions and a kernel can walk them together.
Log2Size nodeLog2Size(const NodeParams& params) {
    return {std::clamp(log2WidthOf(params), kMinNodeLog2Size, kMaxNodeLog2Size),
            std::clamp(log2HeightOf(params), kMinNodeLog2Size, kMaxNodeLog2Size)};
}

TiledImage* createNodeOutput(KorvalithHandle_& handle, const NodeEvalFrame& frame) {
    const Log2Size size = nodeLog2Size(*frame.params);
    return newImage(handle, size.width, size.height, nodeImageFormat(*frame.params));
}

// The index is not checked against the frame's inputs, so the caller must pass one that exists. An
// inline input is read from the child frame's result at the time of the call, so that child must
// have been evaluated already.
TiledImage* nodeInputImage(const NodeEvalFrame& frame, uint32_t input) {
    const FrameInput& entry = frame.inputs[input];
    switch (entry.kind) {
    case FrameInput_Inline: return imageOf(entry.frame->result);
    case FrameInput_Cached: return imageOf(entry.result);
    default: return nullptr;
    }
}

TiledImage* fetchNodeInput(KorvalithHandle_& handle, const NodeEvalFrame& frame, uint32_t input) {
    return fetchNodeInputAs(handle, frame, input, nodeImageFormat(*frame.params));
}

TiledImage* fetchNodeInputAs(KorvalithHandle_& handle, const NodeEvalFrame& frame, uint32_t input, uint32_t format) {
    const Log2Size size = nodeLog2Size(*frame.params);
    return conformImage(handle, nodeInputImage(frame, input), format, size.width, size.height, kNodeInputEdgeWord);
}

TiledImage* fetchNodeGreyInput(KorvalithHandle_& handle, const NodeEvalFrame& frame, uint32_t input,
                               bool floatFormat) {
    return fetchNodeInputAs(handle, frame, input, floatFormat ? ImageFormat_L32F : ImageFormat_L16);
}

TiledImage* fetchNodeInputOwnSize(KorvalithHandle_& handle, const NodeEvalFrame& frame, uint32_t input,
                                  uint32_t format) {
    TiledImage* image = nodeInputImage(frame, input);
    // This test cannot be left to conformImage, because the image's own size is read below to
    // build the arguments of that call.
    if (image == nullptr) return nullptr;
    return conformImage(handle, image, format, image->log2Width, image->log2Height, kNodeInputEdgeWord);
}

TiledImage* conformImage(KorvalithHandle_& handle, TiledImage* image, uint32_t format, uint32_t log2Width,
                         uint32_t log2Height, uint32_t edgeWord) {
    if (image == nullptr) return nullptr;
    const bool sizeMatches = sameSize(*image, log2Width, log2Height);
    // Compares the whole format byte, layout flag included, so a linear image does not pass for a
    // tiled one of the same code.
    const bool formatMatches = image->format == format;
    if (sizeMatches && formatMatches) {
        // The extra reference lets the caller release what it gets in the same way whether the
        // image is shared or new. A shared image is still the input itself, so the caller must not
        // write to it.
        retainImage(*image);
        return image;
    }
    TiledImage* result = newImage(handle, log2Width, log2Height, format);
    if (result == nullptr) return nullptr;
    bool queued;
    if (sizeMatches) {
        queued = convertImage(handle, *result, *image);
    } else if (formatMatches) {
        queued = resizeImage(handle, *result, *image, edgeWord);
    } else if (format > image->format) {
        // The target format has the larger code, so conversion comes first, at the source's size.
        // Going from 256x256 to 1024x1024, the temporary is 256x256 in the target format and the
        // resize steps then run in that format.
        TiledImage* converted = newImage(handle, image->log2Width, image->log2Height, format);
        queued = converted != nullptr && convertImage(handle, *converted, *image) &&
                 resizeImage(handle, *result, *converted, edgeWord);
        // The release also runs when newImage failed and the pointer is null, so releaseNodeImage
        // has to accept null. After success the queued jobs keep the temporary alive.
        releaseNodeImage(handle, converted);
    } else {
        // The opposite order: the resize runs in the source's format, and the temporary already
        // has the final size, so one conversion finishes the result.
        TiledImage* resized = newImage(handle, log2Width, log2Height, image->format);
        queued = resized != nullptr && resizeImage(handle, *resized, *image, edgeWord) &&
                 convertImage(handle, *result, *resized);
        releaseNodeImage(handle, resized);
    }
    return resultIfQueued(handle, result, queued);
}

bool convertImage(KorvalithHandle_& handle, TiledImage& destination, TiledImage& source) {
    // One kernel id serves all format pairs; unlike the copy and resize kernels, it takes no
    // variant offset.
    return queueJob(handle, kConvertFormatKernel, destination, source);
}

bool copyImage(KorvalithHandle_& handle, TiledImage& destination, TiledImage& source) {
    // The variant comes from the source alone, so the destination must already have the same
    // working format.
    return queueJob(handle, kCopyTileKernels + formatVariant(source.format), destination, source);
}

// Source and destination must share a working format, since the kernels only change size. Going
// from log2 size 8x8 to 10x9, the first step {1, 0} makes a 9x8 temporary and the second, {1, 1},
// writes straight into the destination.
bool resizeImage(KorvalithHandle_& handle, TiledImage& destination, TiledImage& source, uint32_t edgeWord) {
    if (sameSize(source, destination.log2Width, destination.log2Height)) return copyImage(handle, destination, source);
    const uint32_t variant = formatVariant(source.format);
    // The current image is released step by step; the caller keeps its own
    // reference on the source.
    retainImage(source);
    TiledImage* current = &source;
    bool queued = true;
    for (;;) {
        const int32_t dx = int32_t(destination.log2Width) - int32_t(current->log2Width);
        const int32_t dy = int32_t(destination.log2Height) - int32_t(current->log2Height);
        const ResizeStep step = nextResizeStep(dx, dy);
        // The offset 4 moves steps of -1..1 onto indices 0..8: {1, 0} gives 5, kUpsampleXKernels,
        // and {-1, -1} gives 0, kDownsample2xKernels. The variant is then added to choose the
        // kernel for the pixel format.
        const ImageKernelId id = kResizeStepKernels[3 * step.y + step.x + 4] + variant;
        // The step is the last when it covers the whole remaining difference. Testing this before
        // allocating lets the final job write into the caller's destination instead of a
        // temporary.
        const bool last = step.x == dx && step.y == dy;
        TiledImage* next = last ? &destination
                                : newImage(handle, uint32_t(int32_t(current->log2Width) + step.x),
                                           uint32_t(int32_t(current->log2Height) + step.y),
                                           formatCode(source.format));
        queued = next != nullptr && queueJob(handle, id, *next, *current, edgeWord);
        // In the first round this drops the reference taken on the source above; in later rounds
        // it drops the temporary of the previous step, which its queued jobs still hold.
        releaseNodeImage(handle, current);
        if (last || !queued) {
            // A failed last step leaves the destination alone because it belongs to the caller; a
            // failed earlier step must drop the temporary that was made for it, if there is one.
            if (!last) releaseNodeImage(handle, next);
            return queued;
        }
        current = next;
    }
}

TiledImage* linearizeImage(KorvalithHandle_& handle, TiledImage* destination, TiledImage& source) {
    TiledImage* output = destination != nullptr
                             ? destination
                             : newImage(handle, source.log2Width, source.log2Height,
                                        formatCode(source.format) | ImageFormat_Linear);
    if (output == nullptr) return nullptr;
    if (queueJob(handle, kLinearLayoutKernels + formatVariant(source.format), *output, source)) return output;
    // Only an image made here is released on failure; a destination passed in stays with the
    // caller.
    if (destination == nullptr) releaseNodeImage(handle, output);
    return nullptr;
}

TiledImage* createPixelImage(KorvalithHandle_& handle, uint32_t log2Width, uint32_t log2Height, uint32_t format) {
    TiledImage* image = newImage(handle, log2Width, log2Height, format);
    // One return covers two cases: null when no image could be made, and the image once its pixels
    // are allocated. Allocating now, not when a job runs, is what lets a builder write its table
    // or record before queueing.
    if (image == nullptr || allocateImagePixels(handle, *image)) return image;
    releaseNodeImage(handle, image);
    return nullptr;
}

TiledImage* createParamImage(KorvalithHandle_& handle) {
    return createPixelImage(handle, kParamImageLog2Size, kParamImageLog2Size, kParamImageFormat);
}

namespace {

// Scratch of a JPEG decode: L16 images of the given log2 size with pixels.
TiledImage* jpegScratch(KorvalithHandle_& handle, uint32_t log2Width, uint32_t log2Height) {
    return createPixelImage(handle, log2Width, log2Height, ImageFormat_L16);
}

// Log2 pixels of an L16 scratch image holding `bytes`, at least 2^12 (64x64).
uint32_t scratchLog2Pixels(uint64_t bytes) {
    // An L16 pixel takes 2 bytes, so 2 << log2 is the size in bytes. 8192 bytes fit the minimum of
    // 12 exactly, while 16384 bytes need 13.
    uint32_t log2 = 12;
    while ((uint64_t(2) << log2) < bytes) ++log2;
    return log2;
}

} // namespace

bool queueJpegDecode(KorvalithHandle_& handle, std::span<const uint8_t> data, uint32_t stream,
                     TiledImage& destination) {
    // The piece table has one 8-byte entry per tile row of the destination.
    const uint64_t tileRows = uint64_t(1) << (destination.log2Height - std::min<uint32_t>(destination.log2Height, 4));
    // Tile rows are 16 pixels high, and the min above keeps the shift from going below 0 for a
    // lower image, which counts as one row. A height of 2^15 gives 2048 rows, 16384 bytes and a
    // log2 of 13, split below into 64x128.
    const uint32_t pieceLog2 = scratchLog2Pixels(tileRows * 8);
    TiledImage* scratch[3] = {jpegScratch(handle, 8, 10), jpegScratch(handle, 7, 7),
                              jpegScratch(handle, pieceLog2 / 2, pieceLog2 - pieceLog2 / 2)};
    ImageJob* job = nullptr;
    if (scratch[0] != nullptr && scratch[1] != nullptr && scratch[2] != nullptr)
        job = createImageJob(handle, kJpegDecodeKernel, &destination, scratch[0], scratch[1], scratch[2]);
    if (job != nullptr) {
        // The request must be complete before the job is queued. It carries the address and length
        // of the stream, so the caller's bytes have to outlive this call.
        writeJpegDecodeRequest(*job, {.data = data.data(), .length = data.size(), .stream = stream});
        queueImageJob(handle, *job);
    }
    // Runs on success and failure alike: a created job holds its own references, and after a
    // partial failure the scratch images that do exist are given back.
    for (TiledImage* image : scratch) releaseNodeImage(handle, image);
    return job != nullptr;
}

bool hasKernel(ImageKernelId id) {
    const ImageKernelEntry* entry = findImageKernel(id);
    if (entry == nullptr) return false;
    // Relaxed order is enough because the pointer is only compared here, and nothing is read or
    // called through it.
    const ImageKernelFn kernel = entry->kernel.load(std::memory_order_relaxed);
    return kernel != nullptr && kernel != noopImageKernel;
}

namespace {

// Pixels of 16 bytes do not fit the single word that fillImage takes, so each is copied on its
// own. As all pixels are equal, the tile layout does not matter: a 64x64 image is simply 4096
// copies.
void fillRgba32F(TiledImage& image, const float (&color)[4]) {
    auto* pixels = static_cast<uint8_t*>(image.pixels);
    const uint64_t count = uint64_t(1) << (image.log2Width + image.log2Height);
    for (uint64_t i = 0; i < count; ++i) std::memcpy(pixels + 16 * i, color, 16);
}

} // namespace

// The pixels must already be allocated. Grey formats use channel 0 alone, and a format outside the
// four working codes leaves the image unchanged.
void fillImageColor(TiledImage& image, const float (&color)[4]) {
    switch (formatCode(image.format)) {
    case ImageFormat_L16: fillImage(image, unitToQ15(color[0])); break;
    case ImageFormat_Rgba8: fillImage(image, packColorRgba8(color)); break;
    case ImageFormat_L32F: fillImage(image, std::bit_cast<uint32_t>(color[0])); break;
    case ImageFormat_Rgba32F: fillRgba32F(image, color); break;
    default: break;
    }
}

void fillNodeColor(TiledImage& image, const NodeParams& params, const float (&color)[4]) {
    // Only this combination needs a limit here, since the integer formats saturate while packing.
    // A colour of {1.5, -0.2, 0.5, 1} is stored as {1, 0, 0.5, 1}.
    if (formatCode(image.format) == ImageFormat_Rgba32F && bitDepthOf(params) == BitDepth_16) {
        const float clamped[4] = {clampUnit(color[0]), clampUnit(color[1]), clampUnit(color[2]), clampUnit(color[3])};
        fillImageColor(image, clamped);
    } else {
        fillImageColor(image, color);
    }
}

bool queueResampleAffine(KorvalithHandle_& handle, TiledImage& output, TiledImage& source, const AffineMatrix& matrix,
                         uint32_t tiling, const uint32_t (&border)[4]) {
    TiledImage* params = createParamImage(handle);
    if (params == nullptr) return false;
    // The matrix travels in an image because the border colour takes job words 0-3. It is written
    // before the job exists, so the job finds it complete.
    writeParamImage(*params, matrix);
    ImageJob* job =
        createImageJob(handle, kResampleAffineKernels + formatVariant(source.format), &output, &source, nullptr, params);
    if (job != nullptr) {
        std::copy(std::begin(border), std::end(border), job->params);
        // The tiling goes into the job's edgeMode, which queueJob does not set; this is why the
        // job is built by hand here.
        job->edgeMode = tiling;
        queueImageJob(handle, *job);
    }
    releaseNodeImage(handle, params);
    return job != nullptr;
}

void releaseNodeImage(KorvalithHandle_& handle, TiledImage* image) {
    releaseImage(cpuContextOf(handle).imagePool, handle, image);
}

// Callers pass queued as false when the result itself is null, so the release may get a null
// image. Jobs queued before the failure are not withdrawn.
TiledImage* resultIfQueued(KorvalithHandle_& handle, TiledImage* result, bool queued) {
    if (queued) return result;
    releaseNodeImage(handle, result);
    return nullptr;
}

bool queueVectorRaster(KorvalithContext_&, KorvalithHandle_& handle, TiledImage& image, const uint8_t* commands) {
    ImageJob* job = createImageJob(handle, kVectorRasterKernels + formatVariant(image.format), &image, nullptr,
                                   nullptr, nullptr);
    if (job == nullptr) return false;
    // The cost set at creation acts as a floor, and a more expensive command list raises it.
    job->tileCost = std::max(job->tileCost, vectorRasterTileCost(commands));
    // Only the address is stored, so the command list must stay in place until the job has run. It
    // is split into 32-bit halves: 0x7F1234567890 becomes 0x34567890 in the low word and 0x7F12 in
    // the high one.
    const uint64_t address = reinterpret_cast<uint64_t>(commands);
    job->params[VectorRasterWord_CommandsLow] = uint32_t(address);
    job->params[VectorRasterWord_CommandsHigh] = uint32_t(address >> 32);
    queueImageJob(handle, *job);
    return true;
}

TiledImage* startFromNodeInput(KorvalithHandle_& handle, const NodeEvalFrame& frame, TiledImage* output) {
    TiledImage* input = nodeInputImage(frame, 0);
    TiledImage* start = output;
    if (input != nullptr && input->format == output->format) {
        // The input is copied or resized into the output, not conformed: conformImage could return
        // the input itself, and drawing over it would change another node's result.
        if (!resizeImage(handle, *output, *input, kNodeInputEdgeWord)) start = nullptr;
    } else {
        // The formats differ here, so conformImage always makes a new image and the input stays
        // untouched. It has the node's size, which the output is expected to have too.
        start = input != nullptr ? fetchNodeInputAs(handle, frame, 0, output->format) : nullptr;
    }
    // Covers both a replaced output and a failed start, so the caller's reference on output is
    // used up on every path.
    if (start != output) releaseNodeImage(handle, output);
    if (start == nullptr) return nullptr;
    // The caller draws over existing pixels, so the fill has to be done by now. The image may have
    // started without pixels, which is why they are tested afterwards.
    finishImageJobs(handle);
    if (start->pixels != nullptr) return start;
    releaseNodeImage(handle, start);
    return nullptr;
}

uint32_t unitToQ15(float value) {
    // The negated comparison also catches NaN, for which every ordered comparison is false. With
    // the test above 1 it keeps the conversion to an integer in range, as an out-of-range one is
    // undefined. 0.5 gives 16383.5 + 0.5 = 16384.
    if (!(value >= 0.0f)) return 0;
    if (value > 1.0f) return 0x7FFF;
    return uint32_t(value * 32767.0f + 0.5f);
}

float clampUnit(float value) {
    // The order of the operands matters: NaN fails value > 0 and takes the 0 branch, so the second
    // test sees an ordinary number. Positive infinity comes out as 1.
    const float atLeastZero = value > 0.0f ? value : 0.0f;
    return atLeastZero < 1.0f ? atLeastZero : 1.0f;
}

uint32_t packColorRgba8(const float (&color)[4]) {
    uint32_t word = 0;
    for (uint32_t channel = 0; channel < 4; ++channel) {
        const float c = color[channel];
        // Range tests come before the cast for the same reason as in unitToQ15. The colour {1,
        // 0.5, 0, 1} gives bytes 255, 128, 0 and 255, which pack into 0xFF0080FF.
        const uint32_t byte = !(c >= 0.0f) ? 0 : c > 1.0f ? 255 : uint32_t(c * 255.0f + 0.5f);
        word |= byte << (8 * channel);
    }
    return word;
}

} // namespace korvalith::engine
