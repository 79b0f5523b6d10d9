/*
 * Forwards inputs and output requests to the engine handle as they arrive and remembers some of
 * them for a second announcement. The pushes of a batch come first, each under the user value set
 * before it; run then repeats the remembered ones with the look-ahead flag and starts the handle.
 * Run does not empty the two remembered lists.
 */
#include "framework/render/computation.h"

#include "framework/engine/engine.h"
#include "framework/state/input_state.h"

#include <algorithm>

namespace Vantorel::Details {

namespace {

void sortUnique(vector<uint32_t>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

} // namespace

Computation::Computation(Engine& engine, bool flush) : mEngine(engine) {
    if (flush) mEngine.flush();
}

bool Computation::pushInput(uint32_t index, const InputState& state, const void* value) {
    bool accepted = false;
    if ((state.mFlags & InputState::Flag_CacheOnly) == 0)
        accepted = mEngine.call<DynLoad::HandlePushSetInput>(mEngine.handle(), 0u, index, uint32_t(state.type()), value,
                                                             mUserData) == KorvalithErrorCode_None;
    // Packs index and type into one word that sortUnique can order and compare: index 5 with type
    // 2 gives 0x502, which run splits back into 5 and 2. The index must fit in 24 bits and the
    // type in 8.
    if ((state.mFlags & InputState::Flag_Cache) != 0) mDeferredInputs.push_back(index << 8 | state.type());
    return accepted;
}

bool Computation::pushOutputs(const vector<uint32_t>& indices) {
    const KorvalithErrorCode result = mEngine.call<DynLoad::HandlePushOutputs>(
        mEngine.handle(), 0u, indices.data(), uint32_t(indices.size()), uint64_t(reinterpret_cast<uintptr_t>(mUserData)));
    mOutputs.insert(mOutputs.end(), indices.begin(), indices.end());
    return result == KorvalithErrorCode_None;
}

uint32_t Computation::run() {
    if (!mDeferredInputs.empty()) {
        sortUnique(mDeferredInputs);
        // These pushes carry neither a value nor a user value, so they point to no push record.
        for (uint32_t word : mDeferredInputs)
            mEngine.call<DynLoad::HandlePushSetInput>(mEngine.handle(), uint32_t(KorvalithHandleFlag_LookAhead),
                                                      word >> 8, word & 0xFFu, static_cast<const void*>(nullptr),
                                                      static_cast<void*>(nullptr));
    }
    if (!mOutputs.empty()) {
        sortUnique(mOutputs);
        mEngine.call<DynLoad::HandlePushOutputs>(mEngine.handle(), uint32_t(KorvalithHandleFlag_LookAhead),
                                                 static_cast<const uint32_t*>(mOutputs.data()), uint32_t(mOutputs.size()),
                                                 uint64_t(0));
    }
    return mEngine.call<DynLoad::HandleStart>(mEngine.handle(), 0u);
}

} // namespace Vantorel::Details
