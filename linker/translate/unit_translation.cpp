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

bool hasScalarValue(uint32_t type) {
    return type != KorvalithIOType_Image && type != KorvalithIOType_String && type != KorvalithIOType_Font;
}

bool isBitmapKind(uint32_t kind) { return kindPair(kind) == FilterKind_Bitmap; }

// The identity a unit whose push carried a user value keeps in the link
// summary; -1 for a unit without.
int32_t recordUnit(LinkState& link, const LinkUnit& unit, uint32_t stateIndex) {
    if (unit.userValue == 0) return -1;
    const DefinitionState& state = unit.definition.states.at(stateIndex);
    link.unitRecords.push_back({unit.assemblyWord, unit.definitionIndex, stateIndex, unit.userValue,
                                uint32_t(state.nodeOffsets.size()), uint32_t(unit.definition.inputs.size())});
    return int32_t(link.unitRecords.size() - 1);
}

void translateOutputs(LinkState& link, const LinkUnit& unit, const DefinitionState& state, uint32_t nodeBase) {
    const Definition& definition = unit.definition;
    for (size_t k = 0; k < definition.outputUids.size(); ++k) {
        const uint32_t uid = definition.outputUids[k];
        const DefinitionOutput& output = state.outputs[k];
        link.outputs[uid] = {uid, output.type, output.format, nodeBase + output.nodeIndex,
                             OutputFlag_Selected | (output.dynamicSize ? OutputFlag_DynamicSize : 0u)};
    }
}

// Every usable input with its default value words, and the value of a
// constant made of it.
void translateInputs(LinkState& link, const LinkUnit& unit, const DefinitionState& state, int32_t record) {
    const Definition& definition = unit.definition;
    const korvalith::ByteReader data = unit.data->reader();
    // The reader checked that the defaults of every input lie in the data.
    uint64_t defaultsAt = state.defaultsOffset;
    auto takeDefaults = [&](std::array<uint32_t, 4>& words, uint32_t count) {
        for (uint32_t w = 0; w < count; ++w, defaultsAt += 4) words[w] = data.u32(defaultsAt).value_or(0);
    };
    for (uint32_t i = 0; i < definition.inputs.size(); ++i) {
        const DefinitionInput& input = definition.inputs[i];
        if (input.type == kUnusableInputType) continue;
        InputEntry& entry = link.inputs[input.uid];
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
        } else if (input.type == KorvalithIOType_Image && unit.formatVersion >= kFirstImageDefaultsVersion) {
            takeDefaults(entry.defaults, 4);
        }
        auto constant = link.constantInputs.find(input.uid);
        if (!hasScalarValue(input.type) || constant == link.constantInputs.end()) continue;
        entry.flags = InputFlag_Removed;
        if (!constant->second.useDefault) std::memcpy(entry.defaults.data(), constant->second.value.data(), 4 * words);
    }
}

// Most node records with their sub-blocks take fewer bytes than this: the
// record buffer is made this large per node before a unit is translated.
constexpr uint64_t kExpectedRecordBytes = 64;

// The node word with its size clamped to option 2's node size (0 means no
// limit). A bitmap node that composites keeps its size and says so.
uint32_t limitedNodeWord(LinkState& link, uint32_t word) {
    const uint32_t maxNodeSize = link.target.option(KorvalithLinkerContextOption_MaxNodeSize);
    if (maxNodeSize == 0) return word;
    const uint32_t maxLog2 = uint32_t(std::bit_width(maxNodeSize)) - 1;
    const uint32_t log2Width = NodeWord::log2Width.get(word), log2Height = NodeWord::log2Height.get(word);
    if (log2Width <= maxLog2 && log2Height <= maxLog2) return word;
    if (isBitmapKind(NodeWord::kind.get(word)) && BitmapNodeWord::format.get(word) != 0) {
        link.target.messages.note(MessageCode_NodeSizeLimit,
                                  "bitmap compositing node size exceed limit, cannot scale down");
        return word;
    }
    word = NodeWord::log2Width.set(word, std::min(log2Width, maxLog2));
    return NodeWord::log2Height.set(word, std::min(log2Height, maxLog2));
}

} // namespace

LinkState::LinkState(TargetDesc& target, const std::map<uint32_t, ConstantInput>& constantInputs)
    : target(target), constantInputs(constantInputs),
      registry(target.option(KorvalithLinkerContextOption_Deduplicate)), nativeCode(&pool.newBlock(16)),
      nativeCodeWriter(*nativeCode, nativeCodeBuffer) {}

LinkState::~LinkState() {
    if (entriesOwnNoMemory) return;
    for (NodeEntry& entry : nodes) entry.~NodeEntry();
}

void LinkState::translateUnit(const LinkUnit& unit, uint32_t stateIndex, KorvalithLinkerMetrics& metrics) {
    const uint32_t base = uint32_t(nodes.size());
    functions.beginUnit(classMarks[1]);
    const DefinitionState& state = unit.definition.states.at(stateIndex);
    const korvalith::ByteReader data = unit.data->reader();
    assemblyData.push_back(unit.data);
    const int32_t record = recordUnit(*this, unit, stateIndex);
    translateOutputs(*this, unit, state, base);
    translateInputs(*this, unit, state, record);

    const uint32_t nodeCount = uint32_t(state.nodeOffsets.size());
    // Each entry is made as its node is translated, so a large unit writes
    // its entries once, not zeros first.
    if (nodes.capacity() < uint64_t(base) + nodeCount) nodes.reserve(std::max<size_t>(base + nodeCount, 2 * nodes.capacity()));
    recordBuffer.expect(recordBuffer.reserved() + kExpectedRecordBytes * uint64_t(nodeCount));
    UnitTranslation translation(*this, unit, base, metrics);
    const bool registers = registersWhileTranslating && (registry.dedupBlocks() || registry.mergeNodes());
    if (registers) registry.expectNodes(base + nodeCount);
    for (uint32_t j = 0; j < nodeCount; ++j) {
        const uint32_t index = base + j;
        const uint32_t word = limitedNodeWord(*this, data.u32(state.nodeOffsets[j]).value_or(0));
        NodeEntry& entry = nodes.emplace_back();
        entry.nodeWord = word;
        entry.localIndex = int32_t(j);
        entry.unitRecord = record;
        entry.record = &pool.newBlock(4);
        translation.current = index;
        NodeTranslator translator(translation, word, uint64_t(state.nodeOffsets[j]) + sizeof(word));
        translator.begin();
        translator.translate();
        translator.finish();
        // A node that reads a local variable another node wrote follows it.
        const std::vector<uint32_t> writers = functions.takeDependencies();
        if (!writers.empty()) {
            for (uint32_t writer : writers) entry.inputs.push_back(writer);
            entry.flags &= ~NodeFlag_ComputedParams;
        }
        if (registers && index + 1 >= base + BlockRegistry::kRegistrationLag)
            registry.registerNodes(nodes, index + 1 - BlockRegistry::kRegistrationLag, index + 1);
    }
    if (registers) registry.registerNodes(nodes, base + nodeCount, base + nodeCount);
    functions.endUnit();
}

} // namespace korvalith::linker
