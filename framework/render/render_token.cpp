/*
 * Moves one result from the thread that computes it to the thread that takes it by exchanging an
 * atomic pointer, so a result has one owner at a time. Two counters decide when a queue entry may
 * go and whether a result may still arrive.
 */
#include "framework/render/render_token.h"

#include "framework/engine/engine.h"

namespace Vantorel::Details {

RenderToken::~RenderToken() {
    clearRenderResult(mRenderResult.exchange(nullptr));
}

void RenderToken::clearRenderResult(RenderResultBase* result) {
    if (result == nullptr) return;
    if (result->getType() == KorvalithIOType_Image) {
        auto* image = static_cast<RenderResultImage*>(result);
        Engine* engine = image->getEngine();
        const bool owned = image->ownsTexture();
        // Clears the ownership flag read above, so the destructor run by the deleter does not
        // queue the texture a second time.
        const TextureAgnostic texture = image->releaseTexture();
        if (owned && engine != nullptr) engine->enqueueRelease(texture);
    }
    deleter<RenderResultBase>()(result);
}

void RenderToken::fill(UniquePtr<RenderResultBase> result) {
    RenderResultBase* previous = mRenderResult.exchange(result.release());
    // Set after the pointer: in the other order canRemove could see a filled token without a
    // result and drop the entry too early.
    mFilled.store(true);
    clearRenderResult(previous);
}

void RenderToken::incrRef() {
    mPushCount.fetch_add(1);
    mRenderCount.fetch_add(1);
}

void RenderToken::canceled() {
    uint64_t count = mRenderCount.load();
    // Stops at zero, so an extra cancellation cannot wrap the unsigned count.
    while (count != 0 && !mRenderCount.compare_exchange_weak(count, count - 1)) {
    }
}

bool RenderToken::canRemove() {
    const bool taken = mFilled.load() && mRenderResult.load() == nullptr;
    // With two entries the older may go at once; the last one waits.
    if (!taken && mPushCount.load() <= 1 && mRenderCount.load() != 0) return false;
    mPushCount.fetch_sub(1);
    return true;
}

UniquePtr<RenderResultBase> RenderToken::grabResult() {
    if (mRenderResult.load() == nullptr || mRenderCount.load() == 0) return nullptr;
    return UniquePtr<RenderResultBase>(mRenderResult.exchange(nullptr));
}

bool RenderToken::releaseOwnedByEngine(uint32_t engineUid) {
    RenderResultBase* result = mRenderResult.load();
    if (result == nullptr || result->getType() != KorvalithIOType_Image) return false;
    const Engine* engine = static_cast<RenderResultImage*>(result)->getEngine();
    if (engine == nullptr || engine->uid() != engineUid) return false;
    if (!mRenderResult.compare_exchange_strong(result, nullptr)) return false;
    clearRenderResult(result);
    return true;
}

} // namespace Vantorel::Details
