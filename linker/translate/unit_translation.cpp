// The translation of each link unit into the link state: its outputs, its
// inputs with their defaults and constants, and its nodes one by one.
#include "korvalith/engine_binary.h"
#include "linker/link_error.h"
#include "linker/link_state.h"
#include "linker/translate/node_translator.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvalith::linker {

using namespace korvalith::binary;

namespace {

constexpr uint32_t kFirstFourWordImageDefaults = 8; // assembly format version

bool hasScalarValue(uint32_t type) {
    return type != KorvalithIOType_Image && type != KorvalithIOType_String && type != KorvalithIOType_Font;
}

bool isBitmapKind(uint32_t kind) { return kind == FilterKind_Bitmap || kind == FilterKind_Bitmap + 1; }

} // namespace

LinkState::LinkState(TargetDesc& target, const std::map<uint32_t, ConstantInput>& constantInputs)
    : target(target), constantInputs(constantInputs), nativeCode(&pool.newBlock(16)),
      nativeCodeWriter(*nativeCode, nativeCodeBuffer) {}

void LinkState::translateUnit(const LinkUnit& unit, uint32_t stateIndex, KorvalithLinkerMetrics& metrics) {
    const uint32_t base = uint32_t(nodes.size());
    const Definition& definition = unit.definition;
    const DefinitionState& state = definition.states.at(stateIndex);
    const korvalith::ByteReader data = unit.data->reader();
    assemblyData.push_back(unit.data);

    int32_t record = -1;
    if (unit.userValue != 0) {
        record = int32_t(unitRecords.size());
        unitRecords.push_back({unit.assemblyWord, unit.definitionIndex, stateIndex, unit.userValue,
                               uint32_t(state.nodeOffsets.size()), uint32_t(definition.inputs.size())});
    }

    for (size_t k = 0; k < definition.outputUids.size(); ++k) {
        const uint32_t uid = definition.outputUids[k];
        const DefinitionOutput& output = state.outputs[k];
        outputs[uid] = {uid, output.type, output.format, base + output.nodeIndex,
                        OutputFlag_Selected | (output.dynamicSize ? OutputFlag_DynamicSize : 0u)};
    }

    // The reader checked that the defaults of every input lie in the data.
    uint64_t defaultsAt = state.defaultsOffset;
    auto takeDefaults = [&](std::array<uint32_t, 4>& words, uint32_t count) {
        for (uint32_t w = 0; w < count; ++w, defaultsAt += 4) words[w] = data.u32(defaultsAt).value_or(0);
    };
    for (uint32_t i = 0; i < definition.inputs.size(); ++i) {
        const DefinitionInput& input = definition.inputs[i];
        if (input.type == kUnusableInputType) continue;
        InputEntry& entry = inputs[input.uid];
        entry.uid = input.uid;
        entry.valueType = input.type;
        entry.targetUid = input.uid;
        entry.slot = kNoSlot;
        entry.flags = 0;
        entry.inputIndex = i;
        entry.unitRecord = record;
        entry.defaults = {};
        const uint32_t words = valueWordsOfType(input.type);
        if (hasScalarValue(input.type)) {
            takeDefaults(entry.defaults, words);
        } else if (input.type == KorvalithIOType_Image && unit.formatVersion >= kFirstFourWordImageDefaults) {
            takeDefaults(entry.defaults, 4);
        }
        auto constant = constantInputs.find(input.uid);
        if (!hasScalarValue(input.type) || constant == constantInputs.end()) continue;
        entry.flags = InputFlag_Removed;
        if (!constant->second.useDefault) std::memcpy(entry.defaults.data(), constant->second.value.data(), 4 * words);
    }

    const uint32_t maxNodeSize = target.option(KorvalithLinkerContextOption_MaxNodeSize);
    const uint32_t maxLog2 = maxNodeSize == 0 ? 0 : uint32_t(std::bit_width(maxNodeSize)) - 1;
    const uint32_t nodeCount = uint32_t(state.nodeOffsets.size());
    nodes.resize(base + nodeCount);
    UnitTranslation translation(*this, unit, base, metrics);
    for (uint32_t j = 0; j < nodeCount; ++j) {
        const uint32_t index = base + j;
        uint32_t word = data.u32(state.nodeOffsets[j]).value_or(0);
        const uint32_t log2Width = (word >> 8) & 15, log2Height = (word >> 12) & 15;
        if (maxNodeSize != 0 && (log2Width > maxLog2 || log2Height > maxLog2)) {
            if (isBitmapKind(word & 0xFF) && ((word >> 24) & 63) != 0) {
                target.messages.note(MessageCode_NodeSizeLimit,
                                     "bitmap compositing node size exceed limit, cannot scale down");
            } else {
                word = (word & ~0xFF00u) | std::min(log2Width, maxLog2) << 8 | std::min(log2Height, maxLog2) << 12;
            }
        }
        NodeEntry& entry = nodes[index];
        entry.nodeWord = word;
        entry.finalIndex = index;
        entry.localIndex = int32_t(j);
        entry.unitRecord = record;
        entry.record = &pool.newBlock(4);
        translation.current = index;
        NodeTranslator translator(translation, word, uint64_t(state.nodeOffsets[j]) + 4);
        translator.begin();
        translator.translate();
        translator.finish();
    }
}

} // namespace korvalith::linker
