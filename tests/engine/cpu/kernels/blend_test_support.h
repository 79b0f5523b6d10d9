// Small tiled images and kind 11 jobs for the blend kernel tests: words are
// filled the way the blend node builder derives them, and a job runs either
// the registered kernel or the scalar reference through runImageJobInline.
#pragma once

#include "engine/core/image_job.h"
#include "engine/cpu/kernel_tables.h"
#include "engine/cpu/kernels/blend_kernels.h"
#include "engine/cpu/kernels/blend_reference.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace korvalith::engine::test {

constexpr uint8_t kVariantFormats[4] = {ImageFormat_L16, ImageFormat_L32F, ImageFormat_Rgba8, ImageFormat_Rgba32F};
constexpr uint32_t kVariantPixelBytes[4] = {2, 4, 4, 16};

inline uint8_t maskFormat(uint32_t variant) { return variant & 1 ? ImageFormat_L32F : ImageFormat_L16; }

struct TestImage {
    std::vector<uint8_t> bytes;
    TiledImage record{};

    TestImage(uint32_t log2Size, uint8_t format) {
        record.log2Width = static_cast<uint8_t>(log2Size);
        record.log2Height = static_cast<uint8_t>(log2Size);
        record.format = format;
        bytes.assign(imageByteSize(record), 0);
        record.pixels = bytes.data();
    }
    uint32_t pixelBytes() const { return 1u << (log2BitsPerPixel(record.format) - 3); }
    uint32_t pixelCount() const { return 1u << (record.log2Width + record.log2Height); }
    uint8_t* pixel(uint32_t index) { return bytes.data() + index * pixelBytes(); }
    std::vector<uint8_t> pixelAt(uint32_t index) const {
        const auto* first = bytes.data() + index * pixelBytes();
        return {first, first + pixelBytes()};
    }
    template <class T> void set(uint32_t index, std::initializer_list<T> values) {
        std::memcpy(pixel(index), values.begin(), values.size() * sizeof(T));
    }
    template <class T> void set(uint32_t index, const std::vector<T>& values) {
        std::memcpy(pixel(index), values.data(), values.size() * sizeof(T));
    }
    template <class T> void fill(std::initializer_list<T> values) {
        for (uint32_t i = 0; i < pixelCount(); ++i) set(i, values);
    }
    template <class T> T at(uint32_t index, uint32_t channel = 0) const {
        T value;
        std::memcpy(&value, bytes.data() + index * pixelBytes() + channel * sizeof(T), sizeof(T));
        return value;
    }
};

// Word values as the blend node builder derives them from the node.
struct BlendSettings {
    float opacity = 1.0f;
    uint32_t flags = 0; // word 1
    uint32_t clamp = 0; // word 3
    bool crop = false;
    uint32_t rect[4] = {}; // crop rectangle in output pixels when crop is set
};

inline uint32_t opacityWord(float opacity) {
    if (std::isnan(opacity) || opacity < 0.0f) return 0;
    if (opacity > 1.0f) return 0xFFFFFFFF;
    const auto q = static_cast<uint32_t>(opacity * 65535.0f + 0.5f);
    return q | q << 16;
}

inline void writeBlendWords(ImageJob& job, const BlendSettings& settings, const TiledImage& output) {
    std::memset(job.params, 0, sizeof(job.params));
    job.params[BlendParam_Opacity16] = opacityWord(settings.opacity);
    job.params[BlendParam_Flags] = settings.flags | (settings.crop ? uint32_t(BlendFlag_Crop) : 0u);
    // 0.0 below 0, 1.0 above 1, a NaN kept.
    const float opacity = settings.opacity < 0.0f ? 0.0f : settings.opacity > 1.0f ? 1.0f : settings.opacity;
    job.setParamFloat(BlendParam_OpacityFloat, opacity);
    job.params[BlendParam_Clamp] = settings.clamp;
    const uint32_t whole[4] = {0, 0, 1u << output.log2Width, 1u << output.log2Height};
    for (int i = 0; i < 4; ++i) job.params[BlendParam_CropX0 + i] = settings.crop ? settings.rect[i] : whole[i];
}

inline void registerKernelsOnce() {
    static const bool registered = [] {
        registerImageKernels(kFeatureSse2);
        return true;
    }();
    (void)registered;
}

// Runs kernel (mode, variant) over the whole output; reference selects the
// scalar reference instead of the registered kernel.
inline void runBlend(uint32_t mode, uint32_t variant, const BlendSettings& settings, TestImage& out,
                     TestImage& background, TestImage& foreground, TestImage* mask, bool reference = false) {
    registerKernelsOnce();
    ImageJob job{};
    initImageJob(job, blendKernelId(mode, variant), &out.record, &background.record, &foreground.record,
                 mask != nullptr ? &mask->record : nullptr);
    computeDispatchFlags(job);
    writeBlendWords(job, settings, out.record);
    if (reference) job.kernel = blendReferenceKernel;
    runImageJobInline(job);
}

} // namespace korvalith::engine::test
