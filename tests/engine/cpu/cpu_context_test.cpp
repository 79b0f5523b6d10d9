/*
 * Tests a context's life through the public API and the internal helpers the backend uses on it.
 * Contexts live in eight fixed slots, so the tests check which calls claim a slot, which pointers
 * count as a slot's context, and that a released slot is used again. The later tests set host
 * callbacks on a context, then call the engine's allocation and notification wrappers and compare
 * what reached the callback with what was passed. Callbacks are plain functions without a user
 * pointer, so they write to namespace-level records that a test has to reset before it reads them.
 * The last test needs no context and checks which fields of the version record get written for
 * each interface version.
 */
#include "engine/core/context.h"
#include "engine/cpu/cpu_context.h"
#include "korvalith/engine_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using namespace korvalith::engine;

namespace {

// One row of the creation table. With nullOut set, the call gets a null pointer in place of the
// address of the context variable.
struct CreateCase {
    const char* name;
    bool nullOut;
    uint32_t version;
    uint32_t reserved;
    KorvalithErrorCode expected;
};

// Keeps the contexts made by create() so that TearDown can release what a test leaves behind,
// checking that each release succeeds. A test that ends a context early has to do it through
// release(), which also drops it from the list; otherwise TearDown would release it a second time
// and get InvalidContext.
class CpuContextTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (KorvalithContext_* context : live) EXPECT_EQ(korvalithContextRelease(context), 0u);
    }
    KorvalithContext_* create(uint32_t version = KorvalithApiVersion_Current) {
        // A failed creation is reported but does not stop the test, so a caller can get null back.
        // Null is kept out of the list, since releasing it in TearDown would add a second failure.
        KorvalithContext_* context = nullptr;
        EXPECT_EQ(korvalithContextInitImpl(&context, nullptr, version, 0), 0u);
        if (context != nullptr) live.push_back(context);
        return context;
    }
    void release(KorvalithContext_* context) {
        EXPECT_EQ(korvalithContextRelease(context), 0u);
        // The context has to be one that create() returned and that is still in the list: erasing
        // the end iterator is undefined.
        live.erase(std::find(live.begin(), live.end(), context));
    }
    std::vector<KorvalithContext_*> live;
};

// Counts this process's threads by name. Linux gives each thread a directory under
// /proc/self/task, whose comm file holds the name and a newline, which getline drops. The kernel
// keeps 15 characters of a name, and "KorvalithThread" is exactly 15, so it compares in full.
int threadsNamed(const std::string& name) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        // A thread can end between the directory read and this open. The stream then fails, the
        // value stays empty and the thread is not counted.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string value;
        std::getline(comm, value);
        count += value == name;
    }
    closedir(tasks);
    return count;
}

// Host callbacks record what reached them.
struct Recorded {
    // Size and alignment are those of the latest call, while mallocs adds up until the record is
    // reset.
    uint64_t size = 0, alignment = 0;
    void* freed = nullptr;
    int mallocs = 0;
} recorded;

void* recordingMalloc(uint64_t size, uint64_t alignment) {
    recorded.size = size;
    recorded.alignment = alignment;
    ++recorded.mallocs;
    void* memory = nullptr;
    // posix_memalign wants a power of two that is also a multiple of the pointer size, so on a
    // 64-bit system an alignment of 4 would be refused here. It reports failure by its return
    // value, which becomes null for the engine.
    return posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
}
void recordingFree(void* pointer) {
    recorded.freed = pointer;
    free(pointer);
}

} // namespace

TEST_F(CpuContextTest, CreationArgumentChecks) {
    // The high half of a version is its major number: 0x1000A >> 16 is 1, while 0x0000A gives 0
    // and 0x2000A gives 2, and both of those are refused.
    const CreateCase cases[] = {
        {"null out", true, 0x1000A, 0, KorvalithErrorCode_InvalidArgument},
        {"major 0", false, 0x0000A, 0, KorvalithErrorCode_UnsupportedApiVersion},
        {"major 2", false, 0x2000A, 0, KorvalithErrorCode_UnsupportedApiVersion},
        {"reserved 1", false, 0x1000A, 1, KorvalithErrorCode_InvalidReservedWord},
        {"reserved 0xFFFFFFFE", false, 0x1000A, 0xFFFFFFFE, KorvalithErrorCode_InvalidReservedWord},
        // Argument checks come in order: a null out wins over a bad version.
        {"null out and bad version", true, 0x2000A, 5, KorvalithErrorCode_InvalidArgument},
        {"version 0x10000, reserved all ones", false, 0x10000, 0xFFFFFFFF, KorvalithErrorCode_None},
        {"current version, reserved 0", false, 0x1000A, 0, KorvalithErrorCode_None},
    };
    for (const CreateCase& c : cases) {
        // Starts as null so that the refused rows can show that nothing was written to it.
        KorvalithContext_* context = nullptr;
        EXPECT_EQ(korvalithContextInitImpl(c.nullOut ? nullptr : &context, nullptr, c.version, c.reserved),
                  c.expected)
            << c.name;
        if (c.expected == 0) {
            // Stops the test here, because the next line reads through the pointer.
            ASSERT_NE(context, nullptr) << c.name;
            EXPECT_EQ(context->apiVersion, c.version) << c.name;
            // These contexts are not in the fixture's list, so they are released at once. A slot
            // left taken would make the eight creations after the table fail.
            EXPECT_EQ(korvalithContextRelease(context), 0u);
        } else {
            EXPECT_EQ(context, nullptr) << c.name;
        }
    }
    // No failed check claimed a slot: all eight are still free.
    for (int i = 0; i < 8; ++i) create();
    KorvalithContext_* ninth = nullptr;
    EXPECT_EQ(korvalithContextInitImpl(&ninth, nullptr, 0x1000A, 0), KorvalithErrorCode_ContextExists);
}

TEST_F(CpuContextTest, EightSlotsThenContextExistsAndAReleasedSlotIsReused) {
    // A set keeps equal pointers once, so a size of 8 means no two calls returned the same slot.
    std::set<KorvalithContext_*> distinct;
    for (int i = 0; i < 8; ++i) distinct.insert(create());
    EXPECT_EQ(distinct.size(), 8u);
    KorvalithContext_* ninth = nullptr;
    EXPECT_EQ(korvalithContextInit(&ninth, nullptr), KorvalithErrorCode_ContextExists);
    EXPECT_EQ(ninth, nullptr);

    // The pointer is copied first because release() erases element 2 and moves the later ones
    // down; live[2] would then be the fourth context.
    KorvalithContext_* third = live[2];
    release(third);
    // Seven slots are taken, so the new context can only land in the one just released. The old
    // pointer is compared, not read through.
    EXPECT_EQ(create(), third);
}

TEST_F(CpuContextTest, ReleaseRefusesPointersThatAreNotSlotContexts) {
    KorvalithContext_* context = create();
    EXPECT_EQ(korvalithContextRelease(nullptr), KorvalithErrorCode_InvalidContext);
    // An address inside a live context, 8 bytes past its start. It is refused, so lying within a
    // slot is not enough: the pointer has to be the start of one.
    auto* inside = reinterpret_cast<KorvalithContext_*>(reinterpret_cast<char*>(context) + 8);
    EXPECT_EQ(korvalithContextRelease(inside), KorvalithErrorCode_InvalidContext);
    // A complete context object, but on the stack and so outside the slots. The type alone does
    // not make a pointer acceptable, and setting a callback makes the same check.
    KorvalithContext_ elsewhere;
    EXPECT_EQ(korvalithContextRelease(&elsewhere), KorvalithErrorCode_InvalidContext);
    EXPECT_EQ(korvalithContextSetCallback(&elsewhere, 0, nullptr), KorvalithErrorCode_InvalidContext);
    // A second release of the same context has nothing left to release.
    release(context);
    EXPECT_EQ(korvalithContextRelease(context), KorvalithErrorCode_InvalidContext);
}

TEST_F(CpuContextTest, StartsOneWorkerThreadPerAffinityCpu) {
    // Taken first so that only the growth is judged, whatever threads of that name already run in
    // the process.
    const int before = threadsNamed("KorvalithThread");
    KorvalithContext_* context = create();
    const uint32_t expected = affinityWorkerCount();
    EXPECT_EQ(context->workerCount, expected);
    // There is one record more than there are worker threads, so recordCount is not a thread
    // count.
    EXPECT_EQ(context->workers.recordCount, expected + 1);
    // Read straight after creation, so the threads have to exist under their name by the time the
    // call returns. In the same way, the count below has to be back at its old value as soon as
    // the release returns.
    EXPECT_EQ(threadsNamed("KorvalithThread") - before, static_cast<int>(expected));
    release(context);
    EXPECT_EQ(threadsNamed("KorvalithThread"), before);
}

TEST_F(CpuContextTest, SmallContextFunctions) {
    KorvalithContext_* context = create();
    EXPECT_EQ(korvalithContextRestoreStates(nullptr), KorvalithErrorCode_InvalidContext);
    EXPECT_EQ(korvalithContextRestoreStates(context), 0u);
    EXPECT_EQ(korvalithContextGetOpaqueGraphicsDevice(context), nullptr);
    EXPECT_EQ(korvalithContextGetOpaqueGraphicsDevice(nullptr), nullptr);

    EXPECT_EQ(korvalithContextSetCallback(nullptr, 0, nullptr), KorvalithErrorCode_InvalidContext);
    // Slot 12 is the last one accepted and 13 the first refused. A null function is a valid
    // argument, as it clears the slot.
    EXPECT_EQ(korvalithContextSetCallback(context, 12, nullptr), 0u);
    EXPECT_EQ(korvalithContextSetCallback(context, 13, nullptr), KorvalithErrorCode_InvalidArgument);

    KorvalithTexture_ empty{};
    // The empty texture would be an invalid argument by itself, so getting InvalidContext shows
    // that the context is checked first.
    EXPECT_EQ(korvalithContextTextureRelease(nullptr, &empty), KorvalithErrorCode_InvalidContext);
    EXPECT_EQ(korvalithContextTextureRelease(context, nullptr), KorvalithErrorCode_InvalidArgument);
    // The record exists but its buffer is null, which is refused just like a null record.
    EXPECT_EQ(korvalithContextTextureRelease(context, &empty), KorvalithErrorCode_InvalidArgument);
    EXPECT_EQ(korvalithContextMemoryFree(nullptr, nullptr), KorvalithErrorCode_InvalidContext);
}

TEST_F(CpuContextTest, AllocationGoesThroughHostCallbacksWithFallback) {
    KorvalithContext_* context = create();
    // Unset slot: system allocation, aligned to at least 8.
    void* fallback = hostMalloc(*context, 24, 2);
    ASSERT_NE(fallback, nullptr);
    // An alignment of 2 was asked for and at least 8 is given.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fallback) % 8, 0u);
    hostFree(*context, fallback);

    recorded = {};
    // The slot stores a generic function type, and a call is only defined through the function's
    // real type. The callback's signature therefore has to match the one the engine casts back to
    // for this slot.
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_Malloc,
                                          reinterpret_cast<KorvalithCallbackFn>(recordingMalloc)),
              0u);
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_Free,
                                          reinterpret_cast<KorvalithCallbackFn>(recordingFree)),
              0u);
    void* block = hostMalloc(*context, 100, 4);
    EXPECT_EQ(recorded.size, 100u);
    EXPECT_EQ(recorded.alignment, 8u); // raised to 8
    // 64 is above the minimum of 8, so it reaches the callback as it is.
    void* big = hostMalloc(*context, 64, 64);
    EXPECT_EQ(recorded.alignment, 64u);
    // Memory handed to the host is freed through the release slot.
    EXPECT_EQ(korvalithContextMemoryFree(context, block), 0u);
    EXPECT_EQ(recorded.freed, block);
    KorvalithTexture_ texture{};
    texture.buffer = big;
    EXPECT_EQ(korvalithContextTextureRelease(context, &texture), 0u);
    EXPECT_EQ(recorded.freed, big);
    EXPECT_EQ(texture.buffer, big); // the record itself is not changed

    // Clearing the slot falls back to the system allocator again.
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_Malloc, nullptr), 0u);
    // Noted before the next allocation: an unchanged count shows that the cleared callback was not
    // called.
    const int mallocs = recorded.mallocs;
    void* again = hostMalloc(*context, 8, 8);
    EXPECT_EQ(recorded.mallocs, mallocs);
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_Free, nullptr), 0u);
    hostFree(*context, again);
}

TEST_F(CpuContextTest, LargeBuffersGivenBackServeTheNextAllocationOfTheirSize) {
    KorvalithContext_* context = create();
    // With no host allocator, a block of several huge pages that the host
    // gives back is kept and comes back for the next request of its size,
    // as an output buffer rendered again would; small ones are freed.
    constexpr uint64_t kBytes = uint64_t(5) << 20;
    void* block = hostMalloc(*context, kBytes, 16);
    ASSERT_NE(block, nullptr);
    // Only 16 was asked for, but a block this large starts on a huge page boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % kHugePageBytes, 0u);
    // Writes to the whole 5 MiB, so a block shorter than requested would be likely to show up
    // here.
    std::memset(block, 1, kBytes);
    KorvalithTexture_ texture{};
    texture.buffer = block;
    EXPECT_EQ(korvalithContextTextureRelease(context, &texture), 0u);
    // The request is 4096 bytes smaller, 5238784 instead of 5242880, and still gets the kept
    // block, so the match is not on the exact byte count. The block's start also meets the
    // stricter alignment of 64.
    EXPECT_EQ(hostMalloc(*context, kBytes - 4096, 64), block);
    EXPECT_EQ(korvalithContextMemoryFree(context, block), 0u);
    // A small block taken and given back in between must not push out the large one, which the
    // request after it gets again.
    void* small = hostMalloc(*context, 4096, 16);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(korvalithContextMemoryFree(context, small), 0u);
    EXPECT_EQ(hostMalloc(*context, kBytes, 16), block);
    hostFree(*context, block);

    // With the host's Free callback set, a buffer given back is the host's.
    recorded = {};
    void* hostBlock = hostMalloc(*context, kBytes, 16);
    ASSERT_NE(hostBlock, nullptr);
    // Set only after the block was allocated: what counts is the slot's state when the buffer is
    // given back. The callback calls free() on it, so large blocks have to come from memory that
    // free() accepts.
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_Free,
                                          reinterpret_cast<KorvalithCallbackFn>(recordingFree)),
              0u);
    EXPECT_EQ(korvalithContextMemoryFree(context, hostBlock), 0u);
    EXPECT_EQ(recorded.freed, hostBlock);
    ASSERT_EQ(korvalithContextSetCallback(context, KorvalithCallbackSlot_Free, nullptr), 0u);
}

namespace {
struct CallbackLog {
    // One entry per callback call, in the order they arrive.
    std::vector<std::string> events;
} callbackLog;
// A made-up address that points to no object. It can be passed on and compared, but neither the
// wrappers nor the callbacks may read through it.
KorvalithHandle_* const kHandle = reinterpret_cast<KorvalithHandle_*>(0x1000);
} // namespace

// Each wrapper passes its arguments to its slot unchanged.
TEST_F(CpuContextTest, CallbackWrappersReachTheirSlotsWithTheirArguments) {
    KorvalithContext_* context = create();
    callbackLog = {};
    auto set = [&](uint32_t slot, auto function) {
        // The unary plus turns a lambda without captures into a plain function pointer, which the
        // cast needs. A failed ASSERT leaves only this helper, not the test.
        ASSERT_EQ(korvalithContextSetCallback(context, slot, reinterpret_cast<KorvalithCallbackFn>(+function)), 0u);
    };
    // Unset slots do nothing and report so.
    notifyJobCompleted(*context, kHandle, 1);
    EXPECT_FALSE(cacheEvict(*context, kHandle, 1, 2, nullptr, 3));
    uint64_t row = 0;
    EXPECT_EQ(outputMalloc(*context, kHandle, 1, 2, 3, &row, 4, 5), nullptr);

    set(KorvalithCallbackSlot_RenderProgress, [](KorvalithHandle_* h, uint32_t a, uint32_t b) {
        // This is the one callback that checks the handle, logged as 1 when it is the one passed
        // in.
        callbackLog.events.push_back("progress " + std::to_string(h == kHandle) + " " + std::to_string(a) + " " +
                                     std::to_string(b));
    });
    set(KorvalithCallbackSlot_OutputCompleted, [](KorvalithHandle_* h, uint32_t o, uint64_t u) {
        callbackLog.events.push_back("output " + std::to_string(o) + " " + std::to_string(u));
    });
    set(KorvalithCallbackSlot_BudgetExceeded, [](KorvalithHandle_*, uint32_t pool) {
        callbackLog.events.push_back("budget " + std::to_string(pool));
    });
    set(KorvalithCallbackSlot_JobCompleted, [](KorvalithHandle_*, uint64_t u) {
        callbackLog.events.push_back("job " + std::to_string(u));
    });
    set(KorvalithCallbackSlot_OutputMalloc,
        [](KorvalithHandle_*, uint64_t u, uint32_t o, uint32_t m, uint64_t* row, uint64_t bytes,
           uint64_t align) -> void* {
            *row = 64;
            callbackLog.events.push_back("outmalloc " + std::to_string(u) + " " + std::to_string(o) + " " +
                                         std::to_string(m) + " " + std::to_string(bytes) + " " +
                                         std::to_string(align));
            return nullptr;
        });
    set(KorvalithCallbackSlot_InputImageLock,
        [](KorvalithHandle_*, uint64_t u, uint32_t i, void** cell, const KorvalithInputImageDesc* wanted) {
            callbackLog.events.push_back("lock " + std::to_string(u) + " " + std::to_string(i) + " " +
                                         std::to_string(wanted->width));
            *cell = nullptr;
        });
    set(KorvalithCallbackSlot_InputImageUnlock, [](KorvalithHandle_*, uint64_t u, uint32_t i, void*) {
        callbackLog.events.push_back("unlock " + std::to_string(u) + " " + std::to_string(i));
    });
    set(KorvalithCallbackSlot_CacheEvict, [](KorvalithHandle_*, uint32_t op, uint32_t node, void*, uint64_t size) {
        callbackLog.events.push_back("evict " + std::to_string(op) + " " + std::to_string(node) + " " +
                                     std::to_string(size));
    });
    set(KorvalithCallbackSlot_NodeProfile, [](KorvalithHandle_*, uint64_t u, uint32_t phase, uint32_t node) {
        callbackLog.events.push_back("profile " + std::to_string(u) + " " + std::to_string(phase) + " " +
                                     std::to_string(node));
    });

    notifyRenderProgress(*context, kHandle, 3, 9);
    notifyOutputCompleted(*context, kHandle, 2, 77);
    notifyBudgetExceeded(*context, kHandle, 16);
    notifyJobCompleted(*context, kHandle, 5);
    // The alignment is the exception to passing arguments unchanged: 2 goes in and the log shows
    // 8, as hostMalloc also raises it. The null from the callback comes back as the result.
    EXPECT_EQ(outputMalloc(*context, kHandle, 6, 1, 2, &row, 4096, 2), nullptr);
    // The callback wrote 64 through the pointer, so the wrapper handed on the caller's own
    // variable.
    EXPECT_EQ(row, 64u);
    KorvalithInputImageDesc wanted{};
    wanted.width = 256;
    // Starts as a non-null pointer so that the null seen after the call can only have come from
    // the callback.
    void* image = &wanted;
    lockInputImage(*context, kHandle, 8, 3, &image, &wanted);
    EXPECT_EQ(image, nullptr);
    unlockInputImage(*context, kHandle, 8, 3, nullptr);
    // True means that a callback was set and called; the callback itself returns nothing.
    EXPECT_TRUE(cacheEvict(*context, kHandle, 6, 12, nullptr, 1024));
    notifyNodeProfile(*context, kHandle, 9, 1, 4);

    const std::vector<std::string> expected = {
        "progress 1 3 9", "output 2 77",     "budget 16",          "job 5",           "outmalloc 6 1 2 4096 8",
        "lock 8 3 256",   "unlock 8 3",      "evict 6 12 1024",    "profile 9 1 4",
    };
    // Compares the whole log, so order and count matter too. An entry left by the calls made while
    // the slots were unset would fail here.
    EXPECT_EQ(callbackLog.events, expected);
}

TEST(CpuVersion, RecordByInterfaceVersion) {
    struct Case {
        // The version asked for decides how much of the record is filled: from 0x10001 on the
        // extended fields are written, and from 0x10008 on the format version as well.
        uint32_t version;
        uint32_t engineId;
        bool extended, format;
    };
    const Case cases[] = {
        {0x10000, 0, false, false},
        {0x10001, 19, true, false},
        {0x10007, 19, true, false},
        {0x10008, 19, true, true},
        {0x1000A, 19, true, true},
    };
    for (const Case& c : cases) {
        KorvalithVersion version;
        // Fills the record with a marker, so a 32-bit field that was not written still reads
        // 0xABABABAB.
        std::memset(&version, 0xAB, sizeof(version));
        korvalithGetCurrentVersionImpl(&version, c.version);
        // For 0x10000 the id is written as 0, not left alone; otherwise the marker would show.
        EXPECT_EQ(version.engineId, c.engineId) << std::hex << c.version;
        EXPECT_STREQ(version.name, "SSE2");
        EXPECT_EQ(version.major, 9u);
        EXPECT_EQ(version.minor, 0u);
        EXPECT_EQ(version.patch, 1u);
        EXPECT_STREQ(version.extra, "");
        EXPECT_STREQ(version.buildDate, "Jul  6 2023");
        EXPECT_EQ(version.buildWord, 0x57F20D1Eu);
        EXPECT_EQ(version.contextInitWord, c.extended ? 0u : 0xABABABABu);
        // Reports 0x1000A whichever extended version was asked for, so a request for 0x10001 also
        // gets 0x1000A.
        EXPECT_EQ(version.interfaceVersion, c.extended ? 0x1000Au : 0xABABABABu);
        EXPECT_EQ(version.formatVersion, c.format ? 14u : 0xABABABABu);
    }
    KorvalithVersion legacy;
    std::memset(&legacy, 0xCD, sizeof(legacy));
    // The call without a version behaves like the 0x10000 row: id 0, and the interface version
    // keeps the marker.
    korvalithGetCurrentVersion(&legacy);
    EXPECT_EQ(legacy.engineId, 0u);
    EXPECT_EQ(legacy.interfaceVersion, 0xCDCDCDCDu);
    korvalithGetCurrentVersionImpl(nullptr, 0x1000A); // does nothing
}
