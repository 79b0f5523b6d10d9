// The two places where a host plugs in behaviour of its own: one process-wide
// GlobalCallbacks (memory, the engine's optional render cache, image files of
// presets) and the RenderCallbacks installed on a renderer (results, job
// completion, the render thread, timing events). Every operation has a
// default, so a host overrides only what it needs.
#pragma once

#include "framework/core/memory.h"
#include "korvalith/engine_api.h"

#include <cstddef>

namespace Vantorel {

class GraphInstance;
class OutputInstance;
class InputInstanceImage;
class InputImage;

class GlobalCallbacks {
public:
    // Bit of getEnabledMask: the host implements the render-cache operations.
    static constexpr unsigned int Enabled_RenderCache = 1;

    constexpr GlobalCallbacks() = default;
    virtual ~GlobalCallbacks() = default;
    virtual unsigned int getEnabledMask() const;
    // The key's high 32 bits are the engine binding's uid, its low 32 bits
    // the engine's identifier of the cached result.
    virtual void renderCacheEvict(unsigned long long key, const void* data, size_t size);
    virtual void renderCacheFetch(unsigned long long key, void* data, size_t size);
    virtual void renderCacheRemove(unsigned long long key);
    // Called from any thread, concurrently. The default aligns to at least
    // 16 bytes and returns null on failure.
    virtual void* memoryAlloc(size_t size, size_t alignment);
    virtual void memoryFree(void* pointer);
    virtual void loadInputImage(InputInstanceImage& input, const string& filepath);
    virtual string getImageFilepath(const InputImage& image);

    // Stored unchanged: no ownership, no check. The host installs its object
    // while no other thread uses the framework, before the first framework
    // object, and keeps it until the last is gone: memory is released through
    // whichever object is installed at release time.
    static void setInstance(GlobalCallbacks* instance);

    static GlobalCallbacks* mInstance;
};

// Keeps every default; mInstance points to it from program start.
extern GlobalCallbacks gDefaultGlobalCallbackInstance;

enum ProfileEvent {
    ProfileEvent_LinkStart = 0,
    ProfileEvent_LinkEnd = 1,
    ProfileEvent_ComputeStart = 2,
    ProfileEvent_ComputeEnd = 3,
};

// Every operation except runRenderProcess runs on the render thread (or the
// host thread that runRenderProcess started), one at a time. The object must
// outlive every job created while it was installed.
class RenderCallbacks {
public:
    virtual ~RenderCallbacks() = default;
    // The result is already queued in the output instance (grabResult).
    virtual void outputComputed(unsigned int jobUid, size_t userData, const GraphInstance* graphInstance,
                                OutputInstance* outputInstance);
    virtual void jobComputed(unsigned int jobUid, size_t userData);
    // True when the host starts a thread of its own that calls
    // renderFunction(renderParams); false lets the renderer start its thread.
    virtual bool runRenderProcess(void (*renderFunction)(void*), void* renderParams);
    virtual void fillKorvalithDevice(KorvalithEngineIDEnum engineId, KorvalithDevice_* device);
    virtual void profileEvent(ProfileEvent event);
    // The job ends without the results of some of its outputs: why, in a
    // sentence for a user (the render thread's log says it too). Called
    // just before its jobComputed; after the slots above, which keep their
    // places.
    virtual void jobFailed(unsigned int jobUid, size_t userData, const char* reason);
};

} // namespace Vantorel
