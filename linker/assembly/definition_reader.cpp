/*
 * Decodes one definition from its own bytes and the unpacked data those bytes point into. The
 * head, output UIDs, inputs and state records are read in sequence with a cursor, while node
 * lists, output tables and defaults are reached by offset. Outputs and inputs must be read before
 * the states, since they fix how long each state's output table and defaults are. A failure at any
 * step discards the whole definition and queues one message. The small lookups and the renumbering
 * work on the finished definition.
 */
#include "linker/assembly/definition_reader.h"

#include "korvalith/engine_api.h"
#include "korvalith/io_type.h"

#include <algorithm>

namespace korvalith::linker {

namespace {

// Far beyond any real graph; a state claiming more is refused before the
// link would allocate and walk an entry per claimed node.
constexpr uint32_t kMaxNodesPerState = 1u << 20;

// An output marked typed but carrying the image type falls through to the second return, so its
// format and dynamic-size bits are still decoded.
DefinitionOutput decodeOutputWord(uint32_t word, uint32_t nodeIndex) {
    const uint32_t type = OutputWord::type.get(word);
    if (OutputWord::typed.get(word) && type != kImageOutputType) return {type, kNoFormat, false, nodeIndex};
    return {kImageOutputType, OutputWord::formatWord.get(word), OutputWord::dynamicSize.get(word) != 0, nodeIndex};
}

// Leaves the cursor at the next state's record on success. On false, `state` may be half filled
// and the budget already reduced, so the caller must drop the definition.
bool readState(korvalith::ByteCursor& cursor, const UnpackedData& unpacked, bool stateWords,
               const Definition& definition, uint32_t formatVersion, uint64_t& nodeBudget, DefinitionState& state) {
    // Starts from the state's own defaults, so 0 and 0xFFFFFFFF survive when the definition
    // carries no state words.
    StateWords words{state.wordA, state.wordB};
    if (stateWords && !cursor.next(words)) return false;
    state.wordA = words.wordA;
    state.wordB = words.wordB;
    StateRecord record{};
    if (!cursor.next(record)) return false;
    const uint32_t nodeCount = record.nodeCount;
    state.defaultsOffset = record.defaultsOffset;

    const korvalith::ByteReader data = unpacked.reader();
    // Every state may name the same node list: the budget counts the nodes
    // of all states of all definitions of the assembly.
    if (nodeCount > kMaxNodesPerState || nodeCount > nodeBudget) return false;
    nodeBudget -= nodeCount;
    // Must precede the resize and the loop: it is what allows each list read below to be
    // dereferenced unchecked.
    if (!data.contains(record.nodeListOffset, uint64_t(nodeCount) * 4)) return false;
    state.nodeOffsets.resize(nodeCount);
    for (uint32_t j = 0; j < nodeCount; ++j) {
        state.nodeOffsets[j] = *data.u32(record.nodeListOffset + uint64_t(j) * 4);
        if (!data.contains(state.nodeOffsets[j], 4)) return false;
    }

    const size_t outputCount = definition.outputUids.size();
    if (!data.contains(record.outputTableOffset, uint64_t(outputCount) * sizeof(OutputTableEntry))) return false;
    state.outputs.reserve(outputCount);
    for (size_t k = 0; k < outputCount; ++k) {
        const auto entry = *data.read<OutputTableEntry>(record.outputTableOffset + k * sizeof(OutputTableEntry));
        // A state with no nodes therefore fails as soon as the definition lists an output.
        if (entry.nodeIndex >= nodeCount) return false;
        state.outputs.push_back(decodeOutputWord(entry.outputWord, entry.nodeIndex));
    }

    for (const DefinitionInput& input : definition.inputs)
        state.defaultsWordCount += inputDefaultWords(input.type, formatVersion);
    return data.contains(state.defaultsOffset, uint64_t(state.defaultsWordCount) * 4);
}

} // namespace

bool Definition::listsOutput(uint32_t uid) const {
    return std::find(outputUids.begin(), outputUids.end(), uid) != outputUids.end();
}

// Matches the current UIDs, after any renumbering. The pointer goes into `inputs` and dangles once
// that vector reallocates.
const DefinitionInput* Definition::findInput(uint32_t uid) const {
    auto it = std::find_if(inputs.begin(), inputs.end(), [&](const DefinitionInput& input) { return input.uid == uid; });
    return it == inputs.end() ? nullptr : &*it;
}

// The map keeps the first entry for a UID: if two inputs share UID 7 and become 100 and 101, it
// holds 7 to 100 only, though the second input's UID is 101.
void Definition::renumberInput(size_t position, uint32_t newUid) {
    inputRenumbering.try_emplace(inputs[position].uid, newUid);
    inputs[position].uid = newUid;
}

uint32_t inputDefaultWords(uint32_t type, uint32_t formatVersion) {
    // An image input's default is a colour from format version 8 on;
    // strings, fonts and unusable types have no default words.
    if (type == KorvalithIOType_Image) return formatVersion >= 8 ? 4 : 0;
    return ioTypeComponents(type);
}

std::optional<Definition> readDefinition(MessageQueue& messages, const UnpackedData& unpacked, uint32_t attributes,
                                         std::span<const uint8_t> bytes, uint32_t formatVersion,
                                         uint64_t& nodeBudget) {
    korvalith::ByteCursor cursor{korvalith::ByteReader(bytes)};
    Definition definition;
    DefinitionHead head{};
    // Checking both tables against the remaining bytes first keeps a huge count from causing a
    // huge allocation, and lets the reads below ignore the cursor's result.
    bool ok = cursor.next(head) && cursor.remaining() >= uint64_t(head.outputCount) * 4 +
                                                          uint64_t(head.inputCount) * sizeof(InputDescriptor);
    if (ok) {
        definition.outputUids.resize(head.outputCount);
        for (uint32_t& uid : definition.outputUids) cursor.next(uid);
        definition.inputs.resize(head.inputCount);
        for (DefinitionInput& input : definition.inputs) {
            InputDescriptor descriptor{};
            cursor.next(descriptor);
            const uint32_t type = InputTypeWord::type.get(descriptor.typeWord);
            input.type = type <= KorvalithIOType_Last ? type : kUnusableInputType;
            input.uid = descriptor.uid;
        }
        definition.states.resize(DefinitionAttributes::stateCount(attributes));
        const bool stateWords = DefinitionAttributes::hasStateWords(attributes);
        for (DefinitionState& state : definition.states) {
            // State records follow one another without offsets of their own, so they are read in
            // order and the first failure ends the loop.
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
