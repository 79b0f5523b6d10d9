/*
 * Covers the module's normal variant, as the fixture loads it: the heap's alignment and realloc
 * rules, virtual memory reservations and the stack arena. The arena tests read the bookkeeping at
 * the front of the caller's buffer, so they depend on its layout: the growth size at byte 0, a
 * chunk record at byte 8 and data from byte 32.
 */
#include "memory/memory_fixture.h"

#include <cstring>

namespace korvalith::render::test {
namespace {

using GeneralAllocator = MemoryModuleTest;

struct AlignmentCase {
    uint32_t align;
    bool gives;
    // Read only when a block was given, so the 0 in refused rows never becomes a divisor.
    uint64_t guaranteed; // the address is a multiple of this
};

// Alignments 2 and 4 are expected to give 8, while 1 promises nothing. Zero and values that are no
// power of two give null.
TEST_F(GeneralAllocator, AlignmentRules) {
    const AlignmentCase cases[] = {
        {1, true, 1},      {2, true, 8},     {4, true, 8},   {8, true, 8},   {16, true, 16},
        {64, true, 64},    {4096, true, 4096}, {0, false, 0}, {3, false, 0},  {12, false, 0},
        {24, false, 0},
    };
    for (const auto& c : cases) {
        void* block = heap().alloc(heap().userData, 100, c.align);
        EXPECT_EQ(block != nullptr, c.gives) << c.align;
        if (block) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.guaranteed, 0u) << c.align;
            std::memset(block, 0xAB, 100);
        }
        // Refused rows come here with null, which free has to accept.
        heap().free(heap().userData, block);
    }
}

TEST_F(GeneralAllocator, ReallocFreesOnZeroAndAllocatesFromNull) {
    void* block = heap().realloc(heap().userData, nullptr, 0, 40);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, 40);
    // A new size of 0 releases the block, so no free follows.
    EXPECT_EQ(heap().realloc(heap().userData, block, 40, 0), nullptr);
}

// The C library's realloc would give its default alignment; the block keeps
// the one it was allocated with, and its bytes.
TEST_F(GeneralAllocator, ReallocKeepsTheBlocksAlignment) {
    // These all exceed the 16 that a 64-bit C library usually gives, so a plain realloc could not
    // be relied on to keep them.
    for (uint32_t align : {64u, 256u, 4096u}) {
        auto* block = static_cast<unsigned char*>(heap().alloc(heap().userData, 100, align));
        ASSERT_NE(block, nullptr);
        for (int i = 0; i < 100; ++i)
            block[i] = static_cast<unsigned char>(i);
        auto* grown = static_cast<unsigned char*>(heap().realloc(heap().userData, block, 100, 100000));
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(grown) % align, 0u) << align;
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(grown[i], i);
        heap().free(heap().userData, grown);
    }
}

TEST_F(GeneralAllocator, VirtualMemoryRecordsAndReleasesReservations) {
    const QVRVirtualMemory& vm = *memory->virtualMemory;
    auto* base = static_cast<char*>(vm.reserveMemory(1 << 20));
    ASSERT_NE(base, nullptr);
    // Reserving only claims address space; the range has to be committed before the writes below.
    vm.commitMemory(base, 1 << 20);
    base[(1 << 20) - 1] = 1;
    vm.releaseMemory(base + 4096); // not a base: ignored
    // Would fault if the release above had taken the reservation away.
    base[0] = 2;
    vm.releaseMemory(base);
}

// A refused reservation is reported and gives null; nothing is recorded.
TEST_F(GeneralAllocator, RefusedReservationGivesNull) {
    ::testing::internal::CaptureStderr();
    // 2 to the power 62 is beyond the address space of a 64-bit process, so the system must
    // refuse; the report is searched for that number in decimal.
    void* base = memory->virtualMemory->reserveMemory(uint64_t{1} << 62);
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(base, nullptr);
    EXPECT_NE(report.find("reserving 4611686018427387904 bytes failed"), std::string::npos) << report;
}

TEST_F(GeneralAllocator, StackArenaOverflowsIntoDoublingChunks) {
    alignas(16) unsigned char buffer[1024];
    const QVRStackArena& arena = *memory->stackArena;
    arena.initArena(buffer, sizeof buffer);
    auto* header = reinterpret_cast<uint64_t*>(buffer);
    auto* bufferChunk = reinterpret_cast<QVRArenaChunk*>(buffer + 8);
    EXPECT_EQ(header[0], 1024u);
    // The 32 bytes are the 8-byte growth size and the 24-byte chunk record.
    EXPECT_EQ(bufferChunk->bytesLeft, 1024u - 32);

    // 900 bytes fit the buffer; the next 200 do not.
    auto* inBuffer = static_cast<unsigned char*>(arena.arenaAlloc(buffer, 900, 16));
    EXPECT_GE(inBuffer, buffer + 32);
    EXPECT_LT(inBuffer, buffer + sizeof buffer);
    // Chunks start 24 bytes into a 16-aligned block: 8-aligned requests
    // leave no gap.
    void* first = arena.arenaAlloc(buffer, 200, 8);
    // The buffer has at most 92 bytes left, so the arena doubles its growth from 1024 to 2048 and
    // takes a chunk of that size, of which 2048 - 24 - 200 = 1824 bytes remain.
    EXPECT_EQ(header[0], 2048u);
    ASSERT_NE(bufferChunk->link, nullptr);
    EXPECT_EQ(bufferChunk->link->bytesLeft, 2048u - 24 - 200);
    EXPECT_EQ(first, reinterpret_cast<char*>(bufferChunk->link) + 24);
    arena.arenaAlloc(buffer, 200, 8);
    // The 1824 bytes left in the previous chunk are not used: the request takes a new chunk of
    // 4096 bytes, which becomes the one linked from the buffer's chunk.
    EXPECT_EQ(header[0], 4096u);
    EXPECT_EQ(bufferChunk->link->bytesLeft, 4096u - 24 - 200);
    // A request larger than the doubled growth takes size + header.
    arena.arenaAlloc(buffer, 20000, 8);
    // 20000 + 24 exceeds the doubled 8192, so the chunk is made exactly that large and nothing is
    // left over.
    EXPECT_EQ(bufferChunk->link->bytesLeft, 0u);
    arena.releaseArena(buffer);
}

TEST_F(GeneralAllocator, ArenaPrintfFormatsInsideTheBuffer) {
    alignas(16) char buffer[1024];
    const QVRStackArena& arena = *memory->stackArena;
    arena.initArena(buffer, sizeof buffer);
    char* name = arena.arenaPrintf(buffer, "%s.so", "plugin");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "plugin.so");
    EXPECT_GE(name, buffer + 32);
    EXPECT_LT(name, buffer + sizeof buffer);
    // The arena refuses alignment 0 with null, as the heap does.
    EXPECT_EQ(arena.arenaAlloc(buffer, 16, 0), nullptr);
    arena.releaseArena(buffer);
}

} // namespace
} // namespace korvalith::render::test
