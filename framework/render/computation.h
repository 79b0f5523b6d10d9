// One engine computation on the render thread: the pushes of a batch give it
// input values and the outputs to compute, which it forwards to the
// binding's current engine handle; run then starts the handle synchronously,
// so every engine callback of the computation arrives before run returns.
#pragma once

#include "framework/core/memory.h"

#include <cstdint>

namespace Vantorel::Details {

class Engine;
struct InputState;

class Computation {
public:
    // With `flush`, the jobs still queued on the handle are dropped first.
    Computation(Engine& engine, bool flush);
    Computation(const Computation&) = delete;
    Computation& operator=(const Computation&) = delete;

    // The user value of the following pushes: the push record they belong
    // to, which the engine hands back in its callbacks.
    void setUserData(void* userData) { mUserData = userData; }
    // True when the value was pushed and the engine accepted it.
    bool pushInput(uint32_t index, const InputState& state, const void* value);
    // True when the engine took the request.
    bool pushOutputs(const vector<uint32_t>& indices);
    // Announces the inputs marked for the cache and every requested output
    // once more (a job the engine completes without evaluating), then runs
    // the handle; the result of korvalithHandleStart.
    uint32_t run();

    Engine& engine() { return mEngine; }

private:
    Engine& mEngine;
    vector<uint32_t> mOutputs;
    vector<uint32_t> mDeferredInputs; // (engine input index << 8) | KorvalithIOType
    void* mUserData = nullptr;
};

} // namespace Vantorel::Details
