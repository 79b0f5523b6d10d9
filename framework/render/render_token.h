// The hand-over cell between one requested output of one push and the output
// instance that holds its result. The render thread fills it from the
// engine's output callback; the host takes the result from the output
// instance's queue, possibly on another thread. Held by shared pointers: one
// in the push that requested the output, one per entry in output queues.
#pragma once

#include "framework/core/memory.h"
#include "framework/result/render_result.h"

#include <atomic>
#include <cstdint>

namespace Vantorel::Details {

class RenderToken {
public:
    RenderToken() = default;
    RenderToken(const RenderToken&) = delete;
    RenderToken& operator=(const RenderToken&) = delete;
    // Destroys a result nobody took (clearRenderResult).
    ~RenderToken();

    // Takes ownership of `result` (may be null); a result the token still
    // held is destroyed.
    void fill(UniquePtr<RenderResultBase> result);
    // A duplicated push shares the token and queues it once more.
    void incrRef();
    // A render that will not fill the token any more.
    void canceled();
    // Asked by the output queue for its oldest entry: true when that entry
    // may go (its count is taken off then).
    bool canRemove();
    // The result, or null while none is ready or no render may fill it.
    UniquePtr<RenderResultBase> grabResult();
    // Destroys an image result of the binding `engineUid` (its texture goes
    // to that binding's release queue); true when it did.
    bool releaseOwnedByEngine(uint32_t engineUid);
    bool isFilled() const { return mFilled.load(); }

    // Destroys a result; an image result's texture goes to its binding's
    // release queue.
    static void clearRenderResult(RenderResultBase* result);

private:
    std::atomic<RenderResultBase*> mRenderResult{nullptr};
    std::atomic<bool> mFilled{false};
    // Queue entries that refer to the token, and renders that may still
    // fill it. Changed by the host's job handling and by the queue's owner,
    // which may be different threads.
    std::atomic<uint64_t> mPushCount{1};
    std::atomic<uint64_t> mRenderCount{1};
};

} // namespace Vantorel::Details
