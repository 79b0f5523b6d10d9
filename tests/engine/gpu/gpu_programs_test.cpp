// The program table and the dynamic-program cache.
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_programs.h"
#include "tests/engine/gpu/gpu_layer_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

using namespace korvalith::engine::gpu;
using namespace korvalith::testing;

namespace {

// Tests how GPU programs are built, found again and destroyed, using the counters of the mock
// backend to tell a build from a cache hit. Built-in programs are looked up by number in a table,
// and their uniform layouts are checked against fixed offsets. Dynamic programs are found by the
// digest of their source in a cache of limited size, which evicts the least recently used one and
// remembers rejected digests separately.
class ProgramTableTest : public GpuLayerTest {
protected:
    ProgramTable& table() { return gpu().programs; }
};

// The table is indexed by the fragment program alone. Program 4 is first built with vertex shader
// 1, so the later request with vertex shader 0 gets the same object and builds nothing.
TEST_F(ProgramTableTest, AProgramKeepsTheVertexShaderOfItsFirstRequest) {
    GpuProgram* first = getProgram(table(), 1, 4);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->vertex, 1u);
    EXPECT_EQ(getProgram(table(), 0, 4), first);
    EXPECT_EQ(mockGpuBackend().programsBuilt, 1u);
    EXPECT_EQ(mockGpuBackend().vertexShadersBuilt, 1u);
    EXPECT_EQ(getVertexShader(table(), 0), getVertexShader(table(), 0));
    // Only the direct request built shader 0, and its second lookup reused it, so the count goes
    // from 1 to 2.
    EXPECT_EQ(mockGpuBackend().vertexShadersBuilt, 2u);
}

// The two counts are themselves the first numbers out of range, and they must be refused before
// the backend is asked to build.
TEST_F(ProgramTableTest, NumbersOutsideTheTableGiveNothing) {
    EXPECT_EQ(getProgram(table(), 0, kBuiltinFragmentPrograms), nullptr);
    EXPECT_EQ(getProgram(table(), kBuiltinVertexShaders, 0), nullptr);
    EXPECT_EQ(getVertexShader(table(), kBuiltinVertexShaders), nullptr);
    EXPECT_EQ(mockGpuBackend().programsBuilt, 0u);
}

// A failed build must leave the slot empty rather than marked as failed, or the second request
// could not succeed.
TEST_F(ProgramTableTest, AProgramThatCannotBeBuiltIsTriedAgain) {
    mockGpuBackend().failPrograms = true;
    EXPECT_EQ(getProgram(table(), 0, 29), nullptr);
    mockGpuBackend().failPrograms = false;
    EXPECT_NE(getProgram(table(), 0, 29), nullptr);
}

TEST_F(ProgramTableTest, ReleaseDestroysEveryBuiltProgram) {
    for (uint32_t program : {0u, 29u, 31u}) getProgram(table(), 0, program);
    destroyPrograms(table());
    EXPECT_EQ(mockGpuBackend().programsDestroyed, 3u);
    // The slot is cleared as well as the program destroyed, so a later lookup cannot return a
    // dangling pointer.
    EXPECT_EQ(table().programs[29], nullptr);
}

TEST(BuiltinProgramLayouts, NamesOffsetsAndVertexShaders) {
    struct Case {
        uint32_t program;
        uint32_t member;
        const char* name;
        uint16_t offset, blockSize;
        uint8_t vertex;
    };
    // Each row gives program, member index, name, byte offset, block size and vertex shader.
    // Member 2 of program 4, for instance, starts at byte 16 of a 24-byte block, which leaves 8
    // bytes from its start to the end.
    const Case cases[] = {{1, 1, "in0tr", 16, 64, 0},   {4, 2, "gselr", 16, 24, 1},  {15, 3, "mux1", 96, 160, 0},
                          {29, 3, "b", 36, 40, 0},      {31, 6, "clamprng", 96, 104, 0},
                          {55, 1, "premul", 48, 52, 2}, {59, 1, "uvs", 16, 144, 0}, {63, 1, "in1offs", 4, 8, 0}};
    for (const Case& c : cases) {
        const BuiltinProgramLayout* layout = builtinProgramLayout(c.program);
        ASSERT_NE(layout, nullptr);
        EXPECT_STREQ(layout->members[c.member].name, c.name) << c.program;
        EXPECT_EQ(layout->members[c.member].offset, c.offset) << c.program;
        EXPECT_EQ(layout->blockSize, c.blockSize) << c.program;
        EXPECT_EQ(layout->vertexShader, c.vertex) << c.program;
    }
    // A program may have samplers and yet no uniform block, so a block size of 0 is a valid layout
    // and not a missing one.
    EXPECT_EQ(builtinProgramLayout(0)->blockSize, 0);
    EXPECT_STREQ(builtinProgramLayout(0)->samplers[0], "inp");
    EXPECT_EQ(builtinProgramLayout(64), nullptr);
    for (uint32_t shape = 0; shape < 17; ++shape) {
        const uint32_t program = patternShapeProgram(shape);
        // The numbers 40 to 57 without 55 are 17 programs, as many as there are shapes. Program 55
        // also uses vertex shader 2, so only this line would catch a shape mapped to it.
        EXPECT_TRUE(program >= 40 && program <= 57 && program != 55) << shape;
        EXPECT_EQ(builtinProgramLayout(program)->vertexShader, 2) << shape;
    }
}

// --- Dynamic programs ---

struct ShaderRecord {
    std::array<uint8_t, kShaderDigestBytes> digest{};
    std::string text;
    // The result points into this record's digest and text, so the record has to outlive its use.
    DynamicShaderSource source() const {
        return DynamicShaderSource{digest.data(), text.data(), uint32_t(text.size()), 32, 1};
    }
};

// The number goes into the first four digest bytes, lowest first: 1000 becomes E8 03 00 00. The
// text has no part in the digest, which lets a test pair one digest with two texts.
ShaderRecord recordOf(uint32_t number, std::string text = "void main() {}") {
    ShaderRecord record;
    for (uint32_t i = 0; i < 4; ++i) record.digest[i] = uint8_t(number >> (8 * i));
    record.digest[15] = 0x5A;
    record.text = std::move(text);
    return record;
}

class DynamicProgramTest : public GpuLayerTest {
protected:
    GpuProgram* get(const ShaderRecord& record) {
        return getDynamicProgram(gpu().dynamicPrograms, gpu().programs, 0, record.source());
    }
};

TEST_F(DynamicProgramTest, TheLeastRecentlyUsedOf257IsEvicted) {
    std::array<GpuProgram*, kDynamicProgramCacheSize> programs{};
    // Filling the cache in order makes record 0 the least recently used one until it is asked for
    // again below.
    for (uint32_t i = 0; i < kDynamicProgramCacheSize; ++i) programs[i] = get(recordOf(i));
    EXPECT_EQ(gpu().dynamicPrograms.count, kDynamicProgramCacheSize);
    EXPECT_EQ(get(recordOf(0)), programs[0]); // used again: now the most recent
    get(recordOf(1000));
    EXPECT_EQ(gpu().dynamicPrograms.count, kDynamicProgramCacheSize);
    // Record 1 was evicted here, since the hit on record 0 had just moved that one to the recent
    // end.
    EXPECT_EQ(mockGpuBackend().dynamicProgramsDestroyed, 1u);
    EXPECT_EQ(mockGpuBackend().dynamicProgramsBuilt, kDynamicProgramCacheSize + 1);
    EXPECT_EQ(get(recordOf(0)), programs[0]); // kept
    get(recordOf(1));                          // the evicted one is built again
    EXPECT_EQ(mockGpuBackend().dynamicProgramsBuilt, kDynamicProgramCacheSize + 2);
    EXPECT_EQ(mockGpuBackend().dynamicProgramsDestroyed, 2u); // 2 was the least recent now
    EXPECT_NE(get(recordOf(2)), nullptr);
    // The three builds beyond the cache size are those of records 1000, 1 and 2, each of which had
    // to push another program out.
    EXPECT_EQ(mockGpuBackend().dynamicProgramsBuilt, kDynamicProgramCacheSize + 3);
}

// Lookup compares digests and never the text, so the second source is not compiled although it
// differs.
TEST_F(DynamicProgramTest, AMatchingDigestIsNotRecompiled) {
    GpuProgram* first = get(recordOf(7, "void main() { a(); }"));
    EXPECT_EQ(get(recordOf(7, "void main() { b(); }")), first);
    EXPECT_EQ(mockGpuBackend().dynamicProgramsBuilt, 1u);
}

// Counts the calls that reached the driver, rejected ones included, whereas dynamicProgramsBuilt
// counts only the programs that came out of them.
class DynamicProgramTestWithCompiles : public DynamicProgramTest {
protected:
    // Shaders offered to the driver so far.
    size_t compiles() const {
        const std::vector<std::string>& calls = mockGpuBackend().calls;
        return size_t(std::count(calls.begin(), calls.end(), "createDynamicProgram"));
    }
};

TEST_F(DynamicProgramTestWithCompiles, ARejectedShaderGivesNoProgramAndTakesNoSlot) {
    get(recordOf(1));
    EXPECT_EQ(get(recordOf(2, "#error rejected")), nullptr);
    EXPECT_EQ(gpu().dynamicPrograms.count, 1u);
    EXPECT_EQ(compiles(), 2u);
    // Remembered by its digest: the node falls back at once, without the
    // driver being asked again.
    for (int render = 0; render < 3; ++render) EXPECT_EQ(get(recordOf(2, "#error rejected")), nullptr);
    EXPECT_EQ(gpu().dynamicPrograms.count, 1u);
    EXPECT_EQ(compiles(), 2u);
}

TEST_F(DynamicProgramTestWithCompiles, TheOldestOfTheRememberedRejectionsIsForgottenFirst) {
    // The loop runs to kRejectedShaderMemo inclusive and so rejects one digest more than the
    // memory holds, which drops number 100.
    for (uint32_t i = 0; i <= kRejectedShaderMemo; ++i) EXPECT_EQ(get(recordOf(100 + i, "#error")), nullptr);
    EXPECT_EQ(compiles(), kRejectedShaderMemo + 1);
    EXPECT_EQ(get(recordOf(100 + kRejectedShaderMemo, "#error")), nullptr); // the newest: remembered
    EXPECT_EQ(get(recordOf(101, "#error")), nullptr);                       // the oldest kept
    EXPECT_EQ(compiles(), kRejectedShaderMemo + 1);
    EXPECT_EQ(get(recordOf(100, "#error")), nullptr); // forgotten: offered again
    // The extra call is the second offer of number 100; the two lookups before it were answered
    // from memory.
    EXPECT_EQ(compiles(), kRejectedShaderMemo + 2);
    // A digest the driver takes is built as ever.
    EXPECT_NE(get(recordOf(5)), nullptr);
    EXPECT_EQ(mockGpuBackend().dynamicProgramsBuilt, 1u);
}

TEST_F(DynamicProgramTest, ContextReleaseDestroysEveryProgram) {
    for (uint32_t i = 0; i < 5; ++i) get(recordOf(i));
    getProgram(gpu().programs, 0, 3);
    gpu().currentHandle = nullptr;
    ASSERT_EQ(korvalithContextRelease(context), 0u);
    // The context is gone after the release, so the checks below read only the mock backend's
    // counters and not gpu().
    context = nullptr;
    EXPECT_EQ(mockGpuBackend().dynamicProgramsDestroyed, 5u);
    EXPECT_EQ(mockGpuBackend().programsDestroyed, 1u);
    EXPECT_EQ(mockGpuBackend().deviceReleases, 1u);
}

} // namespace
