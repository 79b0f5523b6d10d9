#include "framework/render/render_push_io.h"

#include "framework/core/callbacks.h"
#include "framework/instance/graph_instance.h"
#include "framework/instance/input_image.h"
#include "framework/render/computation.h"
#include "framework/render/duplicate_job.h"
#include "framework/render/render_job.h"
#include "framework/state/link_graphs.h"

#include <algorithm>
#include <cstdio>

namespace Vantorel::Details {

namespace {

constexpr uint32_t kNoType = ~0u;
// Bits 5 (sRGB) and 7 of a pixel format are flags.
constexpr KorvalithPixelFormat kPixelFormatFlags = 0xA0;

// Bytes the engine reads from an image's buffer: a JPEG stream's said
// length, else the first level's pixels (0 for a format outside the size
// table, which the engine refuses).
uint64_t bytesTheEngineReads(const KorvalithTextureInput& record) {
    if ((record.pixelFormat & ~kPixelFormatFlags) == KorvalithPixelFormat_JpegData) return record.dataLength;
    return InputImage::pixelDataSize(record.pixelFormat, record.width, record.height);
}

// The value of an image input for the engine: the address of the image's
// texture record. An image whose own storage holds fewer bytes than the
// engine would read (or a JPEG stream of its own whose length is not said)
// is sent as no image, and said so.
const void* imageValue(const InputImage* image) {
    if (image == nullptr || image->getToken() == nullptr) return nullptr;
    const InputImageToken& token = *image->getToken();
    const KorvalithTextureInput& record = token.record().mTextureInput;
    const InputImageTokenBlend* owning = token.castToImageInputTokenBlend();
    if (owning == nullptr) return &record;
    const uint64_t needed = bytesTheEngineReads(record);
    const bool jpeg = (record.pixelFormat & ~kPixelFormatFlags) == KorvalithPixelFormat_JpegData;
    if (needed > owning->size() || (jpeg && needed == 0)) {
        std::fprintf(stderr,
                     "Vantorel renderer: an image input of %ux%u pixels in format %u needs %llu bytes but holds "
                     "%llu; it is sent as no image\n",
                     record.width, record.height, unsigned(record.pixelFormat), (unsigned long long)needed,
                     (unsigned long long)owning->size());
        return nullptr;
    }
    return &record;
}

template <typename T>
const T* tableEntry(const vector<std::shared_ptr<T>>& table, size_t index) {
    return index < table.size() ? table[index].get() : nullptr;
}

// The pointer the engine gets for a changed value (its data must live until
// the job has run; the delta keeps it).
const void* valuePointer(const DeltaState& delta, const InputState& state) {
    switch (state.type()) {
    case KorvalithIOType_Image:
        return imageValue(tableEntry(delta.mImages, state.index()));
    case KorvalithIOType_String: {
        // An empty text is sent as its terminating 0, so that the engine
        // takes it instead of keeping the text it had.
        const StringValue* text = tableEntry(delta.mStrings, state.index());
        return text != nullptr && !text->empty() ? text->data() : nullptr;
    }
    default:
        return state.mValue;
    }
}

} // namespace

RenderPushIO::Instance::Instance(const GraphStatePtr& state, GraphInstance& instance)
    : mGraphState(state), mInstanceUid(instance.mInstanceUid) {
    const size_t count = std::min(instance.mOutputs.size(), state->mOutputs.size());
    for (size_t n = 0; n < count; ++n) {
        OutputInstance& output = *instance.mOutputs[n];
        if (!output.mEnabled || !output.queueRender()) continue;
        mOutputs.push_back({uint32_t(n), output.mDesc.mType, allocateShared<RenderToken>(), &instance, &output});
        output.push(mOutputs.back().mRenderToken);
    }
    if (mOutputs.empty()) return;
    mDelta.fill(*state, instance);
    state->apply(mDelta);
}

bool RenderPushIO::Instance::hasOutputs() const {
    return std::any_of(mOutputs.begin(), mOutputs.end(),
                       [](const Output& output) { return !output.mRenderToken->isFilled(); });
}

RenderPushIO::RenderPushIO(RenderJob& job) : mRenderJob(job) {}

RenderPushIO::RenderPushIO(RenderJob& job, const RenderPushIO& source, DuplicateJob& duplicate) : mRenderJob(job) {
    for (const UniquePtr<Instance>& instance : source.mInstances)
        if (UniquePtr<Instance> copy = duplicate.duplicateInstance(*instance)) mInstances.push_back(std::move(copy));
}

bool RenderPushIO::push(const GraphStatePtr& state, GraphInstance& instance) {
    UniquePtr<Instance> record = alignedNew<Instance>(state, instance);
    if (record->mOutputs.empty()) return false;
    mInstances.push_back(std::move(record));
    return true;
}

RenderPushIO::Enqueue RenderPushIO::enqueueProcess() {
    const bool wasEnqueued = isEnqueued();
    if (!wasEnqueued) {
        // An output must not change format under a request made since the
        // last link.
        for (const UniquePtr<Instance>& instance : mInstances) {
            const GraphBinary& binary = *instance->mGraphState->mBinary;
            for (const auto& item : instance->mDelta.mOutputs)
                if (item.mIndex < binary.mOutputs.size() && binary.mOutputs[item.mIndex].enqueued) return Enqueue_Conflict;
        }
    }
    Enqueue result = Enqueue_Done;
    for (const UniquePtr<Instance>& instance : mInstances) {
        GraphBinary& binary = *instance->mGraphState->mBinary;
        if (!wasEnqueued) {
            if (!binary.mLinked) result = Enqueue_NeedLink;
            for (const auto& item : instance->mDelta.mOutputs) {
                if (item.mIndex >= binary.mOutputs.size()) continue;
                binary.mOutputs[item.mIndex].formatOverride = item.mModified.mFormat;
                binary.mOutputs[item.mIndex].formatOverridden = item.mModified.mFormatOverridden;
                result = Enqueue_NeedLink;
            }
        }
        for (const Output& output : instance->mOutputs)
            if (output.mIndex < binary.mOutputs.size()) binary.mOutputs[output.mIndex].enqueued = true;
    }
    setFlags(Flag_Enqueued);
    return result;
}

bool RenderPushIO::completeByBits(uint32_t flags) const {
    if ((flags & Flag_Abandoned) != 0) return true;
    if ((flags & Flag_OutputsPushed) != 0) return (flags & Flag_OutputsDone) != 0;
    return (flags & (Flag_InputsPushed | Flag_InputsDone)) == (Flag_InputsPushed | Flag_InputsDone);
}

void RenderPushIO::pullInputs(Computation& computation, Instance& instance) {
    const GraphBinary& binary = *instance.mGraphState->mBinary;
    for (const auto& item : instance.mDelta.mInputs) {
        if (item.mIndex >= binary.mInputs.size()) continue;
        const uint32_t engineIndex = binary.mInputs[item.mIndex].index;
        if (engineIndex == GraphBinary::invalidIndex) continue;
        if (computation.pushInput(engineIndex, item.mModified, valuePointer(instance.mDelta, item.mModified))) {
            ++mPendingInputs;
            setFlags(Flag_InputsPushed);
        }
    }
}

void RenderPushIO::pullOutputs(Instance& instance, vector<uint32_t>& requested) {
    const GraphBinary& binary = *instance.mGraphState->mBinary;
    for (Output& output : instance.mOutputs) {
        if (output.mRenderToken->isFilled() || output.mIndex >= binary.mOutputs.size()) continue;
        const uint32_t engineIndex = binary.mOutputs[output.mIndex].index;
        if (engineIndex == GraphBinary::invalidIndex) continue;
        requested.push_back(engineIndex);
        if (mOutputsByIndex.size() <= engineIndex) mOutputsByIndex.resize(size_t(engineIndex) + 1, nullptr);
        mOutputsByIndex[engineIndex] = &output;
    }
}

bool RenderPushIO::pull(Computation& computation, bool cancelled) {
    const uint32_t flags = mFlags.load();
    if (!cancelled && (flags & Flag_Enqueued) == 0) return false;
    if ((flags & ~uint32_t(Flag_Enqueued)) != 0 && completeByBits(flags)) return true;

    computation.setUserData(this);
    std::fill(mOutputsByIndex.begin(), mOutputsByIndex.end(), nullptr);
    mPendingInputs = 0;
    bool outputsRequested = false;
    for (const UniquePtr<Instance>& instance : mInstances) {
        pullInputs(computation, *instance);
        if (cancelled) continue;
        vector<uint32_t> requested;
        pullOutputs(*instance, requested);
        if (requested.empty()) continue;
        if (computation.pushOutputs(requested)) {
            setFlags(Flag_OutputsPushed);
            outputsRequested = true;
        } else {
            // The engine refused the request: nothing will fill these.
            for (uint32_t engineIndex : requested) {
                mOutputsByIndex[engineIndex]->mRenderToken->canceled();
                mOutputsByIndex[engineIndex] = nullptr;
            }
        }
    }
    // Every pull follows a flush of the engine's queue, so a record that sent
    // nothing now has nothing left to wait for when it is cancelled, or when
    // each of its outputs already has its result (a re-queued duplicate
    // whose cancelled original computed them after all).
    if (mPendingInputs == 0 && (cancelled || !hasOutputs())) setFlags(Flag_Abandoned);
    // Every output already has its result (the flush dropped only the
    // engine's report of the finished output job): no output job will
    // report again.
    if (!cancelled && !outputsRequested) setFlags(Flag_OutputsDone);
    return true;
}

RenderPushIO::Completion RenderPushIO::isComplete(bool cancelled) const {
    constexpr uint32_t kOutputJobDone = Flag_OutputsPushed | Flag_OutputsDone;
    const uint32_t flags = mFlags.load();
    if (flags == 0) return Complete_No;
    if (flags == Flag_Enqueued) return Complete_Empty;
    if ((flags & Flag_Abandoned) != 0) return Complete_Yes;
    // Once its output job is done (or every output it asked for has its
    // result) a record is complete, whether its job was cancelled since or
    // not: the cancellation came too late to withhold anything. Judged by the
    // cancelled mark alone, a cancelled record that sent no value would wait
    // for a confirmation that never comes, its pulls sending nothing.
    if ((flags & kOutputJobDone) == kOutputJobDone) return Complete_Yes;
    if (!cancelled && (flags & Flag_OutputsPushed) != 0) return Complete_No;
    return (flags & (Flag_InputsPushed | Flag_InputsDone)) == (Flag_InputsPushed | Flag_InputsDone) ? Complete_Yes
                                                                                                   : Complete_No;
}

void RenderPushIO::cancel() {
    for (const UniquePtr<Instance>& instance : mInstances)
        for (const Output& output : instance->mOutputs) output.mRenderToken->canceled();
}

void RenderPushIO::abandon(bool cancelled) {
    if (!cancelled)
        for (const UniquePtr<Instance>& instance : mInstances)
            for (const Output& output : instance->mOutputs)
                if (!output.mRenderToken->isFilled()) output.mRenderToken->canceled();
    setFlags(Flag_Abandoned);
}

bool RenderPushIO::hasOutputs() const {
    return std::any_of(mInstances.begin(), mInstances.end(),
                       [](const UniquePtr<Instance>& instance) { return instance->hasOutputs(); });
}

Engine* RenderPushIO::getEngine() const {
    return mRenderJob.mEngine.load();
}

uint32_t RenderPushIO::getOutputType(uint32_t engineIndex) const {
    if (engineIndex >= mOutputsByIndex.size() || mOutputsByIndex[engineIndex] == nullptr) return kNoType;
    return mOutputsByIndex[engineIndex]->mType;
}

void RenderPushIO::callbackOutputComplete(uint32_t engineIndex, UniquePtr<RenderResultBase> result) {
    if (engineIndex >= mOutputsByIndex.size() || mOutputsByIndex[engineIndex] == nullptr) return;
    const Output& output = *mOutputsByIndex[engineIndex];
    output.mRenderToken->fill(std::move(result));
    if (RenderCallbacks* callbacks = mRenderJob.mCallbacks)
        callbacks->outputComputed(mRenderJob.mUid, mRenderJob.mUserData, output.mGraphInstance, output.mOutputInstance);
}

void RenderPushIO::callbackJobComplete() {
    const int32_t pending = mPendingInputs--;
    if (pending == 1) setFlags(Flag_InputsDone);
    else if (pending == 0) setFlags(Flag_OutputsDone);
}

void RenderPushIO::prependRevertedDelta(DuplicateJob& duplicate) const {
    for (const UniquePtr<Instance>& instance : mInstances) duplicate.prepend(instance->mInstanceUid, instance->mDelta);
}

void RenderPushIO::fill(OutputsFilter& filter) const {
    for (const UniquePtr<Instance>& instance : mInstances) {
        vector<uint32_t>& positions = filter.mOutputs[instance->mInstanceUid];
        for (const Output& output : instance->mOutputs) positions.push_back(output.mIndex);
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    }
}

} // namespace Vantorel::Details
