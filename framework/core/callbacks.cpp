#include "framework/core/callbacks.h"

#include "korvalith/kept_blocks.h"

#include <cstdlib>
#include <malloc.h>

namespace Vantorel {

namespace {

// Large blocks given back are kept for the next allocation of about their
// size (an engine output rendered again, a result of the same size). Freed
// to the C library, such a block is split by the small allocations that
// follow, and the next one of its size comes from memory never written,
// whose every page costs a fault on its first store: more than the render
// itself spends writing it.
constexpr size_t kKeptMinBytes = size_t(1) << 20;
using KeptLargeBlocks = korvalith::KeptBlocks<16, uint64_t(256) << 20>;

KeptLargeBlocks& keptLargeBlocks() {
    // Never destroyed: static objects may still free through the default
    // callbacks while the program ends.
    static KeptLargeBlocks* const kept = new KeptLargeBlocks();
    return *kept;
}

} // namespace

// Constant-initialised, so both are valid before any constructor of the
// program runs (other static objects may allocate through them).
constinit GlobalCallbacks gDefaultGlobalCallbackInstance;
constinit GlobalCallbacks* GlobalCallbacks::mInstance = &gDefaultGlobalCallbackInstance;

unsigned int GlobalCallbacks::getEnabledMask() const {
    return 0;
}

void GlobalCallbacks::renderCacheEvict(unsigned long long, const void*, size_t) {}

void GlobalCallbacks::renderCacheFetch(unsigned long long, void*, size_t) {}

void GlobalCallbacks::renderCacheRemove(unsigned long long) {}

void* GlobalCallbacks::memoryAlloc(size_t size, size_t alignment) {
    if (alignment < kFrameworkAlignment) alignment = kFrameworkAlignment;
    // posix_memalign's own refusal, answered before the call.
    if ((alignment & (alignment - 1)) != 0) return nullptr;
    if (size >= kKeptMinBytes) {
        uint64_t bytes = 0;
        if (void* kept = keptLargeBlocks().take(size, alignment, bytes)) return kept;
    }
    void* block = nullptr;
    if (posix_memalign(&block, alignment, size) != 0) return nullptr;
    return block;
}

void GlobalCallbacks::memoryFree(void* pointer) {
    if (pointer == nullptr) return;
    const size_t bytes = malloc_usable_size(pointer);
    if (bytes >= kKeptMinBytes) keptLargeBlocks().keep(pointer, bytes);
    else std::free(pointer);
}

void GlobalCallbacks::loadInputImage(InputInstanceImage&, const string&) {}

string GlobalCallbacks::getImageFilepath(const InputImage&) {
    return string();
}

void GlobalCallbacks::setInstance(GlobalCallbacks* instance) {
    mInstance = instance;
}

void RenderCallbacks::outputComputed(unsigned int, size_t, const GraphInstance*, OutputInstance*) {}

void RenderCallbacks::jobComputed(unsigned int, size_t) {}

bool RenderCallbacks::runRenderProcess(void (*)(void*), void*) {
    return false;
}

void RenderCallbacks::fillKorvalithDevice(KorvalithEngineIDEnum, KorvalithDevice_*) {}

void RenderCallbacks::profileEvent(ProfileEvent) {}

void RenderCallbacks::jobFailed(unsigned int, size_t, const char*) {}

} // namespace Vantorel
