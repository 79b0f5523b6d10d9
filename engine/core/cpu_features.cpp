/*
 * Folds the CPUID leaf 1 registers into the engine's own feature bits, caches the word in one
 * atomic, and picks the MXCSR value from it. Zero in the cache means not computed yet, which works
 * because a computed word is nonzero.
 */
#include "engine/core/cpu_features.h"

#include <atomic>
#include <cpuid.h>

namespace korvalith::engine {

namespace {
std::atomic<uint32_t> cachedFeatureWord{0};
}

uint32_t cpuFeatureWordFromCpuid(uint32_t ecx, uint32_t edx) {
    uint32_t word = CpuFeature_Computed;
    if (edx & (1u << 23)) word |= CpuFeature_MMX;
    if (edx & (1u << 25)) word |= CpuFeature_SSE;
    if (edx & (1u << 26)) word |= CpuFeature_SSE2;
    if (ecx & (1u << 0)) word |= CpuFeature_SSE3;
    if (ecx & (1u << 9)) word |= CpuFeature_SSSE3;
    if (ecx & (1u << 19)) word |= CpuFeature_SSE41;
    if (ecx & (1u << 29)) word |= CpuFeature_F16C;
    return word;
}

uint32_t cpuFeatureWord() {
    uint32_t word = cachedFeatureWord.load(std::memory_order_relaxed);
    if (word == 0) {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        // A processor without leaf 1 is treated as having none of the listed features.
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) ecx = edx = 0;
        word = cpuFeatureWordFromCpuid(ecx, edx);
        cachedFeatureWord.store(word, std::memory_order_relaxed);
    }
    return word;
}

uint32_t engineMxcsrBits() {
    return (cpuFeatureWord() & CpuFeature_SSE3) ? kMxcsrBitsSse3 : kMxcsrBits;
}

} // namespace korvalith::engine
