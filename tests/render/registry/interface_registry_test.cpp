/*
 * Pins down the process-wide registry, which ties a name to a block of memory holding an interface
 * table. Acquiring an unknown name creates a zeroed block, and registering copies a table into the
 * name's block, so a pointer acquired early sees a later registration. A second group of calls
 * keeps a list of implementations under a name. Entries outlast the test that made them until they
 * are unregistered. The last test compares the declared interface sizes with fixed numbers.
 */
#include "korvalith/render/qvr_memory.h"
#include "korvalith/render/qvr_pixel_format.h"
#include "korvalith/render/qvr_resource_table.h"
#include "korvalith/render/qvr_services.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// The registry is process-wide: each test uses names of its own.
const IQVRInterfaceRegistry& registry() { return *qvrGetInterfaceRegistry(); }

struct ThreeSlots {
    uint64_t words[3];
};

bool allZero(const void* block, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

TEST(InterfaceRegistry, IsOneTable) {
    EXPECT_EQ(qvrGetInterfaceRegistry(), qvrGetInterfaceRegistry());
    // Seven pointers, one for each registry function called in these tests.
    EXPECT_EQ(sizeof(IQVRInterfaceRegistry), 7 * sizeof(void*));
}

// Users may acquire an interface before its provider exists: both acquires get one block, and the
// later register fills that block instead of making another.
TEST(InterfaceRegistry, AcquireNeverFailsAndRegisterFillsThePlaceholder) {
    void* first = nullptr;
    void* second = nullptr;
    registry().acquireInterface("TestPlaceholder", 24, &first);
    registry().acquireInterface("TestPlaceholder", 24, &second);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(allZero(first, 24));
    EXPECT_EQ(registry().isInterfaceRegistered("TestPlaceholder"), 0);

    ThreeSlots table{{1, 2, 3}};
    void* block = registry().registerInterface("TestPlaceholder", sizeof table, &table);
    EXPECT_EQ(block, first);
    EXPECT_EQ(static_cast<ThreeSlots*>(first)->words[2], 3u);
    // The flag says who created the entry, not whether it is filled.
    EXPECT_EQ(registry().isInterfaceRegistered("TestPlaceholder"), 0);
    registry().unregisterInterface("TestPlaceholder", sizeof table);
}

TEST(InterfaceRegistry, RegisterCopiesAndReRegisterOverwritesInPlace) {
    ThreeSlots table{{7, 8, 9}};
    void* block = registry().registerInterface("TestRegistered", sizeof table, &table);
    // Changes the caller's copy after registering; the 7 read below shows that the registry holds
    // its own bytes.
    table.words[0] = 70;
    void* acquired = nullptr;
    registry().acquireInterface("TestRegistered", sizeof table, &acquired);
    EXPECT_EQ(acquired, block);
    EXPECT_NE(acquired, static_cast<void*>(&table));
    EXPECT_EQ(static_cast<ThreeSlots*>(acquired)->words[0], 7u);
    // Gives 1 because the register call created this entry; in the placeholder test an acquire
    // did, and the flag stayed 0.
    EXPECT_EQ(registry().isInterfaceRegistered("TestRegistered"), 1);

    ThreeSlots replacement{{4, 5, 6}};
    // The same block comes back, so pointers acquired earlier see the new table without acquiring
    // again.
    EXPECT_EQ(registry().registerInterface("TestRegistered", sizeof replacement, &replacement), block);
    EXPECT_EQ(static_cast<ThreeSlots*>(acquired)->words[1], 5u);
    registry().unregisterInterface("TestRegistered", sizeof table);
    EXPECT_EQ(registry().isInterfaceRegistered("TestRegistered"), 0);

    void* fresh = nullptr;
    registry().acquireInterface("TestRegistered", sizeof table, &fresh);
    // The bytes 4, 5 and 6 must not come back: after an unregister the name starts again from
    // zeros.
    EXPECT_TRUE(allZero(fresh, sizeof table));
    // Also removes an entry that an acquire created.
    registry().unregisterInterface("TestRegistered", sizeof table);
}

// Sizes disagreeing with the block never write or clear past it (the block
// keeps the size of the call that created it); ASan would see an overflow.
TEST(InterfaceRegistry, SizeMismatchStaysInsideTheBlock) {
    void* block = nullptr;
    // This acquire fixes the block at 8 bytes, so the 64-byte register below may copy only the
    // first word.
    registry().acquireInterface("TestSmallBlock", 8, &block);
    std::array<uint64_t, 8> big{};
    big.fill(0x1111111111111111u);
    registry().registerInterface("TestSmallBlock", sizeof big, big.data());
    EXPECT_EQ(*static_cast<uint64_t*>(block), 0x1111111111111111u);
    // Passes 64 for a block of 8; the clearing has to go by the block's own size.
    registry().unregisterInterface("TestSmallBlock", sizeof big);

    const uint32_t value = 5;
    void* large = registry().registerInterface("TestLargeBlock", 64, big.data());
    registry().registerInterface("TestLargeBlock", sizeof value, &value);
    EXPECT_EQ(static_cast<uint32_t*>(large)[0], 5u);
    // Only the 4 bytes passed are written. The next 4 keep the earlier pattern, so a shorter
    // register does not clear the rest of the block.
    EXPECT_EQ(static_cast<uint32_t*>(large)[1], 0x11111111u);
    registry().unregisterInterface("TestLargeBlock", 4096);
}

// An unknown name is no error for either call, and the query answers 0 for it.
TEST(InterfaceRegistry, UnregisterOfAnUnknownNameIsIgnored) {
    registry().unregisterInterface("TestNeverMentioned", 16);
    EXPECT_EQ(registry().isInterfaceRegistered("TestNeverMentioned"), 0);
}

// A reader of an option needs no check for a missing provider: the acquire supplies a zeroed
// block, which reads as the value 0.
TEST(InterfaceRegistry, OptionNobodyRegisteredReadsZero) {
    void* flip = nullptr;
    registry().acquireInterface(QVR_OPTION_DISABLE_VK_VIEWPORT_FLIP, QVRInterfaceSize_Option, &flip);
    // Starts at 1 so that the 0 checked below can only come from the block.
    uint32_t value = 1;
    std::memcpy(&value, flip, sizeof value);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(registry().isInterfaceRegistered(QVR_OPTION_DISABLE_VK_VIEWPORT_FLIP), 0);
}

// Adds the same bytes on both sides of another table, to show that duplicates are kept and that
// the list follows the order of adding.
TEST(InterfaceRegistry, ImplementationsAreAddedAndRemoved) {
    ThreeSlots a{{1, 1, 1}};
    ThreeSlots b{{2, 2, 2}};
    registry().addInterfaceImplementation("TestImpl", sizeof a, &a);
    registry().addInterfaceImplementation("TestImpl", sizeof b, &b);
    registry().addInterfaceImplementation("TestImpl", sizeof a, &a);

    std::array<void*, 4> out{};
    // Fills the array with a non-null pointer, so the null expected in out[3] must have been
    // written by the call: slots beyond the count are cleared.
    out.fill(&a);
    ASSERT_EQ(registry().getInterfaceImplementations("TestImpl", 4, out.data()), 3u);
    EXPECT_EQ(static_cast<ThreeSlots*>(out[0])->words[0], 1u);
    // The list hands out the registry's copies, not the caller's address.
    EXPECT_NE(out[0], static_cast<void*>(&a));
    EXPECT_EQ(static_cast<ThreeSlots*>(out[1])->words[0], 2u);
    EXPECT_EQ(static_cast<ThreeSlots*>(out[2])->words[0], 1u);
    EXPECT_EQ(out[3], nullptr);

    // Removing equal bytes once removes every copy; the rest keep their order.
    registry().removeInterfaceImplementation("TestImpl", sizeof a, &a);
    out.fill(&a);
    // Both copies of a go, at positions 0 and 2, and b moves up to position 0.
    ASSERT_EQ(registry().getInterfaceImplementations("TestImpl", 4, out.data()), 1u);
    EXPECT_EQ(static_cast<ThreeSlots*>(out[0])->words[0], 2u);
    EXPECT_EQ(out[1], nullptr);
    EXPECT_EQ(out[3], nullptr);

    out.fill(&a);
    // With a capacity of 0 the call returns the full count and leaves the array alone, so a caller
    // can ask for the count before providing space.
    EXPECT_EQ(registry().getInterfaceImplementations("TestImpl", 0, out.data()), 1u);
    EXPECT_EQ(out[0], static_cast<void*>(&a));
    // A null array is accepted even with a capacity above 0; the call then only counts.
    EXPECT_EQ(registry().getInterfaceImplementations("TestImpl", 2, nullptr), 1u);
    EXPECT_EQ(registry().getInterfaceImplementations("TestNoImpl", 2, nullptr), 0u);
    registry().removeInterfaceImplementation("TestImpl", sizeof b, &b);
    EXPECT_EQ(registry().getInterfaceImplementations("TestImpl", 0, nullptr), 0u);
}

// One row pairs the declared constant with the number it must equal; the name only labels a
// failure.
struct InterfaceSize {
    const char* name;
    uint64_t declared;
    uint64_t expected;
};

// The numbers are written out so that a changed constant or record is noticed here. They assume
// 8-byte pointers: the 40 of IQVRMemory is the room five of them take.
TEST(InterfaceRegistry, TheTwentyInterfaceSizesHold) {
    const InterfaceSize sizes[] = {
        {"IQVRHasher", QVRInterfaceSize_IQVRHasher, 32},
        {"IQVRMemory", QVRInterfaceSize_IQVRMemory, 40},
        {"IQVRSpinLock", QVRInterfaceSize_IQVRSpinLock, 24},
        {"IQVRPluginManager", QVRInterfaceSize_IQVRPluginManager, 16},
        {"IQVRLayeredResourceTable", QVRInterfaceSize_IQVRLayeredResourceTable, 64},
        {"IQVRPixelFormatHelpers", QVRInterfaceSize_IQVRPixelFormatHelpers, 208},
        {"IQVRRenderer", QVRInterfaceSize_IQVRRenderer, 112},
        {"IQVRReadbackDeviceInterface", QVRInterfaceSize_IQVRReadbackDeviceInterface, 16},
        {"IQVRCommandSorter", QVRInterfaceSize_IQVRCommandSorter, 16},
        {"IQVRResourceContextHelper", QVRInterfaceSize_IQVRResourceContextHelper, 16},
        {"IQVRShaderCompiler", QVRInterfaceSize_IQVRShaderCompiler, 8},
        {"IQVRShaderCompiler2", QVRInterfaceSize_IQVRShaderCompiler2, 8},
        {"IQVRRenderBackend", QVRInterfaceSize_IQVRRenderBackend, 48},
        {"IQVRVulkanBackendUtils", QVRInterfaceSize_IQVRVulkanBackendUtils, 32},
        {"IQVRMoltenVKUtils", QVRInterfaceSize_IQVRMoltenVKUtils, 8},
        {"IQVRLogger", QVRInterfaceSize_IQVRLogger, 24},
        {"IQVRTaskSystem", QVRInterfaceSize_IQVRTaskSystem, 72},
        {"IQVRBacktrace", QVRInterfaceSize_IQVRBacktrace, 16},
        {"disableDeviceReleaseCheck", QVRInterfaceSize_Option, 4},
        {"disableVkViewportFlip", QVRInterfaceSize_Option, 4},
    };
    for (const auto& size : sizes)
        EXPECT_EQ(size.declared, size.expected) << size.name;
    // The records this library defines are exactly their declared sizes.
    EXPECT_EQ(sizeof(IQVRMemory), 40u);
    // Compares the records with the same literals as the table above, which ties each of them to
    // its declared constant.
    EXPECT_EQ(sizeof(IQVRLogger), 24u);
    EXPECT_EQ(sizeof(IQVRSpinLock), 24u);
    EXPECT_EQ(sizeof(IQVRHasher), 32u);
    EXPECT_EQ(sizeof(IQVRPluginManager), 16u);
    EXPECT_EQ(sizeof(IQVRLayeredResourceTable), 64u);
    EXPECT_EQ(sizeof(IQVRPixelFormatHelpers), 208u);
    EXPECT_EQ(sizeof(IQVRBacktrace), 16u);
}

} // namespace
