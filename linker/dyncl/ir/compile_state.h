// What the compilers of one link share: the binary constants of every
// function compiled so far (the link's constant pool entries), and the
// per-function and per-graph scratch of the compiler that runs now, reset
// by each compiler, so compilers run one after another, never interleaved.
//
// A graph being compiled is split into component lanes: one
// NodeRecordGroup per node (plus hidden groups of vector variable nodes),
// each of up to four NodeCompileRecords wired by LaneInputs to exactly the
// component lanes they read. Records and inputs point into `nodeGroups` and
// `laneInputs`, which are sized once per graph and never move while it is
// compiled.
#pragma once

#include "linker/layout/constant_pool.h"
#include "linker/dyncl/ir/ir_instruction.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvalith::linker::dyncl {


struct NodeCompileRecord;
struct NodeRecordGroup;

enum LaneInputKind : uint32_t {
    LaneInputKind_Ordering = 0, // the non-final inputs of a Sequence: scheduled first, not read
    LaneInputKind_SameNode = 4, // lane 0 of the same node, whose work this lane reuses
    LaneInputKind_Data = 6,
};

struct LaneInput {
    NodeCompileRecord* owner = nullptr;
    NodeCompileRecord* source = nullptr; // none: the input reads zero
    uint32_t kind = LaneInputKind_Data;
    LaneInput* nextUser = nullptr; // in the source's `users` list
};

enum LaneFlag : uint32_t {
    LaneFlag_Live = 0x1, // reached from the result lanes
    LaneFlag_Compile = 0x2,
    LaneFlag_Propagate = 0x4, // the lane's data inputs are compiled too
    LaneFlag_Reached = 0x8, // second marking pass
    LaneFlag_ElseBranch = 0x10, // lies in the else branch of its scope
    LaneFlag_Output = 0x20,
    LaneFlag_ScopeVisited = 0x40,
    LaneFlag_IfElse = 0x100,
    LaneFlag_Ordered = 0x200, // Loop or Sequence
    LaneFlag_Random = 0x400,
    LaneFlag_SetVariable = 0x800,
    LaneFlag_GetVariable = 0x1000,
};

struct NodeCompileRecord {
    NodeRecordGroup* group = nullptr;
    uint32_t schedulePosition = 0;
    uint32_t value = 0; // instruction holding the lane's value; kNoValue until compiled
    uint32_t flags = 0;
    uint32_t scopeKey = 0;
    NodeCompileRecord* scope = nullptr; // the IfElse lane whose branch holds this lane
    int32_t scopeDepth = 0; // enclosing branches; -1 while unknown
    uint32_t inputCount = 0;
    LaneInput* inputs = nullptr; // consecutive entries of laneInputs
    LaneInput* users = nullptr;
    NodeCompileRecord* extraDependencies = nullptr; // scheduled before this lane
    NodeCompileRecord* nextDependent = nullptr;

    uint32_t lane() const;
    NodeCompileRecord* inputSource(uint32_t i) const { return i < inputCount ? inputs[i].source : nullptr; }
};

struct NodeRecordGroup {
    NodeCompileRecord lanes[4];
    uint32_t nodeIndex = 0;
    uint32_t laneCount = 0;
    // Work the lanes of one node share (a sample, a sine-cosine pair, a
    // branch mask). kNoValue when empty in a node group; 0 in a hidden group.
    uint32_t cachedValue0 = 0;
    uint32_t cachedValue1 = 0;
    uint32_t spare[2] = {};
};

inline uint32_t NodeCompileRecord::lane() const { return uint32_t(this - group->lanes); }

// What a GPU function reads and writes of the dynamic value block, for the
// shader record's uniform tables.
struct SlotUsageEntry {
    uint16_t usage = 0; // bit 0 read, bit 1 written
    uint8_t components = 0;
    uint8_t valueClass = 0; // valueClassCode
    uint32_t number = 0; // order of first marking
};

struct SlotUsageTable {
    uint32_t count = 0;
    std::vector<SlotUsageEntry> entries; // by variable or parameter word
};

struct InputUse {
    uint32_t input; // link UID
    uint16_t components;
    uint16_t valueClass;
};

enum SlotUsage : uint16_t { SlotUsage_Read = 1, SlotUsage_Written = 2 };

struct ShaderResourceCollector {
    SlotUsageTable slotTables[4]; // by SlotKind
    std::vector<InputUse> inputs; // duplicates allowed

    void markSlot(uint32_t kind, uint32_t index, uint32_t components, uint32_t valueClass, uint16_t usage);
    void clear();
    // Before a shader record is written: the inputs sorted by UID without
    // repeats; parameter word 8 (the pixel position, read only to seed)
    // unmarked and the other parameters numbered in word order; written
    // node variables numbered from `counter` on (which it advances) and
    // taken out of the count, the read-only ones numbered from 0.
    void finalizeNumbering(uint32_t& counter);
    // The position of an input in the sorted list; kNoValue when absent.
    uint32_t findInput(uint32_t input) const;
};

// A copy, spill or reload that register allocation places before an
// instruction; the emitter performs it as a synthetic instruction.
// Locations at or above the register count are stack slots.
struct RegisterMove {
    uint32_t beforeInstruction;
    uint32_t value; // the moved value; kNoValue: a zero vector (a loop home's first contents)
    uint32_t from; // kNoValue: the value's own instruction again (a reload from its source)
    uint32_t to;
};

// The register allocator's tables of one function, per value or per loop.
// They live with the compile state so that each function reuses the
// memory of the one before: a large function then costs no fresh pages.
// The loops are found nest by nest as allocation reaches each outermost
// LoopBegin, so a function is read end to end only by the allocation walk.
struct RegisterAllocationTables {
    struct Loop {
        uint32_t begin; // the LoopBegin instruction
        uint32_t end;   // the LoopEnd instruction
    };
    // The loops of the nests found so far: per nest innermost first, in the
    // order they end.
    std::vector<Loop> loops;
    // Indices into `loops` in the order the loops begin: allocation meets
    // the LoopBegins in this order.
    std::vector<uint32_t> loopsByBegin;
    // What allocation knows of one value, together so that a value far
    // behind the instruction being placed costs one cache line. Written for
    // a value when allocation reaches it, or for a whole nest of loops when
    // it reaches the nest.
    struct Value {
        uint32_t liveEnd; // its last read, extended over the loops it is live in
        uint32_t home; // the stack slot that keeps it while a loop may need it, kNoValue
        uint32_t location; // its register or stack slot now, kNoValue when in neither
        uint32_t nextUse; // the next instruction that reads it, from the one being placed on
    };
    std::vector<Value> values; // per value (instruction)
    // Per value inside a nest of loops (other entries are stale): the
    // outermost loop whose passes and exits keep it, kNoValue.
    std::vector<uint32_t> carriedBy;
    // (last read, value) of every value whose range a loop extended, in
    // that order: allocation releases them as it passes their last read.
    std::vector<std::pair<uint32_t, uint32_t>> extendedDeaths;
    // (LoopBegin, its entry in loopsByBegin) of the loops open while a nest
    // is read.
    std::vector<std::pair<uint32_t, uint32_t>> openLoops;
    // The prologue's feature bits the instructions need (featureFlagsOf),
    // gathered by the allocation walk.
    uint32_t featureFlags = 0;
};

struct CompileState {
    explicit CompileState(ConstantPool& pool);

    // The link's constant entries (`constants`), with the Load that reads
    // each in the function that created it, parallel to them.
    ConstantPool& pool;
    std::vector<uint32_t> constantInstructions;

    uint32_t outputSlotBase = 0;
    uint32_t resultMode = 0;
    uint8_t integersNative = 0;
    int32_t randomStateVariable = -1;

    std::vector<NodeRecordGroup> nodeGroups;
    uint32_t outputNode = kNoValue;
    std::vector<NodeCompileRecord*> schedule;
    std::vector<IrInstruction> instructions;
    ShaderResourceCollector resources;
    uint32_t writtenNodeVariables = 0; // numbers handed to node variables GPU functions write
    uint64_t firstConstantOfCompile = 0;
    std::vector<uint32_t> textureUsage; // per image slot, GPU sampling bits
    std::vector<LaneInput> laneInputs;
    std::vector<std::pair<NodeCompileRecord*, uint32_t>> worklist;
    // Register allocation of the function being emitted: the value (its
    // instruction index) in each location, kNoValue when free, registers
    // first; and the moves in instruction order.
    std::vector<uint32_t> registerOwners;
    std::vector<RegisterMove> moves;
    RegisterAllocationTables allocationTables;

    std::vector<ConstantEntry>& constants() { return pool.entries; }
    // Empties what belongs to one graph.
    void clearGraph();
};

} // namespace korvalith::linker::dyncl
