#include "framework/core/callbacks.h"

#include <cstdlib>

namespace Vantorel {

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
    void* block = nullptr;
    if (posix_memalign(&block, alignment, size) != 0) return nullptr;
    return block;
}

void GlobalCallbacks::memoryFree(void* pointer) {
    std::free(pointer);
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

} // namespace Vantorel
