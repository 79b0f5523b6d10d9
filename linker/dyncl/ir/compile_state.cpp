#include "linker/dyncl/ir/compile_state.h"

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
    if (entry.usage == 0) {
        entry.number = table.count++;
        entry.components = uint8_t(components);
        entry.valueClass = uint8_t(valueClass);
    }
    entry.usage |= usage;
}

void ShaderResourceCollector::clear() {
    for (SlotUsageTable& table : slotTables) {
        table.count = 0;
        table.entries.clear();
    }
    inputs.clear();
}

} // namespace korvalith::linker::dyncl
