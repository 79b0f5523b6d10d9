#include "engine/core/cpu_features.h"

#include <gtest/gtest.h>

using namespace korvalith::engine;

TEST(CpuFeatures, WordFromCpuidRegisters) {
    struct Case {
        uint32_t ecx, edx, word;
    };
    const Case cases[] = {
        {0, 0, CpuFeature_Computed},
        {0, 1u << 26, CpuFeature_Computed | CpuFeature_SSE2},
        {0, (1u << 23) | (1u << 25), CpuFeature_Computed | CpuFeature_MMX | CpuFeature_SSE},
        {(1u << 0) | (1u << 9) | (1u << 19), 0,
         CpuFeature_Computed | CpuFeature_SSE3 | CpuFeature_SSSE3 | CpuFeature_SSE41},
        {1u << 28, 0, CpuFeature_Computed}, // AVX is never reported
        {1u << 29, 0, CpuFeature_Computed | CpuFeature_F16C},
    };
    for (const Case& c : cases) EXPECT_EQ(cpuFeatureWordFromCpuid(c.ecx, c.edx), c.word) << c.ecx << " " << c.edx;
}

TEST(CpuFeatures, CachedWordHasSse2OnThisMachineAndMatchingMxcsrBits) {
    const uint32_t word = cpuFeatureWord();
    EXPECT_NE(word & CpuFeature_SSE2, 0u);
    EXPECT_EQ(cpuFeatureWord(), word);
    EXPECT_EQ(engineMxcsrBits(), (word & CpuFeature_SSE3) ? 0x9FC0u : 0x9F80u);
}
