// Everything a host asks of a handle that changes its work is queued as a
// HandleCommand by the exported function (which validates and converts its
// arguments first, so a queued command can always be carried out) and is
// carried out later by the render loop, in queue order, under the handle
// mutex.
#pragma once

#include "korvalith/engine_api.h"

#include <cstdint>
#include <mutex>

struct KorvalithContext_;
struct KorvalithHandle_;

namespace korvalith::engine {

struct ComputeJob;

enum CommandType : uint32_t {
    CommandType_PushOutputs = 0,
    CommandType_PushSetInput = 1,
    CommandType_Flush = 2,
    CommandType_Stop = 3,
    CommandType_SwitchHard = 4,
    CommandType_SyncLabel = 5,
};

struct PushOutputsCommand {
    uint32_t flags;
    const uint32_t* list; // the caller's list, only when it is used in place
    uint64_t count;
    uint64_t userValue;
    ComputeJob* prepared; // job storage with the converted index list, or null
};

struct PushSetInputCommand {
    uint32_t flags;
    uint32_t input;
    uint32_t words[4];
    uint64_t wordCount; // 0 to 4
    uint64_t userValue;
};

struct SwitchHardCommand {
    uint32_t asynchronous;
    KorvalithHardResources_ now;
    KorvalithHardResources_ later;
    uint32_t delayMicroseconds; // 0: no delayed block
    uint64_t timeMicroseconds;  // steady clock at the call
};

struct HandleCommand {
    uint32_t kind;
    union {
        PushOutputsCommand pushOutputs;
        PushSetInputCommand pushSetInput;
        uint32_t stopAsynchronous;
        SwitchHardCommand switchHard;
        uint64_t label;
    };
    HandleCommand* next;
    HandleCommand** prevLink;
};

constexpr uint32_t kInlineCommands = 32;

// FIFO of commands: 32 inline records used as a ring, then records from
// hostMalloc. Guarded by the handle mutex, which lives here.
struct CommandQueue {
    KorvalithContext_* context = nullptr;
    HandleCommand* head = nullptr;
    HandleCommand* tail = nullptr;
    HandleCommand inlineRecords[kInlineCommands];
    uint32_t oldestInline = 0;
    uint32_t inlineInUse = 0;
    std::mutex mutex; // the handle mutex; lock order at KorvalithContext_

    bool empty() const { return head == nullptr; }
};

void initCommandQueue(CommandQueue& queue, KorvalithContext_* context);
// Frees every record still queued (and the job storage they prepared).
void destroyCommandQueue(KorvalithHandle_& handle);

// Takes every queued command in order and runs its handler, with the
// handle mutex held by the caller through `lock`. A resource switch applies
// its budgets with the mutex released (the render lock comes first in the
// lock order), then signals its synchronous caller.
void runQueuedCommands(KorvalithHandle_& handle, std::unique_lock<std::mutex>& lock);

// Applies the budgets of a resource block, with the handle mutex released
// while they are applied (`lock` holds it on entry and on return): new
// limits may evict, which takes the render lock. With holdNotice no
// BudgetExceeded is raised for this handle meanwhile.
void applyBudgetsUnlocked(KorvalithHandle_& handle, std::unique_lock<std::mutex>& lock,
                          const KorvalithHardResources_& resources, bool holdNotice);

// Releases the synchronous caller that waits as the given waiter kind, if
// one does; under the handle mutex.
void signalWaiter(KorvalithHandle_& handle, uint32_t kind);

// Microseconds of the steady clock.
uint64_t steadyMicroseconds();

// The engine side of the exported command functions (api/command_api.cpp):
// korvalithHandlePushOutputs, ...PushSetInput, ...Flush, ...SyncSetLabel,
// ...SyncGetLabel, ...Stop, ...SwitchHard, ...GetState and ...GetOutputs.
KorvalithErrorCode handlePushOutputs(KorvalithHandle_* handle, uint32_t flags, const uint32_t* list, uint32_t count,
                                     uint64_t userValue);
KorvalithErrorCode handlePushSetInput(KorvalithHandle_* handle, uint32_t flags, uint32_t input, uint32_t type,
                                      const void* value, void* userValue);
KorvalithErrorCode handleFlush(KorvalithHandle_* handle);
KorvalithErrorCode handleSyncSetLabel(KorvalithHandle_* handle, uint64_t label);
KorvalithErrorCode handleSyncGetLabel(KorvalithHandle_* handle, uint64_t* out);
KorvalithErrorCode handleStop(KorvalithHandle_* handle, uint32_t asynchronous);
KorvalithErrorCode handleSwitchHard(KorvalithHandle_* handle, uint32_t asynchronous, const KorvalithHardResources_* now,
                                    const KorvalithHardResources_* later, uint32_t delayMicroseconds);
KorvalithErrorCode handleGetState(KorvalithHandle_* handle, uint64_t* jobUserValue, uint32_t* state);
KorvalithErrorCode handleGetOutputs(KorvalithHandle_* handle, uint32_t flags, uint32_t first, uint32_t count, void* out);

} // namespace korvalith::engine
