// Deterministic RGBA8 test pictures that look more like photographs and
// renders than noise does: smooth colour gradients, discs with hard edges,
// a fine periodic texture, flat areas and mild grain, with an alpha channel
// of soft and hard regions. Codecs are measured on these in tests and
// benchmarks. Header-only; raster order, 4 bytes a pixel.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace korvalith::testing {

inline std::vector<uint8_t> syntheticRgba(uint32_t width, uint32_t height, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    struct Disc {
        float x, y, radius;
        float colour[4];
    };
    std::vector<Disc> discs(6);
    for (Disc& disc : discs) {
        disc.x = unit(random) * float(width);
        disc.y = unit(random) * float(height);
        disc.radius = (0.05f + 0.2f * unit(random)) * float(std::min(width, height));
        for (float& c : disc.colour) c = 255.0f * unit(random);
    }
    const float phase = 6.2831853f * unit(random);
    std::normal_distribution<float> grain(0.0f, 3.0f);
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const float u = float(x) / float(width), v = float(y) / float(height);
            float colour[4] = {40.0f + 180.0f * u, 60.0f + 150.0f * v, 200.0f - 150.0f * u * v,
                               255.0f * (1.0f - 0.8f * u)};
            // Fine texture in the lower half, flat colour in the top band.
            if (v > 0.5f) {
                const float wave = 25.0f * std::sin(0.7f * float(x) + phase) * std::cos(0.45f * float(y));
                for (uint32_t c = 0; c < 3; ++c) colour[c] += wave;
            }
            if (v < 0.125f) colour[0] = colour[1] = colour[2] = 128.0f;
            for (const Disc& disc : discs) {
                const float dx = float(x) - disc.x, dy = float(y) - disc.y;
                if (dx * dx + dy * dy < disc.radius * disc.radius)
                    for (uint32_t c = 0; c < 4; ++c) colour[c] = disc.colour[c];
            }
            uint8_t* pixel = &pixels[(size_t(y) * width + x) * 4];
            for (uint32_t c = 0; c < 4; ++c) {
                const float noisy = colour[c] + (c < 3 && v >= 0.125f ? grain(random) : 0.0f);
                pixel[c] = uint8_t(std::clamp(noisy, 0.0f, 255.0f) + 0.5f);
            }
        }
    }
    return pixels;
}

} // namespace korvalith::testing
