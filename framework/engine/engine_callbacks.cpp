/*
 * Receives the calls that the engine and the linker make into the framework and finds the object
 * each one concerns. Output and job callbacks carry a RenderPushIO in the job's user value, cache
 * callbacks reach the Engine through the engine handle, and collisions reach it through the linker
 * handle. A finished output is fetched from the engine, wrapped in a result object and handed to
 * the push record.
 */
#include "framework/engine/engine_callbacks.h"

#include "framework/core/callbacks.h"
#include "framework/engine/engine.h"
#include "framework/instance/input_image.h"
#include "framework/render/render_push_io.h"
#include "framework/result/render_result.h"

#include <cstring>

using namespace Vantorel;
using namespace Vantorel::Details;

namespace {

// The user value is the record's address stored as an integer; 0 becomes null, and both callers
// then return at once.
RenderPushIO* pushOf(uint64_t userValue) {
    return reinterpret_cast<RenderPushIO*>(static_cast<uintptr_t>(userValue));
}

// The engine hands the output texture over; the result owns it.
UniquePtr<RenderResultBase> takeImage(Engine& engine, KorvalithHandle_* handle, uint32_t output) {
    TextureAgnostic record{};
    record.platform = engine.getVersion().contextInitWord;
    // A failed call and an empty texture both give a null result, which the output callback still
    // passes on to callbackOutputComplete.
    if (engine.call<DynLoad::HandleGetOutputs>(handle, 0u, output, 1u, static_cast<void*>(&record.texture)) != 0 ||
        record.texture.buffer == nullptr)
        return nullptr;
    KorvalithContext_* context = engine.call<DynLoad::HandleGetParentContext>(handle);
    return alignedNew<RenderResultImage>(record, context, &engine);
}

UniquePtr<RenderResultBase> takeValue(Engine& engine, KorvalithHandle_* handle, uint32_t output, uint32_t type) {
    uint32_t words[8]{}; // the engine writes at most four
    engine.call<DynLoad::HandleGetOutputs>(handle, uint32_t(KorvalithHandleFlag_Values), output, 1u,
                                           static_cast<void*>(words));
    return makeNumericalResult(type, words);
}

// Lock and unlock must be given the same record, since the token, and with it the mutex, is
// derived from its address.
InputImageToken* tokenOf(void* record) {
    return InputImageToken::fromTextureInput(static_cast<const KorvalithTextureInput*>(record));
}

} // namespace

extern "C" {

void vantorelDetailsEngineCallbackOutputCompleted(KorvalithHandle_* handle, uint32_t output, uint64_t jobUserValue) {
    RenderPushIO* io = pushOf(jobUserValue);
    if (io == nullptr) return;
    try {
        Engine* engine = io->getEngine();
        if (engine == nullptr) return;
        // Counted before the type test, so outputs that this record did not request count as well.
        engine->noteCallback();
        const uint32_t type = io->getOutputType(output);
        if (type > KorvalithIOType_Last) return; // not requested by this record
        UniquePtr<RenderResultBase> result =
            type == KorvalithIOType_Image ? takeImage(*engine, handle, output) : takeValue(*engine, handle, output, type);
        io->callbackOutputComplete(output, std::move(result));
    } catch (...) {
        // Out of memory for the result, or a host callback threw: the output
        // stays without result.
    }
}

void vantorelDetailsEngineCallbackJobCompleted(KorvalithHandle_*, uint64_t jobUserValue) {
    RenderPushIO* io = pushOf(jobUserValue);
    if (io == nullptr) return;
    // The engine is read from the record first; nothing touches the record after
    // callbackJobComplete.
    if (Engine* engine = io->getEngine()) engine->noteCallback();
    io->callbackJobComplete();
}

void vantorelDetailsEngineCallbackInputImageLock(KorvalithHandle_*, uint64_t, uint32_t, void** imageCell,
                                                 const KorvalithInputImageDesc*) {
    if (imageCell == nullptr || *imageCell == nullptr) return;
    void* record = *imageCell;
    // The mutex stays locked on return and is released by the unlock callback for the same image.
    // The null tests of the two callbacks match, so a null image is neither locked nor unlocked.
    tokenOf(record)->mutex().lock();
    *imageCell = record;
}

void vantorelDetailsEngineCallbackInputImageUnlock(KorvalithHandle_*, uint64_t, uint32_t, void* image) {
    if (image != nullptr) tokenOf(image)->mutex().unlock();
}

void vantorelDetailsEngineCallbackCacheEvict(KorvalithHandle_* handle, uint32_t flags, uint32_t id, void* buffer,
                                             uint64_t size) {
    GlobalCallbacks* global = GlobalCallbacks::mInstance;
    if (handle == nullptr || global == nullptr) return;
    // The handle's first word is its user data: the binding that made it.
    Engine* engine;
    // Copying the bytes reads the pointer without accessing the handle through an unrelated type.
    std::memcpy(&engine, static_cast<const void*>(handle), sizeof engine);
    if (engine == nullptr) return;
    // Engine uid 0x80000001 and id 0x2A give key 0x800000010000002A, which keeps equal ids of
    // different engines apart in the host's one cache.
    const unsigned long long key = (static_cast<unsigned long long>(engine->uid()) << 32) | id;
    try {
        // Store takes precedence over fetch when both bits are set. Remove is tested separately
        // and last, so a fetch combined with it reads the entry before it disappears.
        if (flags & KorvalithCacheOp_Store) global->renderCacheEvict(key, buffer, size_t(size));
        else if (flags & KorvalithCacheOp_Fetch) global->renderCacheFetch(key, buffer, size_t(size));
        if (flags & KorvalithCacheOp_Remove) global->renderCacheRemove(key);
    } catch (...) {
        // The host's cache failed; the engine computes the node again.
    }
}

// Paired with the free callback below: memory handed out here comes back through alignedFree, so
// the two allocators can only be changed together.
void* vantorelDetailsEngineCallbackMalloc(uint64_t size, uint64_t alignment) {
    return alignedMalloc(size_t(size), size_t(alignment));
}

void vantorelDetailsEngineCallbackFree(void* pointer) {
    alignedFree(pointer);
}

void vantorelDetailsLinkerCallbackUIDCollision(KorvalithLinkerHandle_* linkerHandle,
                                               KorvalithLinkerUIDCollisionType type, uint32_t previousUid,
                                               uint32_t newUid) {
    void* user = nullptr;
    // The pointer was stored as an Engine* by createLinker, and the cast below relies on exactly
    // that type.
    if (korvalithLinkerHandleGetUserData(linkerHandle, &user) != 0 || user == nullptr) return;
    static_cast<Engine*>(user)->callbackLinkerUIDCollision(type, previousUid, newUid);
}
}
