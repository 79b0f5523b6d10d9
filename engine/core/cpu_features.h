// Processor features read once per process from CPUID leaf 1.
#pragma once

#include <cstdint>

namespace korvalith::engine {

enum CpuFeatureBit : uint32_t {
    CpuFeature_MMX = 1u << 0,
    CpuFeature_SSE = 1u << 2,
    CpuFeature_SSE2 = 1u << 3,
    CpuFeature_SSE3 = 1u << 4,
    CpuFeature_SSSE3 = 1u << 5,
    CpuFeature_SSE41 = 1u << 6,
    CpuFeature_Computed = 1u << 9, // always set, so a computed word is never 0
    CpuFeature_F16C = 1u << 10,
};

// Feature word from the registers of CPUID leaf 1. AVX (bit 7) is never
// reported: generated code and kernels are SSE only.
uint32_t cpuFeatureWordFromCpuid(uint32_t ecx, uint32_t edx);

// The process-wide cached word; computed on first use without a lock
// (concurrent first uses store the same value).
uint32_t cpuFeatureWord();

// Flush-to-zero and all exception masks; denormals-are-zero as well when
// the processor has SSE3.
constexpr uint32_t kMxcsrBits = 0x9F80;
constexpr uint32_t kMxcsrBitsSse3 = 0x9FC0;
uint32_t engineMxcsrBits();

} // namespace korvalith::engine
