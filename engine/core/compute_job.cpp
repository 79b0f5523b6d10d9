/*
 * Plans the jobs of a handle and runs output jobs one node at a time. Each job is a single
 * allocation holding its node bit sets and a table of the inputs that dynamic nodes really read.
 * Input jobs mark the nodes their values invalidate, output jobs the nodes they must compute,
 * weighed against the other jobs in the list. applyInputs then writes the values and drops stale
 * results, while runJobStep evaluates marked nodes in index order and delivers outputs. A pre-pass
 * value block, separate from the main one, lets output jobs be planned before earlier inputs are
 * applied.
 */
#include "engine/core/compute_job.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/binary_view.h"
#include "engine/core/node_eval.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

using namespace korvalith;

namespace korvalith::engine {

// --- Node sets ---------------------------------------------------------------

void NodeSet::reset(uint32_t* storage, uint64_t nodes) {
    words = storage;
    size = nodes;
    // The empty set has low at size and end at 0, so the first add sets both bounds and a scan
    // from low to end visits nothing.
    low = nodes;
    end = 0;
    std::memset(words, 0, bytesFor(nodes));
}

void NodeSet::add(uint64_t node) {
    // Node 37 is bit 5 of word 1. The bounds only bracket the set bits, so nodes between low and
    // end still have to be tested with contains.
    words[node >> 5] |= 1u << (node & 31);
    if (node < low) low = node;
    if (node + 1 > end) end = node + 1;
}

void NodeSet::addAll() {
    for (uint64_t node = 0; node < size; ++node) words[node >> 5] |= 1u << (node & 31);
    low = 0;
    end = size;
    if (size == 0) low = 0;
}

void NodeSet::remove(uint64_t node) {
    // The bit is cleared first, since the scans below look for the next set bit from either end.
    // Removing 9 from {3, 7, 9} moves end from 10 to 8.
    clearBit(node);
    if (node == low) {
        while (low < end && !contains(low)) ++low;
    }
    if (node + 1 == end) {
        while (end > low && !contains(end - 1)) --end;
    }
    if (low >= end) {
        low = size;
        end = 0;
    }
}

namespace {

constexpr uint64_t roundUp8(uint64_t bytes) { return (bytes + 7) & ~uint64_t(7); }

uint64_t bitArrayBytes(uint64_t nodes) { return roundUp8(NodeSet::bytesFor(nodes)); }

struct JobLayout {
    uint64_t list, record, needed, outputNodes, active, total;
};

JobLayout outputJobLayout(const KorvalithHandle_& handle, uint32_t count) {
    JobLayout layout{};
    layout.list = 0;
    // Three outputs take 12 bytes, rounded up to 16; the next line then moves the record on to its
    // own alignment, which has to be a power of two for the mask.
    layout.record = roundUp8(4 * uint64_t(count));
    layout.record = (layout.record + alignof(ComputeJob) - 1) & ~uint64_t(alignof(ComputeJob) - 1);
    layout.needed = layout.record + roundUp8(sizeof(ComputeJob));
    layout.outputNodes = layout.needed + bitArrayBytes(handle.graph.nodeCount);
    layout.active = layout.outputNodes + bitArrayBytes(handle.graph.nodeCount);
    layout.total = layout.active + roundUp8(sizeof(ActiveInputEntry) * handle.graph.dynamicNodeCount);
    return layout;
}

JobLayout inputJobLayout(const KorvalithHandle_& handle) {
    JobLayout layout{};
    layout.record = 0;
    layout.needed = roundUp8(sizeof(ComputeJob));
    layout.outputNodes = layout.needed;
    layout.active = layout.needed + bitArrayBytes(handle.graph.nodeCount);
    layout.total = layout.active + roundUp8(sizeof(ActiveInputEntry) * handle.graph.dynamicNodeCount);
    return layout;
}

ComputeJob* makeJob(KorvalithHandle_& handle, const JobLayout& layout, bool outputJob, uint32_t count) {
    void* memory = hostMalloc(*handle.context, layout.total, 16);
    if (memory == nullptr) return nullptr;
    auto* base = static_cast<uint8_t*>(memory);
    // In an output job the record lies behind the index list, so the job's address need not be
    // that of the block; allocation keeps the one hostFree needs.
    auto* job = new (base + layout.record) ComputeJob;
    job->allocation = memory;
    job->handle = &handle;
    job->needed.reset(reinterpret_cast<uint32_t*>(base + layout.needed), handle.graph.nodeCount);
    if (outputJob) {
        job->outputNodes.reset(reinterpret_cast<uint32_t*>(base + layout.outputNodes), handle.graph.nodeCount);
        job->outputList = reinterpret_cast<uint32_t*>(base + layout.list);
        job->outputCount = count;
    } else {
        job->flags = JobFlag_Input;
    }
    job->activeInputs = reinterpret_cast<ActiveInputEntry*>(base + layout.active);
    std::memset(static_cast<void*>(job->activeInputs), 0, sizeof(ActiveInputEntry) * handle.graph.dynamicNodeCount);
    return job;
}

ComputeJob* lastJob(KorvalithHandle_& handle) {
    ComputeJob* job = handle.loop.jobs;
    while (job != nullptr && job->next != nullptr) job = job->next;
    return job;
}

void appendJob(KorvalithHandle_& handle, ComputeJob* job) {
    ComputeJob* last = lastJob(handle);
    job->next = nullptr;
    job->prev = last;
    (last != nullptr ? last->next : handle.loop.jobs) = job;
}

// --- Forwarding pre-pass -------------------------------------------------------

bool dropsInputsAtZeroIntensity(uint32_t pair) {
    return pair == binary::FilterKind_Warp || pair == binary::FilterKind_Emboss ||
           pair == binary::FilterKind_SlopeBlur || pair == binary::FilterKind_DirectionalWarp;
}

float intensityOf(const NodeParams& params) {
    switch (binary::kindPair(params.kind)) {
    case binary::FilterKind_Warp: return params.warp.intensity;
    case binary::FilterKind_Emboss: return params.emboss.intensity;
    case binary::FilterKind_SlopeBlur: return params.slopeBlur.intensity;
    // The default stands for DirectionalWarp, so this may be asked only for kinds that
    // dropsInputsAtZeroIntensity accepts.
    default: return params.directionalWarp.intensity;
    }
}

// Fills the active-input table of a job from the pre-pass state: every
// node with computed parameters keeps its static inputs unless its decoded
// parameters make some of them irrelevant.
void forwardingPrePass(KorvalithHandle_& handle, ComputeJob& job) {
    NativeStateBlock& state = handle.graph.prePassState;
    for (uint64_t node = 0; node < handle.graph.nodeCount; ++node) {
        const NodeState& nodeState = handle.graph.nodes[node];
        if (nodeState.dynamicSlot == kNoDynamicSlot) continue;
        ActiveInputEntry& entry = job.activeInputs[nodeState.dynamicSlot];
        std::memset(&entry, 0, sizeof(entry));
        // Starting from the static inputs makes them the fallback: a node of a kind not handled
        // below, or whose parameters cannot be decoded, keeps them.
        entry.count = std::min<uint32_t>(nodeState.inputCount, 3);
        for (uint32_t i = 0; i < entry.count; ++i) entry.inputs[i] = nodeState.inputs[i];

        const uint32_t pair = binary::kindPair(state.view.nodeRecordHeader(node).kindByte & binary::kNodeKindMask);
        if (pair != binary::FilterKind_Blend && !dropsInputsAtZeroIntensity(pair)) continue;
        NodeParams params;
        if (decodeNodeParams(state, node, params) != DecodeResult::Decoded) continue;
        entry.kind = params.kind;
        entry.sizeLog2 = params.sizeLog2;
        entry.formatFlags = params.formatFlags;
        std::memcpy(entry.region, params.region, sizeof(entry.region));
        if (entry.count == 0) continue;
        if (pair == binary::FilterKind_Blend) {
            const BlendParams& blend = params.blend;
            // A mask still shapes an opaque copy, so a masked blend keeps
            // all of its inputs.
            const bool noCrop = (blend.blendFlags & BlendNodeFlag_CropMask) == 0;
            const bool noMask = (blend.blendFlags & BlendNodeFlag_Mask) == 0;
            const bool opaqueCopy = blend.blendMode == 7 || (!binary::isColorKind(params.kind) && blend.blendMode == 0);
            // With inputs {12, 30}, an opacity of 0 leaves {12}, and an unmasked, uncropped opaque
            // copy at opacity 1 leaves {30}. An opacity in between keeps both. A dropped input is
            // not marked as needed on this node's account.
            if (blend.opacity <= 0.0f) {
                entry.count = 1;
            } else if (blend.opacity >= 1.0f && noCrop && noMask && opaqueCopy && entry.count >= 2) {
                entry.inputs[0] = entry.inputs[1];
                entry.count = 1;
            }
        } else if (intensityOf(params) == 0.0f) {
            entry.count = 1;
        }
    }
}

void writeJobInputs(const ComputeJob& job, uint32_t* valueBlock) {
    for (uint32_t i = 0; i < job.entryCount; ++i) {
        // Entries are written in push order, so when one input was pushed twice into the same job
        // the later value wins.
        const InputEntry& entry = job.entries[i];
        std::memcpy(valueBlock + entry.slot, entry.words, 4 * entry.wordCount);
    }
}

// --- Needed sets -------------------------------------------------------------

void markAffected(ComputeJob& job, uint32_t node) {
    KorvalithHandle_& handle = *job.handle;
    // Walks from a node to what depends on it and marks what it meets; an already marked node ends
    // its branch. A dynamic dependent is followed only if the job's table says it reads the node,
    // so a warp at zero intensity is not invalidated through its second input.
    walkNodes(handle, node, [&](uint32_t current, auto push) {
        if (job.needed.contains(current)) return;
        job.needed.add(current);
        const NodeState& state = handle.graph.nodes[current];
        for (uint32_t i = 0; i < state.dependentCount; ++i) {
            const uint32_t dependent = state.dependents[i];
            if (job.needed.contains(dependent)) continue;
            if (handle.graph.nodes[dependent].dynamicSlot == kNoDynamicSlot || isActiveInput(job, current, dependent))
                push(dependent);
        }
    });
}

bool addInputEntry(ComputeJob& job, const PushSetInputCommand& command) {
    if (job.entryCount >= kMaxInputEntries) return false;
    KorvalithHandle_& handle = *job.handle;
    const binary::BinaryInputRecord record = inputRecordOf(handle, command.input);
    InputEntry& entry = job.entries[job.entryCount++];
    entry.input = command.input;
    entry.slot = record.valueSlot;
    entry.wordCount = command.wordCount;
    std::memcpy(entry.words, command.words, sizeof(entry.words));
    entry.userValue = command.userValue;
    // Without a list of users there is no telling which nodes the value reaches, so all of them
    // are marked.
    if (binary::inputRecordUserField(record.head) == binary::kInputUsersUnlisted) {
        job.needed.addAll();
        return true;
    }
    const uint32_t users = binary::inputRecordListedUsers(record.head);
    for (uint32_t u = 0; u < users; ++u)
        markAffected(job, handle.graph.mainState.view.inputRecordUser(command.input, u));
    return true;
}

void markOutputs(ComputeJob& job) {
    const EngineBinaryView& view = job.handle->graph.mainState.view;
    // runJobStep relies on this order: its scan moves upwards through the node indices, and
    // outputs of the same node must be neighbours to be delivered in one step.
    std::sort(job.outputList, job.outputList + job.outputCount, [&view](uint32_t a, uint32_t b) {
        return view.outputRecord(a).nodeIndex < view.outputRecord(b).nodeIndex;
    });
    for (uint32_t i = 0; i < job.outputCount; ++i) {
        const uint32_t node = view.outputRecord(job.outputList[i]).nodeIndex;
        // markNeeded may leave the node unmarked because its result exists already. outputNodes
        // records it all the same, so firstJobNeeding still sees that this job uses the result.
        markNeeded(job, node);
        job.outputNodes.add(node);
    }
    job.scanPosition = 0;
    job.outputCursor = 0;
}

bool inlineNeeded(const ComputeJob& job, uint32_t node, uint32_t depth);

// Whether an output job needs a node's result: it is one of the job's
// outputs, or a dependent that reads it in this job is still to be computed
// (directly, or through inline nodes that are).
bool jobNeeds(const ComputeJob& job, uint32_t node) {
    if (job.outputNodes.contains(node)) return true;
    const NodeState& state = job.handle->graph.nodes[node];
    for (uint32_t i = 0; i < state.dependentCount; ++i) {
        const uint32_t dependent = state.dependents[i];
        if (!isActiveInput(job, node, dependent)) continue;
        if (job.needed.contains(dependent)) return true;
        // runJobStep does not evaluate an inline node by itself, so an unmarked one is looked
        // through to the nodes that read it.
        if (job.handle->graph.nodes[dependent].inline_ && inlineNeeded(job, dependent, 0)) return true;
    }
    return false;
}

bool inlineNeeded(const ComputeJob& job, uint32_t node, uint32_t depth) {
    // Bounds the recursion: readers behind a longer chain of inline nodes count as not needing the
    // node.
    if (depth > kMaxInlineFrames) return false;
    const NodeState& state = job.handle->graph.nodes[node];
    for (uint32_t i = 0; i < state.dependentCount; ++i) {
        const uint32_t dependent = state.dependents[i];
        if (!isActiveInput(job, node, dependent)) continue;
        if (job.needed.contains(dependent)) return true;
        if (job.handle->graph.nodes[dependent].inline_ && inlineNeeded(job, dependent, depth + 1)) return true;
    }
    return false;
}

} // namespace

ActiveInputs activeInputs(const ComputeJob& job, uint32_t node) {
    const NodeState& state = job.handle->graph.nodes[node];
    // Nodes without a dynamic slot use the graph's own list. The others read this job's table, so
    // the same node can have different inputs in two queued jobs.
    if (state.dynamicSlot == kNoDynamicSlot) return {state.inputs, state.inputCount};
    const ActiveInputEntry& entry = job.activeInputs[state.dynamicSlot];
    return {entry.inputs, entry.count};
}

bool isActiveInput(const ComputeJob& job, uint32_t input, uint32_t node) {
    const ActiveInputs active = activeInputs(job, node);
    return std::find(active.inputs, active.inputs + active.count, input) != active.inputs + active.count;
}

ComputeJob* allocateOutputJob(KorvalithHandle_& handle, uint32_t count) {
    return makeJob(handle, outputJobLayout(handle, count), true, count);
}

void freeJob(KorvalithHandle_& handle, ComputeJob* job) {
    // Read before the destructor runs, as the pointer is a member of the job. A job already in the
    // list goes through releaseJob, which unlinks it first.
    void* memory = job->allocation;
    job->~ComputeJob();
    hostFree(*handle.context, memory);
}

// Completes a push as a job at the end of the list. The order of steps matters: the table of
// active inputs is filled before markOutputs walks it, and the job is linked before that too,
// because markNeeded looks at the jobs ahead of it.
void appendOutputJob(KorvalithHandle_& handle, const PushOutputsCommand& command) {
    ComputeJob* job = command.prepared;
    const uint32_t count = static_cast<uint32_t>(command.count);
    if (job == nullptr) {
        job = allocateOutputJob(handle, count);
        if (job == nullptr) return; // nothing can be computed without room for the job
    }
    uint32_t kept = count;
    if (command.list != nullptr) {
        // A list used in place is read only now; whatever the caller changed
        // since the push is checked again, and indices outside the table
        // are dropped.
        kept = 0;
        for (uint32_t i = 0; i < count; ++i)
            if (command.list[i] < handle.outputs.count) job->outputList[kept++] = command.list[i];
    } else if (count == handle.outputs.count) {
        for (uint32_t i = 0; i < count; ++i) job->outputList[i] = i;
    }
    job->outputCount = kept;
    job->flags = (command.flags & KorvalithHandleFlag_LookAhead) ? uint32_t(JobFlag_LookAhead) : 0u;
    job->userValue = command.userValue;

    ComputeJob* last = lastJob(handle);
    ComputeJob* firstTrailingInput = nullptr;
    // Finds the start of the unbroken run of input jobs at the end of the list; an output job
    // resets it. For input, output, input, input it is the third job.
    for (ComputeJob* walk = handle.loop.jobs; walk != nullptr; walk = walk->next)
        firstTrailingInput = walk->isInputJob() ? (firstTrailingInput != nullptr ? firstTrailingInput : walk) : nullptr;
    if (last == nullptr) {
        forwardingPrePass(handle, *job);
    } else if (firstTrailingInput != nullptr) {
        // This job will run after those inputs are applied, so its parameters are decoded with
        // their values. Input jobs further ahead were written when the output job behind them was
        // appended.
        for (ComputeJob* input = firstTrailingInput; input != nullptr; input = input->next)
            writeJobInputs(*input, handle.graph.prePassValueBlock);
        forwardingPrePass(handle, *job);
    } else {
        // No input comes between the last output job and this one, so both see the same parameters
        // and the table can be copied without decoding again.
        std::memcpy(static_cast<void*>(job->activeInputs), last->activeInputs,
                    sizeof(ActiveInputEntry) * handle.graph.dynamicNodeCount);
    }
    appendJob(handle, job);
    markOutputs(*job);
}

void appendInputPush(KorvalithHandle_& handle, const PushSetInputCommand& command) {
    ComputeJob* last = lastJob(handle);
    const uint32_t lookAhead = (command.flags & KorvalithHandleFlag_LookAhead) ? uint32_t(JobFlag_LookAhead) : 0u;
    // Successive pushes are gathered in one job as long as their look-ahead flags agree and it has
    // room for another entry.
    if (last != nullptr && last->isInputJob() && (last->flags & JobFlag_LookAhead) == lookAhead &&
        addInputEntry(*last, command))
        return;
    ComputeJob* job = makeJob(handle, inputJobLayout(handle), false, 0);
    if (job == nullptr) return;
    job->flags |= lookAhead;
    // The pushed value is not reflected in this table: the marks follow the inputs that were
    // active before it. The pre-pass of the next output job takes the value in.
    if (last != nullptr)
        std::memcpy(static_cast<void*>(job->activeInputs), last->activeInputs,
                    sizeof(ActiveInputEntry) * handle.graph.dynamicNodeCount);
    else
        forwardingPrePass(handle, *job);
    appendJob(handle, job);
    addInputEntry(*job, command);
}

void releaseJob(ComputeJob& job) {
    KorvalithHandle_& handle = *job.handle;
    (job.prev != nullptr ? job.prev->next : handle.loop.jobs) = job.next;
    if (job.next != nullptr) job.next->prev = job.prev;
    freeJob(handle, &job);
}

void releaseAllJobs(KorvalithHandle_& handle) {
    while (handle.loop.jobs != nullptr) releaseJob(*handle.loop.jobs);
}

void flushJobs(KorvalithHandle_& handle) {
    bool hadInputJob = false;
    while (handle.loop.jobs != nullptr) {
        hadInputJob |= handle.loop.jobs->isInputJob();
        releaseJob(*handle.loop.jobs);
    }
    // Their values will never be applied; the pre-pass block must not keep them.
    if (hadInputJob) syncPushValues(handle);
}

void applyInputs(ComputeJob& job) {
    KorvalithHandle_& handle = *job.handle;
    writeJobInputs(job, handle.graph.mainValueBlock);
    uint64_t* userValues = handle.graph.inputUserValues;
    for (uint32_t i = 0; i < job.entryCount; ++i) userValues[job.entries[i].input] = job.entries[i].userValue;
    // Dropping the stale results makes markNeeded find these nodes without one, so they are
    // computed again when next needed.
    for (uint64_t node = job.needed.low; node < job.needed.end; ++node)
        if (job.needed.contains(node)) releaseNodeResult(handle, handle.graph.nodes[node]);
}

// Marks a node and, through its active inputs, whatever must be computed for it. A node whose
// result will be there when the job runs ends its branch, so its inputs are not marked on its
// account.
void markNeeded(ComputeJob& job, uint32_t node) {
    KorvalithHandle_& handle = *job.handle;
    walkNodes(handle, node, [&](uint32_t current, auto push) {
        if (job.needed.contains(current)) return;
        // The last earlier job that holds the node decides: an input job
        // there invalidates it (compute), an output job computes it (do not).
        // A look-ahead output job computes nothing, so it does not decide.
        bool mustCompute = nodeResultLocation(handle, current) == ResultLocation_None;
        // The nearest job is asked first. If an output job computes node 5 and an input job after
        // it invalidates 5, the input job is met first and 5 is computed again.
        for (ComputeJob* earlier = job.prev; earlier != nullptr; earlier = earlier->prev) {
            if (!earlier->isInputJob() && earlier->isLookAhead()) continue;
            if (earlier->needed.contains(current)) {
                mustCompute = earlier->isInputJob();
                break;
            }
        }
        if (!mustCompute) return;
        // A later output job planning the node finds this job's result.
        for (ComputeJob* later = job.next; later != nullptr; later = later->next) {
            // The first later job holding the node settles it. If that is an input job, no mark is
            // removed, since the node is invalidated again before the jobs behind it run.
            if (!later->needed.contains(current)) continue;
            if (!later->isInputJob()) later->needed.remove(current);
            break;
        }
        job.needed.add(current);
        const ActiveInputs active = activeInputs(job, current);
        for (uint32_t i = 0; i < active.count; ++i)
            if (!job.needed.contains(active.inputs[i])) push(active.inputs[i]);
    });
}

// The search includes the given job. An input job that invalidates the node ends it with null,
// because jobs behind that one cannot use the present result.
ComputeJob* firstJobNeeding(ComputeJob& job, uint32_t node) {
    for (ComputeJob* walk = &job; walk != nullptr; walk = walk->next) {
        if (walk->isInputJob()) {
            if (walk->needed.contains(node)) return nullptr;
            continue;
        }
        if (jobNeeds(*walk, node)) return walk;
    }
    return nullptr;
}

// --- One step of an output job -------------------------------------------------

namespace {

void storeValueOutput(KorvalithHandle_& handle, uint32_t output, const NodeState& state, uint32_t type) {
    const bool integer = type == KorvalithIOType_Integer || type == KorvalithIOType_Integer2 ||
                         type == KorvalithIOType_Integer3 || type == KorvalithIOType_Integer4;
    std::lock_guard lock(handle.outputs.mutex);
    OutputSlot& slot = handle.outputs.slots[output];
    slot.state = OutputState_Computed;
    for (int w = 0; w < 4; ++w) {
        if (integer) {
            // Value results are held as float bits even for integer outputs: 2.9 becomes 2, -2.9
            // becomes -2, NaN becomes 0 and 3e9 becomes INT32_MAX.
            const float value = std::bit_cast<float>(state.valueResult[w]);
            // Truncation toward zero; values outside the int range saturate
            // instead of invoking undefined behaviour.
            int32_t converted;
            if (!(value == value)) converted = 0;
            else if (value >= 2147483648.0f) converted = INT32_MAX;
            else if (value < -2147483648.0f) converted = INT32_MIN;
            else converted = static_cast<int32_t>(value);
            slot.value[w] = static_cast<uint32_t>(converted);
        } else {
            slot.value[w] = state.valueResult[w];
        }
    }
}

} // namespace

// Evaluates at most one node and, if the scan has reached the node of the next output, delivers
// the job's outputs of that node. done is set only by a call that finds no output left, so the
// last delivery is followed by one more call.
void runJobStep(ComputeJob& job, bool& done) {
    KorvalithHandle_& handle = *job.handle;
    const EngineBinaryView& view = handle.graph.mainState.view;
    done = false;
    if (job.outputCursor >= job.outputCount) {
        done = true;
        return;
    }
    const uint32_t target = view.outputRecord(job.outputList[job.outputCursor]).nodeIndex;

    // Find the next node to evaluate; reaching the target ends the search.
    // While the job's marks are valid only marked nodes are evaluated.
    auto toEvaluate = [&](uint32_t node) {
        const NodeState& candidate = handle.graph.nodes[node];
        return job.needed.contains(node) && !candidate.inline_ &&
               !(job.marksValid() && (candidate.evictionWord & kEvictionMark) == 0);
    };
    // The scan can be past the target, for instance when a restart took low from an empty set,
    // where it equals the node count. Going back to the target keeps the index within the nodes.
    if (job.scanPosition > target) job.scanPosition = target;
    while (job.scanPosition < target && !toEvaluate(static_cast<uint32_t>(job.scanPosition))) ++job.scanPosition;
    const uint32_t node = static_cast<uint32_t>(job.scanPosition);
    // Reaching the target does not mean it needs work: its result may have existed before this
    // job.
    const bool evaluate = toEvaluate(node);
    NodeState& state = handle.graph.nodes[node];
    state.flags |= NodeFlag_Busy;
    if (evaluate) evaluateScheduledNode(job, node);

    // An intermediate node ends the step, so the caller gets control back between evaluations.
    if (node != target) {
        state.flags &= ~NodeFlag_Busy;
        ++job.scanPosition;
        return;
    }

    restoreNodeResult(handle, node);
    bool restart = false;
    bool imageFailed = false;
    while (job.outputCursor < job.outputCount) {
        const uint32_t output = job.outputList[job.outputCursor];
        const binary::BinaryOutputRecord record = view.outputRecord(output);
        if (record.nodeIndex != node) break;
        // Only the last of several outputs on a node may give its result away; the earlier ones
        // leave it for the next round of this loop.
        const bool sharedWithNext = job.outputCursor + 1 < job.outputCount &&
                                    view.outputRecord(job.outputList[job.outputCursor + 1]).nodeIndex == node;
        bool owns = false;
        if (!sharedWithNext) {
            // Must come before the query: as long as the node is in outputNodes, firstJobNeeding
            // would name this very job.
            job.outputNodes.remove(node);
            owns = firstJobNeeding(job, node) == nullptr;
        }
        if (record.valueType == KorvalithIOType_Image) {
            KorvalithTexture_ texture{};
            bool takenOver = false;
            const bool encoded =
                encodeOutput(handle, state.result, texture, output, record.formatWord, owns ? &takenOver : nullptr);
            {
                // This lock ends before notifyOutputCompleted is called, so a host callback that
                // fetches the output at once can take the same mutex in handleGetOutputs.
                std::lock_guard lock(handle.outputs.mutex);
                OutputSlot& slot = handle.outputs.slots[output];
                // A computed image the host never took is replaced (or, when
                // this encoding failed, dropped): its pixels are the engine's
                // to free, and the host must not take a stale image.
                if (slot.state == OutputState_Computed && slot.texture.buffer != nullptr)
                    hostFree(*handle.context, slot.texture.buffer);
                slot.texture = encoded ? texture : KorvalithTexture_{};
                slot.state = encoded ? OutputState_Computed : OutputState_Failed;
            }
            // A failed output is announced too: its state says it failed and
            // taking it answers that it is not ready.
            notifyOutputCompleted(*handle.context, &handle, output, job.userValue);
            imageFailed |= !encoded;
            if (owns) {
                state.flags &= ~NodeFlag_Busy;
                // A result that was taken over now belongs to the output, so the node just forgets
                // its pointer instead of releasing it.
                if (takenOver) state.result = nullptr;
                else releaseNodeResult(handle, state);
            }
        } else {
            storeValueOutput(handle, output, state, record.valueType);
            if (!imageFailed) notifyOutputCompleted(*handle.context, &handle, output, job.userValue);
        }
        ++job.outputCursor;
        // While the marks were valid, needed nodes without kEvictionMark were passed over. Once a
        // delivery has switched the marks off they must be seen again, so the scan goes back to
        // the lowest needed node.
        if (job.marksValid()) {
            job.evictionWord &= ~1u;
            restart = true;
        }
    }
    state.flags &= ~NodeFlag_Busy;
    job.scanPosition = restart ? job.needed.low : job.scanPosition + 1;
}

} // namespace korvalith::engine
