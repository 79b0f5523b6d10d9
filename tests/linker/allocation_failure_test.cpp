// A link that an allocation failure ends leaves nothing behind: the next
// push and link on the handle give what they give on a fresh handle. This
// executable replaces the global allocation functions so that a test can
// make the n-th allocation after arming fail; it has no other tests.
#include "tests/linker/link_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <unistd.h>

namespace {

// Allocations left before the one that fails; negative: none fails.
int64_t allocationsBeforeFailure = -1;
bool failureInjected = false;

void* allocate(std::size_t size, std::size_t alignment) {
    if (allocationsBeforeFailure == 0) {
        allocationsBeforeFailure = -1;
        failureInjected = true;
        return nullptr;
    }
    if (allocationsBeforeFailure > 0) --allocationsBeforeFailure;
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
    void* memory = allocate(size, alignment);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

constexpr std::size_t kDefaultAlignment = alignof(std::max_align_t);

} // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size, kDefaultAlignment); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, kDefaultAlignment); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateOrThrow(size, std::size_t(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateOrThrow(size, std::size_t(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, kDefaultAlignment); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, kDefaultAlignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, std::size_t(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, std::size_t(alignment));
}
// Every operator new above allocates with malloc or aligned_alloc, so free
// is the matching release (GCC cannot see that through the replacement).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }

namespace korvalith::testing {
namespace {

// A consumer whose bitmap reads image input 50, and a producer of output 1
// pushed from a file, so that a link holds units, a connection, UIDs in use
// and a file cache entry.
class FailedLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        GraphSpec consumer;
        consumer.states = {StateSpec{0, 0xFFFFFFFF, {{nodeWord(33, 4, 3, hdrField(20, 1)), words({50})}}}};
        consumer.outputs = {{200, imageOutput(0x23), 0}};
        consumer.inputs = {{50, KorvalithIOType_Image, {0, 0, 0, 0}}};
        consumerBytes = writeAssembly({9, 0, {consumer}});
        const Bytes producerBytes = graphAssembly({source(true, 5)}, {0});
        producerPath = std::filesystem::temp_directory_path() /
                       ("korvalith_failed_link_" + std::to_string(getpid()) + ".kvxasm");
        std::FILE* file = std::fopen(producerPath.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(producerBytes.data(), 1, producerBytes.size(), file), producerBytes.size());
        std::fclose(file);
    }
    void TearDown() override { std::filesystem::remove(producerPath); }

    void pushAndConnect(LinkerSession& session) {
        ASSERT_EQ(session.push(consumerBytes, 3), 0u);
        ASSERT_EQ(korvalithLinkerHandlePushAssemblyFileA(session.handle, producerPath.c_str()), 0u);
        ASSERT_EQ(korvalithLinkerConnectOutputToInput(session.handle, 50, 1), 0u);
    }

    // Links with the allocation after `allocationsBefore` others failing
    // (none when negative).
    static Bytes linked(LinkerSession& session, KorvalithLinkerErrorCode* status = nullptr,
                        int64_t allocationsBefore = -1) {
        const void* binary = nullptr;
        uint64_t size = 0;
        failureInjected = false;
        allocationsBeforeFailure = allocationsBefore;
        const KorvalithLinkerErrorCode result = korvalithLinkerHandleLink(session.handle, &binary, &size);
        allocationsBeforeFailure = -1;
        if (status != nullptr) *status = result;
        const auto* bytes = static_cast<const uint8_t*>(binary);
        return binary == nullptr ? Bytes() : Bytes(bytes, bytes + size);
    }

    Bytes consumerBytes;
    std::filesystem::path producerPath;
};

TEST_F(FailedLinkTest, EveryAllocationThatFailsLeavesAFreshHandle) {
    LinkerSession fresh;
    pushAndConnect(fresh);
    const Bytes expected = linked(fresh);
    ASSERT_FALSE(expected.empty());

    // Fail each allocation of the link in turn until the link needs no more.
    uint32_t failedLinks = 0;
    for (int64_t n = 0;; ++n) {
        SCOPED_TRACE(n);
        LinkerSession session;
        pushAndConnect(session);
        KorvalithLinkerErrorCode status = 0;
        const Bytes failed = linked(session, &status, n);
        if (!failureInjected) {
            EXPECT_EQ(failed, expected);
            break;
        }
        ++failedLinks;
        EXPECT_EQ(status, KorvalithLinkerErrorCode_OutOfMemory);
        EXPECT_TRUE(failed.empty());
        EXPECT_EQ(session.handle->linker, nullptr);
        EXPECT_TRUE(session.handle->fileCache.empty());
        const KorvalithCacheMapping_* mapping = nullptr;
        EXPECT_EQ(korvalithLinkerHandleGetCacheMapping(session.handle, &mapping, nullptr, nullptr),
                  KorvalithLinkerErrorCode_NoLinkYet);

        pushAndConnect(session);
        KorvalithLinkerErrorCode again = 0;
        EXPECT_EQ(linked(session, &again), expected);
        EXPECT_EQ(again, 0u);
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(failedLinks, 10u);
}

} // namespace
} // namespace korvalith::testing
