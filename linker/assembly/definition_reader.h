// A textures/filters definition (type 2 entry of an assembly): its output
// UIDs, inputs, and per state the node list, output table and defaults, all
// as offsets into the assembly's unpacked data. Offsets and counts are
// checked against the unpacked data when the definition is read; the node
// parameters behind each node word are the translation's to check.
#pragma once

#include "linker/assembly/assembly_reader.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace korvalith::linker {

// An input type word of 11 or more marks an input the link ignores.
inline constexpr uint32_t kUnusableInputType = 0xFFFF;
inline constexpr uint32_t kNoFormat = 0xFFFFFFFF;
inline constexpr uint32_t kImageOutputType = 5;

struct DefinitionInput {
    uint32_t type; // KorvalithIOType, or kUnusableInputType
    uint32_t uid;
};

struct DefinitionOutput {
    uint32_t type;
    uint32_t format; // pixel format << 4 | mip count for images, else kNoFormat
    bool dynamicSize;
    uint32_t nodeIndex; // within the state
};

struct DefinitionState {
    uint32_t wordA = 0;
    uint32_t wordB = 0xFFFFFFFF;
    // Offsets into the unpacked data of each node's word and parameters.
    std::vector<uint32_t> nodeOffsets;
    std::vector<DefinitionOutput> outputs; // one per output UID, in UID-table order
    uint32_t defaultsOffset = 0;
    uint32_t defaultsWordCount = 0;
};

struct Definition {
    std::vector<uint32_t> outputUids;
    std::vector<DefinitionInput> inputs;
    // The assembly's own input UIDs that a push renumbered, to their new UIDs.
    std::map<uint32_t, uint32_t> inputRenumbering;
    std::vector<DefinitionState> states;

    bool listsOutput(uint32_t uid) const;
    const DefinitionInput* findInput(uint32_t uid) const;
    // Renumbering helpers of the push's UID registration.
    void setOutputUid(size_t position, uint32_t uid) { outputUids[position] = uid; }
    void renumberInput(size_t position, uint32_t newUid);
};

// Words of an input's default value in the state's defaults.
uint32_t inputDefaultWords(uint32_t type, uint32_t formatVersion);

// The default of what all states of all definitions of the assemblies
// pushed before one link may hold together (a linker handle's nodeLimit),
// far beyond any real graph: up to 255 states of each definition may name
// the same node list, and each named node costs an entry.
inline constexpr uint64_t kMaxNodesPerLink = uint64_t(1) << 22;

// nullopt (with message 1001 queued) when the definition or anything it
// points to lies outside its bytes or the unpacked data, an output names a
// node the state does not have, or its states hold more nodes than are left
// of `nodeBudget` (which they use up).
std::optional<Definition> readDefinition(MessageQueue& messages, const UnpackedData& unpacked, uint32_t attributes,
                                         std::span<const uint8_t> bytes, uint32_t formatVersion,
                                         uint64_t& nodeBudget);

} // namespace korvalith::linker
