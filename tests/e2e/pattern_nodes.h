// Shared by the end-to-end tests of image nodes: a pattern of two
// overlapping rectangles drawn by blends of uniform colours, in the size,
// bit depth and colour mode of a layout, and the way back from its
// delivered pixels to the tiled working image the nodes read.
#pragma once

#include "engine/core/image_job.h"
#include "tests/e2e/linked_render_fixture.h"
#include "tests/support/sampling_reference/test_image.h"

#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace korvalith::testing {

constexpr uint32_t kBlendKind = 2, kUniformKind = 12;
constexpr uint32_t kValueInline = 1;

// The graph's images: kind pair, size and bit depth shared by every node.
struct Layout {
    bool colour;
    uint32_t log2Width, log2Height, bitDepth;

    uint32_t word(uint32_t kindPair, uint32_t high = 0) const {
        return assemblyNodeWord(kindPair + (colour ? 1 : 0), log2Width, log2Height, bitDepth, high);
    }
    uint32_t workingCode() const {
        if (colour) return bitDepth == 0 ? engine::ImageFormat_Rgba8 : engine::ImageFormat_Rgba32F;
        return bitDepth < 2 ? engine::ImageFormat_L16 : engine::ImageFormat_L32F;
    }
    // The output format that delivers the working pixels unchanged (15-bit
    // grey widened to 16 bits).
    uint32_t exactFormat() const {
        switch (workingCode()) {
        case engine::ImageFormat_Rgba8: return KorvalithPixelFormat_RGBA8;
        case engine::ImageFormat_Rgba32F: return KorvalithPixelFormat_RGBA32F;
        case engine::ImageFormat_L16: return KorvalithPixelFormat_L16;
        default: return KorvalithPixelFormat_L32F;
        }
    }
};

inline Bytes colourWords(const Layout& layout, const std::array<float, 4>& c) {
    return layout.colour ? words({f32Bits(c[0]), f32Bits(c[1]), f32Bits(c[2]), f32Bits(c[3])}) : words({f32Bits(c[0])});
}

inline NodeSpec uniform(const Layout& layout, const std::array<float, 4>& c) {
    return {layout.word(kUniformKind, kValueInline), colourWords(layout, c)};
}

// Copy of foreground over background inside a crop rectangle (x0, y0, x1,
// y1 in 1/32768 of the size), opacity 1, alpha mode 1.
inline NodeSpec rectangle(const Layout& layout, uint32_t background, uint32_t foreground, std::array<uint16_t, 4> crop) {
    const uint32_t definition = kValueInline << 4 | 1u << 6 | 1u << 11;
    return {layout.word(kBlendKind), words({definition, background, foreground, f32Bits(1.0f),
                                            uint32_t(crop[0]) | uint32_t(crop[1]) << 16,
                                            uint32_t(crop[2]) | uint32_t(crop[3]) << 16})};
}

// Five nodes from index first: a background, two colours and two crops;
// the last of them (first + 4) is the pattern.
inline std::vector<NodeSpec> patternNodes(const Layout& layout, uint32_t first,
                                          const std::array<std::array<float, 4>, 3>& colours = {
                                              {{0.1f, 0.2f, 0.3f, 1.0f}, {0.9f, 0.4f, 0.1f, 0.8f}, {0.2f, 0.95f, 0.6f, 1.0f}}}) {
    return {uniform(layout, colours[0]), uniform(layout, colours[1]),
            rectangle(layout, first, first + 1, {0x1000, 0x2000, 0x5000, 0x6800}), uniform(layout, colours[2]),
            rectangle(layout, first + 2, first + 3, {0x4000, 0x0800, 0x7800, 0x3000})};
}

// A delivered level of working pixels back in tiled form.
inline std::unique_ptr<test::OwnedImage> tiledFromDelivered(const RenderedLevel& level, const Layout& layout) {
    auto image = std::make_unique<test::OwnedImage>(layout.log2Width, layout.log2Height, uint8_t(layout.workingCode()));
    const uint32_t pixelBytes = uint32_t(image->size() >> (layout.log2Width + layout.log2Height));
    for (uint32_t y = 0; y < level.height; ++y) {
        for (uint32_t x = 0; x < level.width; ++x) {
            uint8_t* to = image->bytes() + engine::tiledPixelIndex(x, y, layout.log2Width) * pixelBytes;
            std::memcpy(to, level.bytes.data() + (uint64_t(y) * level.width + x) * pixelBytes, pixelBytes);
            if (layout.workingCode() == engine::ImageFormat_L16) {
                uint16_t value;
                std::memcpy(&value, to, 2);
                value >>= 1;
                std::memcpy(to, &value, 2);
            }
        }
    }
    return image;
}

// How many different pixels a delivered level holds (by FNV-1a hashes of
// their bytes).
inline size_t distinctPixels(const RenderedLevel& level) {
    const std::vector<uint8_t>& bytes = level.bytes;
    const size_t pixelBytes = bytes.size() / (size_t(level.width) * level.height);
    std::set<uint64_t> values;
    for (size_t at = 0; at < bytes.size(); at += pixelBytes) {
        uint64_t hash = 0xCBF29CE484222325;
        for (size_t i = at; i < at + pixelBytes; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3;
        values.insert(hash);
    }
    return values.size();
}

} // namespace korvalith::testing
