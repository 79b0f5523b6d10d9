// Test and benchmark support for the CPU kernels: images that own aligned
// pixel memory, random and edge-value fills, and inline job runs through the
// registered kernel tables.
#pragma once

#include "engine/core/image_job.h"
#include "engine/cpu/kernels/tile_order.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <iterator>
#include <random>

namespace korvalith::test {

using engine::TiledImage;

// The working format an image format code stands for, in the order kernel
// slots follow it: L16 for L8 and L16, L32F for L16F and L32F, RGBA8 for
// RGBA8 and RGBA16, RGBA32F for RGBA16F and RGBA32F. Models number slots
// with it instead of with the engine's own helper.
inline engine::FormatVariant workingFormatSlot(uint32_t formatByte) {
    switch (formatByte & engine::ImageFormat_CodeMask) {
    case engine::ImageFormat_L16F:
    case engine::ImageFormat_L32F: return engine::FormatVariant_L32F;
    case engine::ImageFormat_Rgba8:
    case engine::ImageFormat_Rgba16: return engine::FormatVariant_Rgba8;
    case engine::ImageFormat_Rgba16F:
    case engine::ImageFormat_Rgba32F: return engine::FormatVariant_Rgba32F;
    default: return engine::FormatVariant_L16;
    }
}

class OwnedImage {
public:
    OwnedImage(uint32_t log2Width, uint32_t log2Height, uint8_t format) {
        image_.log2Width = uint8_t(log2Width);
        image_.log2Height = uint8_t(log2Height);
        image_.format = format;
        size_ = engine::imageByteSize(image_);
        memory_.reset(static_cast<uint8_t*>(std::aligned_alloc(64, (size_ + 63) & ~size_t(63))));
        std::memset(memory_.get(), 0xCD, size_);
        image_.pixels = memory_.get();
    }

    TiledImage* get() { return &image_; }
    const TiledImage& image() const { return image_; }
    uint8_t* bytes() { return memory_.get(); }
    const uint8_t* bytes() const { return memory_.get(); }
    size_t size() const { return size_; }
    uint32_t width() const { return 1u << image_.log2Width; }
    uint32_t height() const { return 1u << image_.log2Height; }

    // Random bytes, with every 32-bit word of a float image replaced by a
    // float drawn from -0.5..1.5 unless specials is set, in which case a
    // few words take edge values (0, 1, -0, NaN, infinities, denormals,
    // values just outside 0..1).
    void fillRandom(uint32_t seed, bool specials = false) {
        std::mt19937 random(seed);
        for (size_t i = 0; i < size_; ++i) memory_.get()[i] = uint8_t(random());
        const uint32_t code = engine::formatCode(image_.format);
        if (code != engine::ImageFormat_L32F && code != engine::ImageFormat_Rgba32F) return;
        std::uniform_real_distribution<float> unit(-0.5f, 1.5f);
        static const uint32_t kEdgeBits[] = {0x00000000, 0x3F800000, 0x80000000, 0x7FC00000, 0x7F800000,
                                             0xFF800000, 0x00000001, 0x3F7FFFFF, 0x3F800001, 0xBF800000,
                                             0x477FE000, 0x33800000, 0x3F000000, 0xFFC00001};
        for (size_t i = 0; i < size_ / 4; ++i) {
            uint32_t bits = std::bit_cast<uint32_t>(unit(random));
            if (specials && random() % 4 == 0) bits = kEdgeBits[random() % std::size(kEdgeBits)];
            std::memcpy(memory_.get() + 4 * i, &bits, 4);
        }
    }

private:
    struct Free {
        void operator()(uint8_t* pointer) const { std::free(pointer); }
    };
    TiledImage image_{};
    size_t size_ = 0;
    std::unique_ptr<uint8_t, Free> memory_;
};

// One pixel of a tiled image, by its coordinates.
template <typename T> T pixelOf(const OwnedImage& image, uint32_t x, uint32_t y) {
    T value;
    std::memcpy(&value, image.bytes() + engine::tiledPixelIndex(x, y, image.image().log2Width) * sizeof(T), sizeof(T));
    return value;
}
template <typename T> void setPixel(OwnedImage& image, uint32_t x, uint32_t y, T value) {
    std::memcpy(image.bytes() + engine::tiledPixelIndex(x, y, image.image().log2Width) * sizeof(T), &value, sizeof(T));
}

inline void registerKernelsOnce() {
    static const bool registered = [] {
        engine::registerImageKernels(8);
        return true;
    }();
    (void)registered;
}

// A job with the given kernel and images, run on the calling thread the way
// the workers would: setup, then every tile (or one whole-image call).
class InlineJob {
public:
    InlineJob(engine::ImageKernelId id, TiledImage* output, TiledImage* input1, TiledImage* input3 = nullptr)
        : job_(std::make_unique<engine::ImageJob>()) {
        registerKernelsOnce();
        std::memset(job_->params, 0, sizeof job_->params);
        job_->edgeMode = 0;
        engine::initImageJob(*job_, id, output, input1, nullptr, input3);
        engine::computeDispatchFlags(*job_);
    }
    engine::ImageJob& job() { return *job_; }
    InlineJob& word(uint32_t index, uint32_t value) {
        job_->params[index] = value;
        return *this;
    }
    InlineJob& tiling(uint32_t value) {
        job_->edgeMode = value;
        return *this;
    }
    void run() { engine::runImageJobInline(*job_); }

private:
    std::unique_ptr<engine::ImageJob> job_;
};

// Equal bits, or both NaN (arithmetic on NaNs may carry either payload).
inline bool sameFloat(uint32_t a, uint32_t b) {
    return a == b || (std::isnan(std::bit_cast<float>(a)) && std::isnan(std::bit_cast<float>(b)));
}

// Index of the first 32-bit word (byte for 8/16-bit formats compared
// bytewise) where two images differ, or -1.
inline long firstDifference(const OwnedImage& a, const OwnedImage& b) {
    const uint32_t code = engine::formatCode(a.image().format);
    const bool floats = code == engine::ImageFormat_L32F || code == engine::ImageFormat_Rgba32F;
    if (!floats) {
        for (size_t i = 0; i < a.size(); ++i)
            if (a.bytes()[i] != b.bytes()[i]) return long(i);
        return -1;
    }
    for (size_t i = 0; i < a.size() / 4; ++i) {
        uint32_t x, y;
        std::memcpy(&x, a.bytes() + 4 * i, 4);
        std::memcpy(&y, b.bytes() + 4 * i, 4);
        if (!sameFloat(x, y)) return long(i);
    }
    return -1;
}

} // namespace korvalith::test
