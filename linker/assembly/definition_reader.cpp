#include "linker/assembly/definition_reader.h"

#include "korvalith/engine_api.h"

#include <algorithm>

namespace korvalith::linker {

namespace {

// Far beyond any real graph; a state claiming more is refused before the
// link would allocate and walk an entry per claimed node.
constexpr uint32_t kMaxNodesPerState = 1u << 20;

// Output word: bit 17 typed (bits 0-3 the type); untyped outputs and typed
// ones of type 5 are images with format bits 0-15 and dynamic size bit 16.
DefinitionOutput decodeOutputWord(uint32_t word, uint32_t nodeIndex) {
    const bool typed = (word >> 17) & 1;
    const uint32_t type = word & 0xF;
    if (typed && type != kImageOutputType) return {type, kNoFormat, false, nodeIndex};
    return {kImageOutputType, word & 0xFFFF, bool((word >> 16) & 1), nodeIndex};
}

bool readState(korvalith::ByteCursor& cursor, const UnpackedData& unpacked, bool stateWords,
               const Definition& definition, uint32_t formatVersion, uint64_t& nodeBudget, DefinitionState& state) {
    if (stateWords && !(cursor.next(state.wordA) && cursor.next(state.wordB))) return false;
    uint32_t nodeCount = 0, nodeListOffset = 0, outputTableOffset = 0;
    if (!(cursor.next(nodeCount) && cursor.next(nodeListOffset) && cursor.next(outputTableOffset) &&
          cursor.next(state.defaultsOffset)))
        return false;

    const korvalith::ByteReader data = unpacked.reader();
    // Every state may name the same node list: the budget counts the nodes
    // of all states of all definitions of the assembly.
    if (nodeCount > kMaxNodesPerState || nodeCount > nodeBudget) return false;
    nodeBudget -= nodeCount;
    if (!data.contains(nodeListOffset, uint64_t(nodeCount) * 4)) return false;
    state.nodeOffsets.resize(nodeCount);
    for (uint32_t j = 0; j < nodeCount; ++j) {
        state.nodeOffsets[j] = *data.u32(nodeListOffset + uint64_t(j) * 4);
        if (!data.contains(state.nodeOffsets[j], 4)) return false;
    }

    const size_t outputCount = definition.outputUids.size();
    if (!data.contains(outputTableOffset, uint64_t(outputCount) * 8)) return false;
    state.outputs.reserve(outputCount);
    for (size_t k = 0; k < outputCount; ++k) {
        const uint32_t word = *data.u32(outputTableOffset + uint64_t(k) * 8);
        const uint32_t nodeIndex = *data.u32(outputTableOffset + uint64_t(k) * 8 + 4);
        if (nodeIndex >= nodeCount) return false;
        state.outputs.push_back(decodeOutputWord(word, nodeIndex));
    }

    for (const DefinitionInput& input : definition.inputs)
        state.defaultsWordCount += inputDefaultWords(input.type, formatVersion);
    return data.contains(state.defaultsOffset, uint64_t(state.defaultsWordCount) * 4);
}

} // namespace

bool Definition::listsOutput(uint32_t uid) const {
    return std::find(outputUids.begin(), outputUids.end(), uid) != outputUids.end();
}

const DefinitionInput* Definition::findInput(uint32_t uid) const {
    auto it = std::find_if(inputs.begin(), inputs.end(), [&](const DefinitionInput& input) { return input.uid == uid; });
    return it == inputs.end() ? nullptr : &*it;
}

void Definition::renumberInput(size_t position, uint32_t newUid) {
    inputRenumbering.try_emplace(inputs[position].uid, newUid);
    inputs[position].uid = newUid;
}

uint32_t inputDefaultWords(uint32_t type, uint32_t formatVersion) {
    switch (type) {
    case KorvalithIOType_Float:
    case KorvalithIOType_Integer:
        return 1;
    case KorvalithIOType_Float2:
    case KorvalithIOType_Integer2:
        return 2;
    case KorvalithIOType_Float3:
    case KorvalithIOType_Integer3:
        return 3;
    case KorvalithIOType_Float4:
    case KorvalithIOType_Integer4:
        return 4;
    case KorvalithIOType_Image:
        return formatVersion >= 8 ? 4 : 0;
    default: // string, font, unusable
        return 0;
    }
}

uint32_t definitionStateCount(uint32_t attributes) {
    return (attributes & 0xFE00) == 0 ? 1 : (attributes >> 8) & 0xFF;
}

bool definitionHasStateWords(uint32_t attributes) {
    return (attributes & 0xFF00) != 0;
}

std::optional<Definition> readDefinition(MessageQueue& messages, const UnpackedData& unpacked, uint32_t attributes,
                                         std::span<const uint8_t> bytes, uint32_t formatVersion,
                                         uint64_t& nodeBudget) {
    korvalith::ByteCursor cursor{korvalith::ByteReader(bytes)};
    Definition definition;
    uint16_t outputCount = 0, inputCount = 0;
    bool ok = cursor.next(outputCount) && cursor.next(inputCount) &&
              cursor.remaining() >= uint64_t(outputCount) * 4 + uint64_t(inputCount) * 8;
    if (ok) {
        definition.outputUids.resize(outputCount);
        for (uint32_t& uid : definition.outputUids) cursor.next(uid);
        definition.inputs.resize(inputCount);
        for (DefinitionInput& input : definition.inputs) {
            uint32_t typeWord = 0;
            cursor.next(typeWord);
            cursor.next(input.uid);
            const uint32_t type = typeWord & 0xF;
            input.type = type <= KorvalithIOType_Last ? type : kUnusableInputType;
        }
        definition.states.resize(definitionStateCount(attributes));
        const bool stateWords = definitionHasStateWords(attributes);
        for (DefinitionState& state : definition.states) {
            ok = readState(cursor, unpacked, stateWords, definition, formatVersion, nodeBudget, state);
            if (!ok) break;
        }
    }
    if (!ok) {
        queueTruncated(messages);
        return std::nullopt;
    }
    return definition;
}

} // namespace korvalith::linker
