// Counts the bytes held allocated and their peak. Under AddressSanitizer or
// ThreadSanitizer the sanitizer's allocator owns malloc and reports every
// allocation and release to hooks; otherwise malloc and its relatives are
// replaced here by counting forms of glibc's own. Every path counts the
// bytes the caller asked for (sanitizers) or can use (glibc), the same on
// allocation and release, so the live count returns to where it was.
//
// Code linked statically into the program may also map memory itself (the
// linker's blocks reserve address space and make it usable front to back):
// the program links with -Wl,--wrap=mmap,--wrap=mprotect,--wrap=munmap, and
// the writable bytes of its anonymous mappings count as allocated. Shared
// libraries, glibc's and the sanitizer's allocators included, keep the real
// functions.
#include "tests/support/peak_memory.h"
#include "tests/support/sanitizer_build.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(KORVALITH_ADDRESS_SANITIZER) || defined(KORVALITH_THREAD_SANITIZER)
#define KORVALITH_SANITIZER_ALLOCATOR 1
#endif

namespace {

std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

void countAllocated(std::size_t size) {
    const int64_t live = liveBytes.fetch_add(int64_t(size), std::memory_order_relaxed) + int64_t(size);
    int64_t peak = peakBytes.load(std::memory_order_relaxed);
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

void countReleased(std::size_t size) { liveBytes.fetch_sub(int64_t(size), std::memory_order_relaxed); }

} // namespace

// The anonymous mappings of the wrapped code: a writable mapping counts
// whole, a reserved one (PROT_NONE) as far as mprotect has made it writable
// from its start, which is how the blocks that use it grow.
namespace {

struct Mapping {
    uintptr_t base = 0;
    size_t length = 0;
    size_t writable = 0;
};

std::mutex mappingsLock;
Mapping mappings[256]; // length 0: a free slot

size_t pageRounded(size_t size) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

void recordMapping(void* address, size_t length, bool writable) {
    std::lock_guard lock(mappingsLock);
    for (Mapping& mapping : mappings) {
        if (mapping.length != 0) continue;
        mapping = {uintptr_t(address), pageRounded(length), writable ? pageRounded(length) : 0};
        countAllocated(mapping.writable);
        return;
    }
    std::fputs("peak_memory: more anonymous mappings than counted\n", stderr);
    std::abort();
}

void recordWritable(void* address, size_t length) {
    std::lock_guard lock(mappingsLock);
    const uintptr_t start = uintptr_t(address);
    for (Mapping& mapping : mappings) {
        if (mapping.length == 0 || start < mapping.base || start >= mapping.base + mapping.length) continue;
        const size_t end = std::min(start + pageRounded(length) - mapping.base, mapping.length);
        if (end > mapping.writable) {
            countAllocated(end - mapping.writable);
            mapping.writable = end;
        }
        return;
    }
}

void recordUnmapped(void* address) {
    std::lock_guard lock(mappingsLock);
    for (Mapping& mapping : mappings) {
        if (mapping.length == 0 || mapping.base != uintptr_t(address)) continue;
        countReleased(mapping.writable);
        mapping = {};
        return;
    }
}

} // namespace

extern "C" {
void* __real_mmap(void* address, size_t length, int protection, int flags, int file, off_t offset);
int __real_mprotect(void* address, size_t length, int protection);
int __real_munmap(void* address, size_t length);

void* __wrap_mmap(void* address, size_t length, int protection, int flags, int file, off_t offset) {
    void* mapped = __real_mmap(address, length, protection, flags, file, offset);
    if (mapped != MAP_FAILED && (flags & MAP_ANONYMOUS) != 0)
        recordMapping(mapped, length, (protection & PROT_WRITE) != 0);
    return mapped;
}

int __wrap_mprotect(void* address, size_t length, int protection) {
    const int result = __real_mprotect(address, length, protection);
    if (result == 0 && (protection & PROT_WRITE) != 0) recordWritable(address, length);
    return result;
}

// Only whole mappings are ever unmapped by the wrapped code.
int __wrap_munmap(void* address, size_t length) {
    const int result = __real_munmap(address, length);
    if (result == 0) recordUnmapped(address);
    return result;
}
}

#ifdef KORVALITH_SANITIZER_ALLOCATOR

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                              void (*freeHook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* memory);
}

namespace {

void mallocHook(const volatile void*, std::size_t size) { countAllocated(size); }
// Called before the block is released, while its size is still known.
void freeHook(const volatile void* memory) {
    if (memory != nullptr) countReleased(__sanitizer_get_allocated_size(memory));
}

bool installCounting() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook) != 0;
    return installed;
}

} // namespace

#else

#include <cerrno>
#include <malloc.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* memory);
}

namespace {

void* counted(void* memory) {
    if (memory != nullptr) countAllocated(malloc_usable_size(memory));
    return memory;
}

bool installCounting() { return true; }

} // namespace

extern "C" {
void* malloc(std::size_t size) { return counted(__libc_malloc(size)); }
void* calloc(std::size_t count, std::size_t size) { return counted(__libc_calloc(count, size)); }
void* memalign(std::size_t alignment, std::size_t size) { return counted(__libc_memalign(alignment, size)); }
void* aligned_alloc(std::size_t alignment, std::size_t size) { return counted(__libc_memalign(alignment, size)); }
int posix_memalign(void** memory, std::size_t alignment, std::size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* block = counted(__libc_memalign(alignment, size));
    if (block == nullptr) return ENOMEM;
    *memory = block;
    return 0;
}
void* valloc(std::size_t size) { return counted(__libc_memalign(size_t(sysconf(_SC_PAGESIZE)), size)); }
void free(void* memory) {
    if (memory != nullptr) countReleased(malloc_usable_size(memory));
    __libc_free(memory);
}
void* realloc(void* memory, std::size_t size) {
    const std::size_t before = memory != nullptr ? malloc_usable_size(memory) : 0;
    void* moved = __libc_realloc(memory, size);
    if (moved == nullptr) return nullptr; // the old block is still held (or size was 0 and it is freed)
    countReleased(before);
    return counted(moved);
}
}

#endif

namespace korvalith::testing {

std::optional<uint64_t> peakAllocationGrowth(const std::function<bool()>& work) {
    if (!installCounting()) return std::nullopt;
    int channel[2];
    if (pipe(channel) != 0) return std::nullopt;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        close(channel[0]);
        close(channel[1]);
        return std::nullopt;
    }
    if (child == 0) {
        close(channel[0]);
        const int64_t start = liveBytes.load();
        peakBytes.store(start);
        uint64_t growth = ~uint64_t(0);
        if (work()) growth = uint64_t(peakBytes.load() - start);
        const bool sent = write(channel[1], &growth, sizeof(growth)) == sizeof(growth);
        _exit(sent ? 0 : 1);
    }
    close(channel[1]);
    uint64_t growth = ~uint64_t(0);
    const bool received = read(channel[0], &growth, sizeof(growth)) == sizeof(growth);
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || growth == ~uint64_t(0)) return std::nullopt;
    return growth;
}

} // namespace korvalith::testing
