// The work of a handle: a list of jobs in push order. An output job asks
// for a set of outputs and is advanced one node at a time; an input job
// carries input values pushed before the next output job. Sets of nodes are
// bit arrays with a [low, end) range holding every set bit, so scans touch
// only the populated span.
#pragma once

#include "engine/core/handle.h"

#include <cstdint>

namespace korvalith::engine {

enum JobFlag : uint32_t {
    JobFlag_LookAhead = 0x10,
    JobFlag_Input = 0x100,
};

struct NodeSet {
    uint32_t* words = nullptr;
    uint64_t size = 0;
    uint64_t low = 0; // == size when empty
    uint64_t end = 0; // == 0 when empty

    static uint64_t bytesFor(uint64_t nodes) { return ((nodes + 31) / 32) * 4; }
    void reset(uint32_t* storage, uint64_t nodes);
    bool contains(uint64_t node) const { return node < size && (words[node >> 5] >> (node & 31)) & 1; }
    bool empty() const { return low >= end; }
    void add(uint64_t node);
    // Removes a node and tightens the range around the remaining bits.
    void remove(uint64_t node);
    // Removes without touching the range (a later tighten or scan copes).
    void clearBit(uint64_t node) { words[node >> 5] &= ~(1u << (node & 31)); }
    void addAll();
};

// The active inputs of a node with computed parameters in one job, and the
// head of its parameters as the forwarding pre-pass decoded them.
struct ActiveInputEntry {
    uint32_t inputs[3];
    uint32_t count;
    uint8_t kind;
    uint8_t sizeLog2;
    uint16_t formatFlags;
    uint32_t region[4];
};

constexpr uint32_t kMaxInputEntries = 16;

struct InputEntry {
    uint64_t input;
    uint64_t slot;
    uint64_t wordCount;
    uint32_t words[4];
    uint64_t userValue;
};

struct ComputeJob {
    uint32_t flags = 0;
    KorvalithHandle_* handle = nullptr;
    void* allocation = nullptr;
    ComputeJob* next = nullptr;
    ComputeJob* prev = nullptr; // null for the head of the list
    // Output job: the nodes to compute. Input job: the nodes its values
    // invalidate.
    NodeSet needed;
    ActiveInputEntry* activeInputs = nullptr; // one per node with computed parameters
    NodeSet outputNodes;                      // output job only
    InputEntry entries[kMaxInputEntries];     // input job only
    uint32_t entryCount = 0;
    uint64_t userValue = 0;
    uint32_t* outputList = nullptr; // the job's own copy of output indices
    uint32_t outputCount = 0;
    uint32_t outputCursor = 0;
    uint64_t scanPosition = 0;
    uint32_t evictionWord = 0; // bit 0 marks valid, bits 1-15 ordinal among output jobs
    uint64_t groupBytes = 0;

    bool isInputJob() const { return (flags & JobFlag_Input) != 0; }
    bool isLookAhead() const { return (flags & JobFlag_LookAhead) != 0; }
    bool marksValid() const { return (evictionWord & 1) != 0; }
};

// Storage for an output job of count outputs, made by the pushing thread;
// its output list is the caller's to fill. Null when it cannot be allocated.
ComputeJob* allocateOutputJob(KorvalithHandle_& handle, uint32_t count);
void freeJob(KorvalithHandle_& handle, ComputeJob* job);

// Command handlers (handle mutex held).
void appendOutputJob(KorvalithHandle_& handle, const PushOutputsCommand& command);
void appendInputPush(KorvalithHandle_& handle, const PushSetInputCommand& command);
void flushJobs(KorvalithHandle_& handle);

void applyInputs(ComputeJob& job);
// One step of an output job; done when every output has been finished.
void runJobStep(ComputeJob& job, bool& done);
void releaseJob(ComputeJob& job);
void releaseAllJobs(KorvalithHandle_& handle);

void markNeeded(ComputeJob& job, uint32_t node);
ComputeJob* firstJobNeeding(ComputeJob& job, uint32_t node);

struct ActiveInputs {
    const uint32_t* inputs;
    uint32_t count;
};
ActiveInputs activeInputs(const ComputeJob& job, uint32_t node);
bool isActiveInput(const ComputeJob& job, uint32_t input, uint32_t node);

} // namespace korvalith::engine
