// Models of the pattern instances and of the 17 pattern shapes, for the
// tests that draw them: an instance in the instance buffer's layout, its
// shape-local coordinates at a point, and each shape's output as a factor
// of the instance colour with its support and constant term.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace korvalith::testing::gl {

// One pattern instance in the instance buffer's layout.
struct PatternInstanceModel {
    float colour[3];
    float intensity;
    float extent[2];
    float centre[2];
    float scale[2];
    float turns;
    float parameter;

    std::vector<float> words() const {
        return {colour[0], colour[1], colour[2], intensity, extent[0], extent[1], centre[0], centre[1],
                scale[0],  scale[1],  turns,     parameter};
    }

    // Shape-local coordinates at a point of pattern space: the offset from
    // the centre rotated back and measured in half scales.
    std::array<float, 2> localAt(float x, float y) const {
        const float a = 6.2831855f * turns;
        const float dx = 2 * (x - centre[0]), dy = 2 * (y - centre[1]);
        return {(dx * std::cos(a) + dy * std::sin(a)) / scale[0], (-dx * std::sin(a) + dy * std::cos(a)) / scale[1]};
    }

    std::array<float, 4> flatColour() const {
        return {colour[0] * intensity, colour[1] * intensity, colour[2] * intensity, intensity};
    }
};

// The shapes' outputs as factors of the instance colour, with their
// support (fragments outside are discarded) and constant term.
struct ShapeCase {
    uint32_t shape;
    bool disc;
    std::function<float(float u, float v, float r2, float p)> factor;
    bool addsParameter = false;
};

inline float smoothFallModel(float t) { return 1 + t * t * (2 * t - 3); }

inline std::vector<ShapeCase> shapeCases() {
    const auto square = [](float x) { return x * x; };
    return {
        {0, false, [](float, float, float, float) { return 1.0f; }},
        {1, true, [](float, float, float, float) { return 1.0f; }},
        {2, true, [](float, float, float r2, float) { return 1 - r2; }},
        {3, true, [](float, float, float r2, float) { return std::pow(1 - r2, 4.0f); }},
        {4, true, [](float, float, float r2, float) { return std::clamp(std::exp(-11.1f * r2) - 1.51e-05f, 0.0f, 1.0f); }},
        {5, true, [](float, float, float r2, float) { return std::pow(1 - std::sqrt(r2), 4.0f); }},
        {6, false, [](float u, float v, float, float) { return 1 - std::max(std::fabs(u), std::fabs(v)); }},
        {7, false,
         [](float u, float v, float, float p) {
             const auto s = [p](float w) {
                 const float t = std::clamp((1 - std::fabs(w)) / (p + 1e-10f), 0.0f, 1.0f);
                 return 3 * t * t - 2 * t * t * t;
             };
             return s(u) * s(v);
         }},
        {8, false, [](float u, float, float, float p) { return 0.5f * (u + 1) * (1 - p); }},
        {9, true,
         [](float u, float, float r2, float p) {
             const float a = (6 * p + 1.5f) * u;
             const float f = a - std::floor(a + 0.5f);
             const float g = 0.25f - std::fabs(f);
             const float h = 1 - 4 * std::fabs(g);
             const float q = h * h - 1;
             const float w = (g > 0 ? 1.0f : g < 0 ? -1.0f : 0.0f) * q * (0.223936677f * q - 0.776063323f);
             return (1 - r2) * (0.5f * w + 0.5f);
         }},
        {10, true,
         [](float u, float, float r2, float p) {
             return std::pow(1 - r2, 4.0f) * smoothFallModel(std::clamp(u / (1 - p), 0.0f, 1.0f));
         }},
        {11, true,
         [square](float u, float, float r2, float) { return std::pow(1 - r2, 4.0f) * square(1 - std::fabs(u)); }},
        {12, true,
         [square](float u, float, float r2, float p) {
             return 6.75f * r2 * square(1 - r2) * smoothFallModel(std::clamp(0.5f * (u + 1) / (1 - p), 0.0f, 1.0f));
         }},
        {13, false,
         [square](float u, float v, float, float p) {
             return std::clamp(1 - 20 * (v * v + square(std::clamp(std::fabs(u) - 0.77f * p, 0.0f, 1.0f))), 0.0f, 1.0f);
         }},
        {14, true, [](float, float, float r2, float) { return 1 - std::sqrt(r2); }},
        {15, false, [](float u, float, float, float) { return 0.5f * (u + 1); }, true},
        {16, true, [](float, float, float r2, float) { return std::sqrt(1 - r2); }, true},
    };
}

} // namespace korvalith::testing::gl
