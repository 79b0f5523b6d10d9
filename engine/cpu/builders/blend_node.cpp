// The blend node: one kind 11 job blends input 1 (foreground) over input 0
// (background), optionally through a grey mask (input 2), into the node's
// result. The kernels trust the job on two points this builder guarantees:
// every input they read has the output's size and working format, and the
// mask flag comes with a mask image (L32F for float results, L16 for fixed
// point).
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/blend_node.h"
#include "engine/cpu/builders/node_builders.h"
#include "engine/cpu/cpu_image_jobs.h"
#include "engine/cpu/kernels/blend_kernels.h"

#include <algorithm>
#include <bit>
#include <iterator>

namespace korvalith::engine {

namespace {

constexpr uint32_t kAlphaModeComposite = 2;
constexpr uint32_t kAlphaModePremultiplied = 3;
constexpr uint32_t kCropRectangle = 1; // crop source: a rectangle stored in the node

// q | q << 16 with q = trunc(opacity x 65535 + 0.5); 0 below 0 (and NaN),
// all ones above 1.
uint32_t opacityWord(float opacity) {
    if (!(opacity >= 0.0f)) return 0;
    if (opacity > 1.0f) return 0xFFFFFFFF;
    const auto q = uint32_t(opacity * 65535.0f + 0.5f);
    return q | q << 16;
}

// 0.0 below 0, 1.0 above 1; a NaN stays NaN, and the grey float kernel,
// which compares this word exactly, weighs with it.
float clampedOpacity(float opacity) {
    if (opacity < 0.0f) return 0.0f;
    return opacity > 1.0f ? 1.0f : opacity;
}

ImageKernelId blendKernelOf(uint32_t mode, bool color, uint32_t alphaMode, uint32_t variant) {
    if (!color && mode == BlendMode_AlphaBlend) return blendKernelId(BlendMode_Copy, variant); // grey has no alpha
    if (color && mode == BlendMode_Copy && alphaMode == kAlphaModePremultiplied)
        return blendKernelId(BlendMode_PremultipliedOver, variant);
    return blendKernelId(mode, variant);
}

} // namespace

BlendJobWords blendJobWords(const NodeParams& params, const TiledImage& result, bool hasMask) {
    const BlendParams& blend = params.blend;
    const bool color = (formatCode(result.format) & 2) != 0;
    const uint32_t alphaMode = (blend.blendFlags & BlendNodeFlag_AlphaMask) >> BlendNodeFlag_AlphaShift;
    const uint32_t cropSource = (blend.blendFlags & BlendNodeFlag_CropMask) >> BlendNodeFlag_CropShift;

    BlendJobWords words{};
    words.kernel = blendKernelOf(blend.blendMode, color, alphaMode, formatVariant(result.format));
    uint32_t flags = hasMask ? uint32_t(BlendFlag_Mask) : 0u;
    if (color && blend.blendMode != BlendMode_AlphaBlend) {
        if ((blend.blendFlags & BlendNodeFlag_Alpha) == 0) flags |= BlendFlag_BackgroundAlpha;
        if (alphaMode == 0) flags |= BlendFlag_AlphaWeight;
        if (alphaMode == kAlphaModeComposite) flags |= BlendFlag_Composite;
    }
    if (cropSource == kCropRectangle) flags |= BlendFlag_Crop;
    words.params[BlendParam_Opacity16] = opacityWord(blend.opacity);
    words.params[BlendParam_Flags] = flags;
    words.params[BlendParam_OpacityFloat] = std::bit_cast<uint32_t>(clampedOpacity(blend.opacity));
    words.params[BlendParam_Clamp] = bitDepthOf(params) == BitDepth_16 ? 1 : 0;
    // The rectangle is stored in 1/32768ths of the size; 0x8000 is the
    // whole width or height.
    const uint32_t widthShift = 15 - result.log2Width, heightShift = 15 - result.log2Height;
    const bool crop = cropSource == kCropRectangle;
    words.params[BlendParam_CropX0] = crop ? blend.cropRect[0] >> widthShift : 0;
    words.params[BlendParam_CropY0] = crop ? blend.cropRect[1] >> heightShift : 0;
    words.params[BlendParam_CropX1] = crop ? blend.cropRect[2] >> widthShift : 1u << result.log2Width;
    words.params[BlendParam_CropY1] = crop ? blend.cropRect[3] >> heightShift : 1u << result.log2Height;
    return words;
}

TiledImage* buildBlendNode(KorvalithContext_&, KorvalithHandle_& handle, NodeEvalFrame& frame) {
    const NodeParams& params = *frame.params;
    // Only modes 0-11 are node modes; a record's 4-bit field may hold up to
    // 15, which names no kernel.
    if (params.blend.blendMode > BlendMode_SoftLight) return nullptr;
    TiledImage* result = createNodeOutput(handle, frame);
    if (result == nullptr) return nullptr;
    const bool floatResult = (formatVariant(result->format) & 1) != 0;
    TiledImage* background = fetchNodeInput(handle, frame, 0);
    TiledImage* foreground = fetchNodeInput(handle, frame, 1);
    TiledImage* mask = fetchNodeGreyInput(handle, frame, 2, floatResult);

    ImageJob* job = nullptr;
    // Without both images there is nothing to blend: the node has no
    // result rather than a job that reads a missing image.
    if (background != nullptr && foreground != nullptr) {
        const BlendJobWords words = blendJobWords(params, *result, mask != nullptr);
        job = createImageJob(handle, words.kernel, result, background, foreground, mask);
        if (job != nullptr) {
            std::copy(std::begin(words.params), std::end(words.params), job->params);
            queueImageJob(handle, *job);
        }
    }
    releaseNodeImage(handle, background);
    releaseNodeImage(handle, foreground);
    releaseNodeImage(handle, mask);
    if (job != nullptr) return result;
    releaseNodeImage(handle, result);
    return nullptr;
}

} // namespace korvalith::engine
