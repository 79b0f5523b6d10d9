/*
 * Ties an engine function table to a linker and manages the life of the engine context and handle
 * that depend on it. Engine calls look up their table row at the moment of the call, so a rebind
 * redirects later ones; the linker is therefore dropped before the table changes and rebuilt
 * afterwards for the engine id then reported. Textures queued for release need a live context,
 * which is why teardown goes handle, textures, context.
 */
#include "framework/engine/engine.h"

#include "framework/core/callbacks.h"
#include "framework/engine/engine_callbacks.h"
#include "framework/link/link_context.h"

#include <algorithm>
#include <utility>

namespace Vantorel::Details {

std::atomic<uint32_t> Engine::mLastInstanceUid{0};

namespace {

constexpr uint32_t kGeneratedUidBit = 0x80000000u;
// Set in both memory budgets, so that neither is ever 0, which the engine
// reads as unlimited (CPU) or the device's default (GPU).
constexpr uint64_t kBudgetFloorBit = 0x4000;

template <typename Function>
KorvalithCallbackFn callbackFn(Function* function) {
    // One pointer type serves all slots, so the callback's real signature is lost here; the slot
    // number passed along with it has to match the function.
    return reinterpret_cast<KorvalithCallbackFn>(function);
}

} // namespace

// The first instance gets uid (0 + 1) | 0x80000000 = 0x80000001.
Engine::Engine(const RenderOptions& options, void* library)
    : mInstanceUid((mLastInstanceUid.fetch_add(1) + 1) | kGeneratedUidBit), mMaxNodeSize(options.mMaxNodeSize) {
    switchLibrary(library);
    fillHardResources(mHardResources, options);
}

Engine::~Engine() {
    releaseLinker();
    mContext.reset();
}

void Engine::fillHardResources(KorvalithHardResources_& out, const RenderOptions& options) {
    out = KorvalithHardResources_{};
    // The bit is or-ed in, not added: a budget of 0 becomes 0x4000, and one that already has the
    // bit stays as it is.
    out.cpuBudget = uint64_t(options.mMemoryBudget) | kBudgetFloorBit;
    out.gpuBudget = uint64_t(options.mMemoryBudget) | kBudgetFloorBit;
    // A count of 0 is treated as 1, so worker 0 is never disabled. With 4 cores, workers 0 to 3
    // get 0 and those from index 4 on get 1.
    const size_t enabled = std::max<size_t>(options.mCoresCount, 1);
    for (size_t worker = 0; worker < KorvalithMaxWorkers; ++worker) out.workerDisabled[worker] = worker >= enabled ? 1 : 0;
}

// Overwrites both linker pointers without releasing them, so releaseLinker has to come first. With
// an empty table the version call does nothing and the linker is made for engine id 0.
void Engine::createLinker() {
    KorvalithVersion version{};
    call<DynLoad::GetCurrentVersionImpl>(&version, uint32_t(KorvalithApiVersion_Current));
    korvalithLinkerContextInit(&mLinkerContext, KorvalithLinkerApiVersion_Current, version.engineId);
    // Collisions of the reserved input UIDs reach the callback too, instead
    // of being renumbered silently.
    korvalithLinkerContextSetOption(mLinkerContext, KorvalithLinkerContextOption_ReservedInputRenumber, 0);
    korvalithLinkerContextSetCallback(mLinkerContext, KorvalithLinkerCallbackType_UIDCollision,
                                      reinterpret_cast<KorvalithLinkerCallbackFn>(
                                          &vantorelDetailsLinkerCallbackUIDCollision));
    korvalithLinkerHandleInit(&mLinkerHandle, mLinkerContext);
    // The collision callback receives only the linker handle and gets back to this object through
    // its user data.
    korvalithLinkerHandleSetUserData(mLinkerHandle, this);
}

// The handle goes before the context it was created in. Nulling both pointers lets the function
// run again without effect, as on the first switchLibrary of a new instance.
void Engine::releaseLinker() {
    if (mLinkerHandle != nullptr) korvalithLinkerHandleRelease(mLinkerHandle);
    mLinkerHandle = nullptr;
    if (mLinkerContext != nullptr) korvalithLinkerContextRelease(mLinkerContext);
    mLinkerContext = nullptr;
}

bool Engine::switchLibrary(void* library) {
    releaseLinker();
    for (Buffer& buffer : mLinkResults) buffer.clear();
    // The mapping belonged to the linker handle just released and would dangle.
    mCacheMapping = nullptr;
    const bool bound = mDynLoad.switchLibrary(library);
    // Runs for a refused library too, so that a linker always matches whatever the table holds
    // now.
    createLinker();
    return bound;
}

bool Engine::setOptions(const RenderOptions& options) {
    // Keeps releaseEngine from taking the handle away between the null test and the calls that use
    // it.
    std::lock_guard lock(mMainMutex);
    fillHardResources(mHardResources, options);
    uint32_t state = 0;
    if (mHandle != nullptr) {
        call<DynLoad::HandleSwitchHard>(mHandle, 1u, &mHardResources, static_cast<const KorvalithHardResources_*>(nullptr),
                                        0u);
        call<DynLoad::HandleGetState>(mHandle, static_cast<uint64_t*>(nullptr), &state);
    }
    if (options.mMaxNodeSize != mMaxNodeSize) {
        mMaxNodeSize = options.mMaxNodeSize;
        call<DynLoad::HandleSetMaxNodeSize>(mHandle, uint32_t(mMaxNodeSize), uint32_t(mMaxNodeSize));
    }
    // Without a handle, state is still 0 and the answer is true.
    return (state & KorvalithHandleState_Idle) == 0;
}

void Engine::flush() {
    call<DynLoad::HandleFlush>(mHandle);
}

void Engine::stop() {
    std::lock_guard lock(mMainMutex);
    // Counted even when there is no handle, so stopCount also shows stops that had nothing to
    // interrupt.
    mStopCount.fetch_add(1);
    if (mHandle != nullptr) call<DynLoad::HandleStop>(mHandle, 1u);
}

void Engine::restoreRenderStates() {
    if (mContext != nullptr) call<DynLoad::ContextRestoreStates>(mContext->mContext);
}

void Engine::enqueueRelease(const TextureAgnostic& texture) noexcept {
    std::lock_guard lock(mTexturesMutex);
    try {
        mTexturesToRelease.push_back(texture);
    } catch (...) {
        // No memory for the record: the texture stays with the engine,
        // which frees it with its context.
        return;
    }
    // Set while the mutex is held: releaseTextures, which clears the flag under the same mutex,
    // cannot wipe out the signal for a record it has not seen.
    mTexturesPending.store(true);
}

size_t Engine::pendingReleases() const {
    std::lock_guard lock(mTexturesMutex);
    return mTexturesToRelease.size();
}

void Engine::releaseTextures() {
    // The flag spares the lock when nothing is queued. A texture queued just after this test waits
    // for the next call.
    if (mContext == nullptr || !mTexturesPending.load()) return;
    std::lock_guard lock(mTexturesMutex);
    for (TextureAgnostic& record : mTexturesToRelease)
        call<DynLoad::ContextTextureRelease>(mContext->mContext, &record.texture);
    mTexturesToRelease.clear();
    mTexturesPending.store(false);
}

void Engine::releaseEngine() {
    KorvalithHandle_* released;
    {
        std::lock_guard lock(mMainMutex);
        released = std::exchange(mHandle, nullptr);
    }
    // Released outside the lock, so stop does not wait for it: it either finished with the handle
    // before the exchange or finds null.
    if (released != nullptr) call<DynLoad::HandleRelease>(released);
    releaseTextures();
    mContext.reset();
}

void Engine::callbackLinkerUIDCollision(KorvalithLinkerUIDCollisionType type, uint32_t previousUid,
                                        uint32_t newUid) {
    // A collision reported while no graph is being pushed has no receiver and is dropped.
    if (mLinkContext != nullptr) mLinkContext->notifyLinkerUIDCollision(type, previousUid, newUid);
}

Engine::Context::Context(Engine& engine, RenderCallbacks* callbacks) : mEngine(engine) {
    KorvalithDevice_ device{};
    const KorvalithVersion& version = engine.getVersion();
    if (callbacks != nullptr) callbacks->fillKorvalithDevice(KorvalithEngineIDEnum(version.engineId), &device);
    engine.call<DynLoad::ContextInitImpl>(&mContext, &device, uint32_t(KorvalithApiVersion_Current),
                                          version.contextInitWord);
    // The pointer, not the returned code, decides. An unbound table also leaves it null, and the
    // destructor then has nothing to release.
    if (mContext == nullptr) return;
    auto set = [&](uint32_t slot, KorvalithCallbackFn function) {
        engine.call<DynLoad::ContextSetCallback>(mContext, slot, function);
    };
    set(KorvalithCallbackSlot_OutputCompleted, callbackFn(&vantorelDetailsEngineCallbackOutputCompleted));
    set(KorvalithCallbackSlot_JobCompleted, callbackFn(&vantorelDetailsEngineCallbackJobCompleted));
    set(KorvalithCallbackSlot_InputImageLock, callbackFn(&vantorelDetailsEngineCallbackInputImageLock));
    set(KorvalithCallbackSlot_InputImageUnlock, callbackFn(&vantorelDetailsEngineCallbackInputImageUnlock));
    // The mask is read once, at construction; without the render cache bit the evict slot is not
    // set here.
    const GlobalCallbacks* global = GlobalCallbacks::mInstance;
    if (global != nullptr && (global->getEnabledMask() & GlobalCallbacks::Enabled_RenderCache) != 0)
        set(KorvalithCallbackSlot_CacheEvict, callbackFn(&vantorelDetailsEngineCallbackCacheEvict));
    set(KorvalithCallbackSlot_Malloc, callbackFn(&vantorelDetailsEngineCallbackMalloc));
    set(KorvalithCallbackSlot_Free, callbackFn(&vantorelDetailsEngineCallbackFree));
}

Engine::Context::~Context() {
    // Uses the table as it is now, so the library must not be switched while a context is alive.
    if (mContext != nullptr) mEngine.call<DynLoad::ContextRelease>(mContext);
}

} // namespace Vantorel::Details
