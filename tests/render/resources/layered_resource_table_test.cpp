/*
 * Tests the table that hands out resource handles and keeps a payload block for each layer that
 * gives a resource's type a size. The fixture loads the real table and logger over a memory
 * service that notes the size of each block. A typical test attaches layers, creates resources,
 * looks at payloads or log lines, and destroys what it made. A handle carries its index in the low
 * 24 bits and a generation in the top byte, which is how a stale handle is told from a live one.
 * The recorded sizes are global, so tests clear them before the step they measure.
 */
#include "render/memory/memory_service.h"
#include "render/resources/layered_resource_table.h"
#include "services/services_fixture.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace korvalith::render::test {
namespace {

// A memory service whose general allocator records every block request, so
// the tests see the payload sizes the table asks for.
std::vector<uint64_t> allocatedSizes;
// Notes the size as requested and forwards to the normal allocator. Only this function records, so
// reallocations do not show up in allocatedSizes.
void* recordingAlloc(void*, uint64_t size, uint32_t align) {
    allocatedSizes.push_back(size);
    return normalAllocator.alloc(nullptr, size, align);
}
void* recordingRealloc(void*, void* pointer, uint64_t oldSize, uint64_t newSize) {
    return normalAllocator.realloc(nullptr, pointer, oldSize, newSize);
}
void recordingFree(void*, void* pointer) { normalAllocator.free(nullptr, pointer); }
const QVRAllocator recordingAllocator = {recordingAlloc, recordingRealloc, recordingFree, nullptr};
// Virtual memory is the real service. The null entries mean that code running on this table must
// manage with the first two.
const IQVRMemory recordingMemory = {&recordingAllocator, &virtualMemoryTable, nullptr, nullptr, nullptr};

struct Logged {
    uint32_t level;
    std::string category;
    std::string message;
};

// The user data is the vector itself, and there is no lock, so messages must arrive from one
// thread at a time.
void collect(void* userData, uint32_t level, const char* category, const char* message) {
    static_cast<std::vector<Logged>*>(userData)->push_back({level, category, message});
}

class LayeredResourceTable : public ::testing::Test {
protected:
    void SetUp() override { load(); }
    void TearDown() override { unload(); }

    // Separate from SetUp so that a test can reload the table under other settings. The capacity
    // is set and the memory service registered before the table module loads on top of them.
    void load() {
        const auto* registry = qvrGetInterfaceRegistry();
        ASSERT_TRUE(setResourceTableCapacity(2 * resourceCommitStep));
        registry->registerInterface("IQVRMemory", sizeof recordingMemory, &recordingMemory);
        qvrLayeredResourceTableModuleEntry(registry, QVRModuleReason_Load);
        qvrLoggerModuleEntry(registry, QVRModuleReason_Load);
        table = acquire<IQVRLayeredResourceTable>("IQVRLayeredResourceTable");
        acquire<IQVRLogger>("IQVRLogger")->addLogListener(&listener);
        // Cleared last, so that blocks allocated during loading do not count.
        allocatedSizes.clear();
    }

    // The memory service goes last, after the table that was loaded on top of it.
    void unload() {
        const auto* registry = qvrGetInterfaceRegistry();
        qvrLoggerModuleEntry(registry, QVRModuleReason_Unload);
        qvrLayeredResourceTableModuleEntry(registry, QVRModuleReason_Unload);
        registry->unregisterInterface("IQVRMemory", sizeof recordingMemory);
    }

    // Gives types 0 to 9 the same size in one layer, so that a test can create resources of any of
    // them there.
    void attachAllTypes(uint32_t layer, uint32_t byteSize) {
        std::vector<QVRLayerPayloadSize> sizes;
        for (uint32_t type = 0; type < 10; ++type)
            sizes.push_back({type, byteSize});
        table->attachLayer(layer, static_cast<uint32_t>(sizes.size()), sizes.data());
    }

    IQVRLayeredResourceTable* table = nullptr;
    std::vector<Logged> logged;
    QVRLogListener listener{collect, &logged};
};

TEST_F(LayeredResourceTable, HandlesCountFromOneAndReuseTheLastDestroyed) {
    attachAllTypes(0, 16);
    const QVRResourceHandle first = table->createResource(QVRLayeredResourceType_Texture, 1);
    const QVRResourceHandle second = table->createResource(QVRLayeredResourceType_Texture, 1);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    table->destroyResource(first);
    // Destroying is enough to make the handle stale; the index need not have been reused yet.
    EXPECT_EQ(table->getResourcePayload(first, QVRLayeredResourceType_Texture, 0), nullptr);
    const QVRResourceHandle reused = table->createResource(QVRLayeredResourceType_Texture, 1);
    // Index 1 again, now with generation 1 in the top byte: 1 << 24 | 1.
    EXPECT_EQ(reused, 0x01000001u);
    // The old handle has the same index but generation 0, so it must not reach the new resource's
    // payload.
    EXPECT_EQ(table->getResourcePayload(first, QVRLayeredResourceType_Texture, 0), nullptr);
    EXPECT_NE(table->getResourcePayload(reused, QVRLayeredResourceType_Texture, 0), nullptr);
    table->destroyResource(first); // stale: ignored
    EXPECT_NE(table->getResourcePayload(reused, QVRLayeredResourceType_Texture, 0), nullptr);
    // 0 is the value for no resource, and 0xFFFFFFFF has an index that was never handed out here.
    // Both must be ignored.
    table->destroyResource(0);
    table->destroyResource(0xFFFFFFFFu);
    table->destroyResource(reused);
    table->destroyResource(second);
}

// The size a layer asks for and the block size the allocator should then see.
struct PayloadCase {
    uint32_t byteSize;
    uint64_t blockSize;
};

// Sizes go up to the next multiple of 16: 17 becomes 32 and 104 becomes 112, while 16 and 224
// already fit and stay as they are.
TEST_F(LayeredResourceTable, PayloadsRoundUpTo16BytesAndStartZeroed) {
    const PayloadCase cases[] = {{1, 16}, {8, 16}, {16, 16}, {17, 32}, {104, 112}, {224, 224}};
    for (const auto& c : cases) {
        const QVRLayerPayloadSize size = {QVRLayeredResourceType_Pipeline, c.byteSize};
        // Attaching layer 3 again without detaching it replaces the size from the previous round.
        // That round's resource is already destroyed, so no block of the old size is left.
        table->attachLayer(3, 1, &size);
        allocatedSizes.clear();
        const QVRResourceHandle handle = table->createResource(QVRLayeredResourceType_Pipeline, 1u << 3);
        ASSERT_EQ(allocatedSizes, std::vector<uint64_t>{c.blockSize}) << c.byteSize;
        const auto* payload =
            static_cast<const unsigned char*>(table->getResourcePayload(handle, QVRLayeredResourceType_Pipeline, 3));
        ASSERT_NE(payload, nullptr);
        // Runs over the whole rounded block, so the padding behind the requested bytes must be
        // zero too.
        for (uint64_t i = 0; i < c.blockSize; ++i)
            ASSERT_EQ(payload[i], 0) << c.byteSize;
        table->destroyResource(handle);
    }
}

TEST_F(LayeredResourceTable, OnlyActiveLayersWithASizeGetBlocks) {
    // 80 and 112 are multiples of 16, so they reach the allocator unchanged and show which layer
    // asked for a block.
    attachAllTypes(0, 80);
    attachAllTypes(1, 112);
    // Layer 2 gives Buffer no size: no block there.
    const QVRLayerPayloadSize layer2[] = {{QVRLayeredResourceType_Texture, 64}, {QVRLayeredResourceType_Buffer, 0},
                                          {300, 64}};
    // Type 300 lies outside the types in use, and its entry must not disturb the other two.
    table->attachLayer(2, 3, layer2);
    table->attachLayer(9, 0, nullptr); // no such layer: ignored
    // Detaching and attaching again must leave the layer as usable as the first time.
    table->detachLayer(2);
    table->attachLayer(2, 3, layer2);
    allocatedSizes.clear();
    // Mask 0xF asks for layers 0 to 3. Layers 0 and 1 give blocks of 80 and 112 bytes, layer 2 has
    // size 0 for buffers, and layer 3 is not attached.
    const QVRResourceHandle buffer = table->createResource(QVRLayeredResourceType_Buffer, 0xF);
    EXPECT_EQ(allocatedSizes, (std::vector<uint64_t>{80, 112}));
    EXPECT_EQ(table->resourceHasLayer(buffer, QVRLayeredResourceType_Buffer, 0), 1);
    EXPECT_EQ(table->resourceHasLayer(buffer, QVRLayeredResourceType_Buffer, 1), 1);
    EXPECT_EQ(table->resourceHasLayer(buffer, QVRLayeredResourceType_Buffer, 2), 0);
    EXPECT_EQ(table->resourceHasLayer(buffer, QVRLayeredResourceType_Buffer, 3), 0);
    EXPECT_EQ(table->resourceHasLayer(buffer, QVRLayeredResourceType_Buffer, 40), 0);
    EXPECT_EQ(table->getResourcePayload(buffer, QVRLayeredResourceType_Buffer, 2), nullptr);
    // Layer 0 does hold a block for this handle, but the type does not match, so the lookup gives
    // null.
    EXPECT_EQ(table->getResourcePayload(buffer, QVRLayeredResourceType_Texture, 0), nullptr);

    const QVRResourceHandle texture = table->createResource(QVRLayeredResourceType_Texture, 0x4);
    EXPECT_EQ(table->resourceHasLayer(texture, QVRLayeredResourceType_Texture, 2), 1);
    // A detached layer keeps existing blocks until their resource goes.
    table->detachLayer(2);
    EXPECT_EQ(table->resourceHasLayer(texture, QVRLayeredResourceType_Texture, 2), 1);
    // Asks for layer 2 just as the earlier texture did, but after the detach, so it gets no block
    // there.
    const QVRResourceHandle later = table->createResource(QVRLayeredResourceType_Texture, 0x4);
    EXPECT_EQ(table->resourceHasLayer(later, QVRLayeredResourceType_Texture, 2), 0);
    for (QVRResourceHandle handle : {buffer, texture, later})
        table->destroyResource(handle);
}

// Reads the number the test stored at the start of the payload, so the visited list shows which
// resources were reached and in what order.
void visit(void* payload, void* userData) {
    static_cast<std::vector<uint32_t>*>(userData)->push_back(*static_cast<uint32_t*>(payload));
}

TEST_F(LayeredResourceTable, WalksLiveResourcesOfOneTypeAndLayerInIndexOrder) {
    attachAllTypes(0, 16);
    attachAllTypes(1, 16);
    std::vector<QVRResourceHandle> handles;
    // Resource i + 1 gets types[i] and masks[i]. Each payload holds ten times the index plus the
    // layer, so 31 is index 3 in layer 1. Type 1 is the texture type, found at indices 1, 3, 4 and
    // 6.
    const uint32_t types[] = {1, 0, 1, 1, 2, 1};
    const uint32_t masks[] = {1, 1, 2, 3, 1, 1};
    for (int i = 0; i < 6; ++i) {
        handles.push_back(table->createResource(types[i], masks[i]));
        for (uint32_t layer = 0; layer < 2; ++layer)
            if (void* payload = table->getResourcePayload(handles.back(), types[i], layer))
                *static_cast<uint32_t*>(payload) = 10 * (i + 1) + layer;
    }
    // Index 6 is destroyed first and index 1 second. The last one destroyed is reused first, so
    // the next texture gets index 1.
    table->destroyResource(handles[5]);
    table->destroyResource(handles[0]);
    handles.push_back(table->createResource(QVRLayeredResourceType_Texture, 1)); // reuses index 1
    *static_cast<uint32_t*>(table->getResourcePayload(handles.back(), 1, 0)) = 70;
    std::vector<uint32_t> visited;
    table->forEachResource(QVRLayeredResourceType_Texture, 0, visit, &visited);
    // The new texture at index 1 comes before index 4 although it was created later. Index 3 is
    // missing because its mask 2 covers layer 1 only.
    EXPECT_EQ(visited, (std::vector<uint32_t>{70, 40}));
    visited.clear();
    table->forEachResource(QVRLayeredResourceType_Texture, 1, visit, &visited);
    EXPECT_EQ(visited, (std::vector<uint32_t>{31, 41}));
    // Elements 0 and 5 were destroyed above, and element 6 is the replacement at index 1.
    for (QVRResourceHandle handle : {handles[1], handles[2], handles[3], handles[4], handles[6]})
        table->destroyResource(handle);
}

TEST_F(LayeredResourceTable, ReportsLeaksOfALayer) {
    attachAllTypes(0, 16);
    attachAllTypes(1, 16);
    const QVRResourceHandle texture = table->createResource(QVRLayeredResourceType_Texture, 1);
    // Mask 2 puts the buffer in layer 1 only, so each report must name just one of the two
    // resources.
    const QVRResourceHandle buffer = table->createResource(QVRLayeredResourceType_ShaderBindingTable, 2);
    EXPECT_EQ(table->reportLeaks(0), 1u);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, 2u);
    EXPECT_EQ(logged[0].category, "IQVRLayeredResourceTable");
    EXPECT_EQ(logged[0].message, "Unreleased resource QVRLayeredResourceType_Texture");
    logged.clear();
    EXPECT_EQ(table->reportLeaks(1), 1u);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, "Unreleased resource QVRLayeredResourceType_ShaderBindingTable");
    table->destroyResource(texture);
    table->destroyResource(buffer);
    logged.clear();
    // The return value is 1 with leaks and without them, so only the log tells whether something
    // leaked.
    EXPECT_EQ(table->reportLeaks(0), 1u);
    EXPECT_TRUE(logged.empty());
}

TEST_F(LayeredResourceTable, CommitsTheNextStepAndStopsAtCapacity) {
    attachAllTypes(0, 16);
    // Mask 0 asks for no payload blocks, so the loops below exercise the table's own entries and
    // nothing else.
    std::vector<QVRResourceHandle> handles;
    for (uint32_t i = 1; i < resourceCommitStep; ++i)
        handles.push_back(table->createResource(QVRLayeredResourceType_Sampler, 0));
    // Index 0 is not handed out, so the first step yields one handle fewer than its size. The next
    // creation is the first to need the second step.
    EXPECT_EQ(handles.back(), resourceCommitStep - 1);
    handles.push_back(table->createResource(QVRLayeredResourceType_Sampler, 0));
    EXPECT_EQ(handles.back(), resourceCommitStep);
    while (handles.size() < 2 * resourceCommitStep - 1)
        handles.push_back(table->createResource(QVRLayeredResourceType_Sampler, 0));
    EXPECT_EQ(handles.back(), 2 * resourceCommitStep - 1);
    // The test's capacity is two steps: the table is full.
    EXPECT_EQ(table->createResource(QVRLayeredResourceType_Sampler, 0), 0u);
    for (QVRResourceHandle handle : handles)
        table->destroyResource(handle);
}

// The generation is 8 bits: after 256 reuses of one index a handle from
// before them names the resource again. Documented, not prevented.
TEST_F(LayeredResourceTable, GenerationWrapsAfter256Reuses) {
    attachAllTypes(0, 16);
    const QVRResourceHandle original = table->createResource(QVRLayeredResourceType_Buffer, 1);
    EXPECT_EQ(original, 1u);
    QVRResourceHandle handle = original;
    // Only one index is free each time, so it is always the one reused. Reuse 1 gives 0x01000001,
    // reuse 255 gives 0xFF000001, and reuse 256 wraps the generation to 0, which is the original
    // handle.
    for (int reuse = 1; reuse <= 256; ++reuse) {
        table->destroyResource(handle);
        handle = table->createResource(QVRLayeredResourceType_Buffer, 1);
        EXPECT_EQ(handle, 1u | uint32_t(reuse % 256) << 24);
    }
    EXPECT_EQ(handle, original);
    EXPECT_NE(table->getResourcePayload(original, QVRLayeredResourceType_Buffer, 0), nullptr);
    table->destroyResource(handle);
}

// QVR_TRACK_RESOURCES without a backtrace provider records nothing; with
// one, the leak report prints the frames.
TEST_F(LayeredResourceTable, TrackingUsesABacktraceProviderOnlyWhenThereIsOne) {
    // The table is taken down and loaded again around the change, so that the new load finds the
    // variable set.
    unload();
    setenv(QVR_TRACK_RESOURCES_VARIABLE, "", 1);
    load();
    attachAllTypes(0, 16);
    const QVRResourceHandle untracked = table->createResource(QVRLayeredResourceType_Texture, 1);
    table->reportLeaks(0);
    // Just the leak line itself: without a provider there is no backtrace to add.
    ASSERT_EQ(logged.size(), 1u);
    table->destroyResource(untracked);

    struct Provider {
        static uint32_t capture() { return 7; }
        // On entry count is the room in frames, on return the number filled in. The id is the one
        // capture returned when the resource was created.
        static void resolve(uint32_t id, uint32_t* count, QVRBacktraceFrame* frames) {
            EXPECT_EQ(id, 7u);
            EXPECT_EQ(*count, 32u);
            std::strcpy(frames[0].file, "context.cpp");
            frames[0].line = 12;
            std::strcpy(frames[0].function, "createTexture");
            // Fills the name to its last byte without a terminator, so the report has to limit how
            // far it reads.
            std::memset(frames[1].module, 'm', sizeof frames[1].module); // unterminated
            std::strcpy(frames[1].function, "start");
            frames[1].offset = 16;
            *count = 2;
        }
    };
    const IQVRBacktrace provider = {Provider::capture, Provider::resolve};
    const auto* registry = qvrGetInterfaceRegistry();
    // Registered after the table was loaded: a creation from here on must pick it up without a
    // reload.
    registry->registerInterface("IQVRBacktrace", sizeof provider, &provider);
    const QVRResourceHandle tracked = table->createResource(QVRLayeredResourceType_Texture, 1);
    logged.clear();
    table->reportLeaks(0);
    // The leak line, the heading and one line for each of the two frames.
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[1].message, "Allocation backtrace:");
    EXPECT_EQ(logged[2].message, "\tcontext.cpp(12): createTexture");
    // A frame with a file prints file, line and function; this one has a module and an offset
    // instead. The unterminated name is cut to 1023 characters.
    EXPECT_EQ(logged[3].message, "\t" + std::string(1023, 'm') + ": start+16");
    table->destroyResource(tracked);
    // Replaces the provider, whose table is a local of this test, with one that has no functions,
    // so that later tests do not call into it.
    const IQVRBacktrace none = {};
    registry->registerInterface("IQVRBacktrace", sizeof none, &none);
    // The variable belongs to the process and would otherwise affect each later load.
    unsetenv(QVR_TRACK_RESOURCES_VARIABLE);
}

// Creation and destruction on several threads with lock-free lookups of
// each thread's own live handles; checked by the ThreadSanitizer tree.
TEST_F(LayeredResourceTable, ThreadsCreateLookUpAndDestroy) {
    attachAllTypes(0, 32);
    std::vector<std::thread> threads;
    // One counter for each thread, so no two threads write the same element. The main thread reads
    // them only after the joins.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t, &mismatches] {
            for (int round = 0; round < 200; ++round) {
                // Up to 32 resources are live at once, eight in each of four threads, so freed
                // indices move between threads across the 200 rounds.
                QVRResourceHandle handles[8];
                for (auto& handle : handles) {
                    // Each payload stores its own handle. If two threads were given the same index
                    // or block, one would overwrite the other's value and the check below would
                    // count it.
                    handle = table->createResource(QVRLayeredResourceType_Buffer, 1);
                    *static_cast<uint32_t*>(table->getResourcePayload(handle, 0, 0)) = handle;
                }
                for (QVRResourceHandle handle : handles) {
                    if (*static_cast<uint32_t*>(table->getResourcePayload(handle, 0, 0)) != handle)
                        ++mismatches[t];
                    table->destroyResource(handle);
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// Needs no loaded table. Zero, a size that is not a whole number of steps, and one step above the
// default are refused, so the default is also the maximum. The final accepted call leaves the
// default in force, and the fixture above sets its own capacity on each load.
TEST(LayeredResourceTableCapacity, OnlyWholeStepsUpTo2To24) {
    EXPECT_FALSE(setResourceTableCapacity(0));
    EXPECT_FALSE(setResourceTableCapacity(resourceCommitStep + 1));
    EXPECT_FALSE(setResourceTableCapacity(defaultResourceCapacity + resourceCommitStep));
    EXPECT_TRUE(setResourceTableCapacity(defaultResourceCapacity));
}

} // namespace
} // namespace korvalith::render::test
