// The target description: native-code decision, CPU/ABI word, target word
// and the predicates over engine ids.
#include "linker/target_desc.h"

#include "korvalith/linker_api.h"

#include <gtest/gtest.h>

namespace korvalith::linker {
namespace {

// The options array is static, so it starts zeroed and outlives every returned TargetDesc, but all
// calls share it: a later call overwrites the CPU option of an earlier one. Use each target before
// making the next.
TargetDesc makeTarget(uint32_t engineId, uint64_t cpuOption) {
    static uint64_t options[5];
    options[KorvalithLinkerContextOption_CpuTarget] = cpuOption;
    return TargetDesc(engineId, options, nullptr);
}

TEST(TargetDescTest, NativeCodeAndCpuTargetFollowTheOptionAndEngine) {
    // The 0x10000 rows take their CPU word from the host, so their expected values depend on
    // whether it reports SSE4.1.
    const bool sse41 = (cpuFeatureMask() & kCpuFeatureSse41) != 0;
    struct Case {
        uint32_t engine;
        uint64_t option;
        uint32_t nativeCode;
        uint32_t cpuTarget;
        // Native code sits in bit 0, bits 8 to 15 of cpuTarget stay in place and its low byte
        // moves up to bit 16: 0x103 with native code gives 0x30000 + 0x100 + 1 = 0x00030101.
        uint32_t targetWord;
    } cases[] = {
        {19, 0x1000, 0, 0, 0},
        {27, 0x101, 0, 0, 0},
        {23, 0x103, 1, 1, 0x00010001},
        {23, 0x1000, 0, 0, 0},
        {19, 0, 1, 0, 0x00000001},
        {19, 0x101, 1, 0x101, 0x00010101},
        {19, 0x103, 1, 0x103, 0x00030101},
        {19, 0x10000, 1, sse41 ? 0x101u : 1u, sse41 ? 0x00010101u : 0x00010001u},
        {99, 0x10000, 1, sse41 ? 0x101u : 1u, sse41 ? 0x00010101u : 0x00010001u},
        {19, 0x100000003, 1, 3, 0x00030001}, // only the low 32 bits are read
    };
    for (const Case& c : cases) {
        const TargetDesc target = makeTarget(c.engine, c.option);
        // A failure prints the option in decimal, so 0x1000 shows as 4096.
        EXPECT_EQ(target.nativeCode, c.nativeCode) << c.engine << " " << c.option;
        EXPECT_EQ(target.cpuTarget, c.cpuTarget) << c.engine << " " << c.option;
        EXPECT_EQ(target.targetWord(), c.targetWord) << c.engine << " " << c.option;
    }
}

TEST(TargetDescTest, PredicatesOverEngineIds) {
    const KorvalithLinkerEngineDesc* rows = korvalithLinkerGetEnginesList();
    // The engine list ends at a row with id 0, which is why id 0 is checked separately after the
    // loop.
    for (; rows->engineId != 0; ++rows) {
        const TargetDesc target = makeTarget(rows->engineId, 0x10000);
        const uint32_t id = rows->engineId;
        EXPECT_EQ(target.isGpu(), !(id == 16 || id == 19 || id == 22 || id == 27)) << id;
        EXPECT_EQ(target.isOpenGl(), id == 12 || id == 15) << id;
        EXPECT_EQ(target.isArm64(), id == 1 || id == 3 || id == 5 || id == 15 || id == 22 || id == 23) << id;
        EXPECT_EQ(target.isNativeCodeEngine(), id != 27) << id;
        // The Dxbc and Glsl330 ids are GPU engines too, so they must be matched before the general
        // isGpu case.
        const ShaderForm expected = (id == 7 || id == 11)   ? ShaderForm::Dxbc
                                    : (id == 12 || id == 15) ? ShaderForm::Glsl330
                                    : target.isGpu()         ? ShaderForm::Glsl450
                                                             : ShaderForm::None;
        EXPECT_EQ(target.shaderForm(), expected) << id;
    }
    EXPECT_TRUE(makeTarget(0, 0x10000).isGpu());
    // Id 0 counts as a GPU yet has no shader form, so isGpu alone does not imply one.
    EXPECT_EQ(makeTarget(0, 0x10000).shaderForm(), ShaderForm::None);
    EXPECT_TRUE(makeTarget(99, 0x10000).isGpu());
}

TEST(TargetDescTest, FeatureMaskIsNeverZeroAndHasNoAvx) {
    const uint32_t mask = cpuFeatureMask();
    // Bit 9 is expected on every host, which keeps the mask nonzero.
    EXPECT_NE(mask & (1u << 9), 0u);
    EXPECT_EQ(mask & (1u << 7), 0u);
    EXPECT_NE(mask & (1u << 3), 0u) << "x86-64 always has SSE2";
    EXPECT_EQ(cpuFeatureMask(), mask);
}

} // namespace
} // namespace korvalith::linker
