// The binding of one engine library: its function table, the framework's
// linker context and handle for the engine's id, the engine context
// (created by the first link, on the render thread), the current engine
// handle with the two buffers that hold engine binaries, and the queue of
// result textures waiting to be given back to the engine on the render
// thread. One per renderer.
//
// Threads and locks: the host thread constructs, switches the library and
// calls setOptions, stop and getVersion; the render thread links, creates
// the context and handles, computes and runs every engine callback.
// mMainMutex guards the replacement of mHandle (written only by the render
// thread), stop and setOptions; mTexturesMutex guards the release queue.
// The two are never held together, and a renderer's own mutex is always
// taken before mMainMutex, never after.
#pragma once

#include "framework/core/memory.h"
#include "framework/core/sync.h"
#include "framework/engine/dyn_load.h"
#include "framework/desc/output_desc.h"
#include "framework/engine/texture_agnostic.h"
#include "framework/render/render_options.h"
#include "korvalith/linker_api.h"

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace Vantorel {

class RenderCallbacks;

namespace Details {

class LinkContext;
class LinkGraphs;

class Engine {
public:
    // The engine context and who owns it; created by the first link.
    struct Context {
        Context(Engine& engine, RenderCallbacks* callbacks);
        Context(const Context&) = delete;
        Context& operator=(const Context&) = delete;
        ~Context();

        Engine& mEngine;
        KorvalithContext_* mContext = nullptr;
    };

    // What a link left: a handle, or why there is none.
    enum LinkStatus { Link_Done, Link_NoBinary, Link_NoContext, Link_NoHandle };

    // Answered by a call through an empty row of the table.
    static constexpr KorvalithErrorCode kUnbound = KorvalithErrorCode_InvalidContext;

    // Binds `library` (see switchLibrary). A library the table refuses
    // leaves the binding unbound: every engine call answers kUnbound, and
    // every link fails.
    Engine(const RenderOptions& options, void* library);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    // releaseEngine must have run before, on the render thread.
    ~Engine();

    const KorvalithVersion& getVersion() const { return mDynLoad.version(); }
    uint32_t uid() const { return mInstanceUid; }
    bool isBound() const { return mDynLoad.isBound(); }
    void createLinker();
    void releaseLinker();
    // Drops the linker side and the stored binaries and binds `library`; the
    // engine handle and context must have been released. True when bound.
    bool switchLibrary(void* library);
    // False when the current handle reports that no job is pending, so the
    // new settings wait for a render.
    bool setOptions(const RenderOptions& options);
    void flush();
    void stop();
    void restoreRenderStates();
    static void fillHardResources(KorvalithHardResources_& out, const RenderOptions& options);

    // Any thread.
    void enqueueRelease(const TextureAgnostic& texture) noexcept;
    size_t pendingReleases() const;
    // Render thread.
    void releaseTextures();
    void releaseEngine();

    void callbackLinkerUIDCollision(KorvalithLinkerUIDCollisionType type, uint32_t previousUid, uint32_t newUid);
    // Links `graphs` into a new engine handle (render thread); the engine
    // context is created with `callbacks` when it does not exist yet.
    LinkStatus link(RenderCallbacks* callbacks, const LinkGraphs& graphs);
    void fillIndices(const LinkGraphs& graphs) const;

    // The current engine handle; null before the first link, after a failed
    // one and after releaseEngine. Render thread.
    KorvalithHandle_* handle() const { return mHandle; }
    KorvalithContext_* engineContext() const { return mContext != nullptr ? mContext->mContext : nullptr; }
    // How many stops were asked for so far (any thread).
    uint64_t stopCount() const { return mStopCount.load(); }
    // Output and job callbacks of the engine so far (render thread).
    void noteCallback() { mCallbackCount.fetch_add(1, std::memory_order_relaxed); }
    uint64_t callbackCount() const { return mCallbackCount.load(std::memory_order_relaxed); }

    // Calls row F; a row the table lacks answers kUnbound (null, nothing).
    template <DynLoad::Functions F, typename... Args>
    auto call(Args... args) const {
        using Function = typename DynLoad::Signature<F>::type;
        using Result = std::invoke_result_t<Function*, Args...>;
        Function* function = mDynLoad.get<F>();
        if (function != nullptr) return function(args...);
        if constexpr (std::is_void_v<Result>) return;
        else if constexpr (std::is_pointer_v<Result>) return Result(nullptr);
        else return Result(kUnbound);
    }

private:
    using Buffer = vector<unsigned char>; // 16-byte aligned storage

    void addDerivedOutput(const LinkContext& context, uint32_t& translatedUid, const OutputFormat& format,
                          int32_t descFormat, int32_t descMipmaps) const;
    void pushGraphs(const LinkGraphs& graphs);
    Buffer& storeBinary(const void* binary, uint64_t size);
    KorvalithHandle_* createHandle(const Buffer& binary);
    void replaceHandle(KorvalithHandle_* handle, const Buffer& kept);

    static std::atomic<uint32_t> mLastInstanceUid;

    const uint32_t mInstanceUid;
    DynLoad mDynLoad;
    UniquePtr<Context> mContext;
    Buffer mLinkResults[2];
    const KorvalithCacheMapping_* mCacheMapping = nullptr; // owned by the linker handle
    KorvalithHandle_* mHandle = nullptr;
    Sync::mutex mMainMutex;
    KorvalithLinkerContext_* mLinkerContext = nullptr;
    KorvalithLinkerHandle_* mLinkerHandle = nullptr;
    KorvalithHardResources_ mHardResources{};
    LinkContext* mLinkContext = nullptr; // during one graph's push only
    deque<TextureAgnostic> mTexturesToRelease;
    mutable Sync::mutex mTexturesMutex;
    std::atomic<bool> mTexturesPending{false};
    size_t mMaxNodeSize;
    std::atomic<uint64_t> mStopCount{0};
    std::atomic<uint64_t> mCallbackCount{0};
};

} // namespace Details
} // namespace Vantorel
