/*
 * Gathers what a GPU function reads and writes, and holds the scratch lifetime rules of a link's
 * compilers. Slots are marked while code is generated, finalizeNumbering then turns the marks into
 * final numbers and sorts the inputs, and findInput works only on that sorted list. Clearing the
 * collector starts the next function.
 */
#include "linker/dyncl/ir/compile_state.h"

#include "korvalith/native_contract.h"

#include <algorithm>

namespace korvalith::linker::dyncl {

CompileState::CompileState(ConstantPool& constantPool) : pool(constantPool) {
    constantInstructions.reserve(128);
    instructions.reserve(512);
    nodeGroups.reserve(256);
    schedule.reserve(1024);
    laneInputs.reserve(512);
    worklist.reserve(128);
    textureUsage.reserve(32);
}

// Leaves the instructions and lane inputs alone, because several graphs can feed one function;
// CompilerBase::reset empties those.
void CompileState::clearGraph() {
    randomStateVariable = -1;
    nodeGroups.clear();
    schedule.clear();
}

void ShaderResourceCollector::markSlot(uint32_t kind, uint32_t index, uint32_t components, uint32_t valueClass,
                                       uint16_t usage) {
    SlotUsageTable& table = slotTables[kind & 3];
    if (table.entries.size() <= index) table.entries.resize(size_t(index) + 1);
    SlotUsageEntry& entry = table.entries[index];
    // Zero usage means unmarked, so `usage` must be nonzero or the next call would count the slot
    // again. The value class stays that of the first marking.
    if (entry.usage == 0) {
        entry.number = table.count++;
        entry.components = uint8_t(components);
        entry.valueClass = uint8_t(valueClass);
    }
    // A later reader may read more components of the same slot: the
    // uniform holds them all.
    entry.components = std::max(entry.components, uint8_t(components));
    entry.usage |= usage;
}

void ShaderResourceCollector::clear() {
    for (SlotUsageTable& table : slotTables) {
        table.count = 0;
        table.entries.clear();
    }
    inputs.clear();
}

void ShaderResourceCollector::finalizeNumbering(uint32_t& counter) {
    std::stable_sort(inputs.begin(), inputs.end(), [](const InputUse& a, const InputUse& b) { return a.input < b.input; });
    // One entry per input, holding every component any reader reads.
    size_t kept = 0;
    // Sorting made repeats adjacent: (7, 1 component), (3, 2), (7, 3) becomes (3, 2), (7, 3).
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (kept > 0 && inputs[kept - 1].input == inputs[i].input) {
            inputs[kept - 1].components = std::max(inputs[kept - 1].components, inputs[i].components);
            continue;
        }
        inputs[kept++] = inputs[i];
    }
    inputs.resize(kept);

    SlotUsageTable& parameters = slotTables[SlotKind_Parameter];
    constexpr uint32_t kPixelPosition = native::DynamicValueWord_PixelX;
    if (parameters.entries.size() > kPixelPosition && parameters.entries[kPixelPosition].usage != 0) {
        // Removing an entry leaves a gap in the numbers, so the rest are renumbered: with words 2,
        // 8 and 11 marked, 11 ends as number 1.
        parameters.entries[kPixelPosition] = {};
        --parameters.count;
        uint32_t number = 0;
        for (SlotUsageEntry& entry : parameters.entries)
            if (entry.usage != 0) entry.number = number++;
    }

    SlotUsageTable& nodeVariables = slotTables[SlotKind_Node];
    uint32_t readOnly = 0;
    for (SlotUsageEntry& entry : nodeVariables.entries) {
        if (entry.usage == 0) continue;
        if (entry.usage & SlotUsage_Written) {
            // With counter 4 and slots read, written, read, written, the numbers are 0, 4, 1, 5;
            // the counter ends at 6 and the count at 2. Written entries stay marked, so a second
            // run would subtract them again.
            entry.number = counter++;
            --nodeVariables.count;
        } else {
            entry.number = readOnly++;
        }
    }
}

uint32_t ShaderResourceCollector::findInput(uint32_t input) const {
    auto found = std::lower_bound(inputs.begin(), inputs.end(), input,
                                  [](const InputUse& use, uint32_t uid) { return use.input < uid; });
    return found != inputs.end() && found->input == input ? uint32_t(found - inputs.begin()) : kNoValue;
}

} // namespace korvalith::linker::dyncl
