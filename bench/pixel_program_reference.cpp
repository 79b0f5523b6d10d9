// Built alone with g++ -O2 (and SSE4.1, as the generated code is, so that
// floor is one instruction here too). Operation for operation the function
// graph of pixel_program_bench.cpp: products and sums in the same order,
// the minimum and maximum as MINSS and MAXSS pick, the square root of
// max(r2, 0).
#include "bench/pixel_program_reference.h"

#include <cmath>
#include <cstring>

namespace korvalith::bench {

namespace {

inline float minimum(float a, float b) { return a < b ? a : b; }
inline float maximum(float a, float b) { return a > b ? a : b; }

} // namespace

void ringsOverCheckerReference(const native::EngineConstantPool*, native::NativeCallState* state, const void*, float*) {
    float position[2];
    std::memcpy(position, state->valueBlock + native::DynamicValueWord_PixelX, sizeof(position));
    const float u = position[0] * 4.0f - 2.0f;
    const float v = position[1] * 4.0f - 2.0f;
    const float r2 = u * u + v * v;
    const float r3 = std::sqrt(maximum(r2, 0.0f)) * 3.0f;
    const float ring = r3 - std::floor(r3);
    const float band = std::fabs(ring - 0.5f);
    const float t = minimum(maximum(band * 6.0f - 1.5f, 0.0f), 1.0f);
    const float cells = std::floor(u * 2.0f) + std::floor(v * 2.0f);
    const float parity = cells - std::floor(cells * 0.5f) * 2.0f;
    const float shade = t * 0.75f + parity * 0.25f;
    state->results[0] = shade * (1.0f - r2 * 0.1f);
}

} // namespace korvalith::bench
