/*
 * Takes pushed assemblies into the linker state as link units, within a storage budget and a node
 * budget. pushAssembly lets intake check the header, read the chunks, unpack the data and read the
 * definitions, then registers the UIDs of the units that were added. Refusals are reported through
 * the message queue of target, which the link driver uses too.
 */
#include "linker/linker_state.h"

#include "linker/assembly/assembly_reader.h"
#include "linker/api/linker_context.h"

namespace korvalith::linker {

// Both budgets start here and shrink with accepted pushes; resetEditRecords does not refill them
// after a link.
LinkerImpl::LinkerImpl(uint32_t engineId, const uint64_t* options, Callbacks* callbacks, uint64_t nodeLimit)
    : target(engineId, options, callbacks), storageBudget(maxUnpackBytes(options)), nodeBudget(nodeLimit) {}

// Queues the message itself when the bytes do not fit, and leaves the budget unchanged; a request
// equal to the budget still fits.
bool LinkerImpl::fitsStorage(uint64_t bytes) {
    if (bytes <= storageBudget) return true;
    queueStorageExceeded(target.messages);
    return false;
}

// The check comes first so that the subtraction cannot go below zero.
bool LinkerImpl::takeStorage(uint64_t bytes) {
    if (!fitsStorage(bytes)) return false;
    storageBudget -= bytes;
    return true;
}

bool LinkerImpl::pushAssembly(std::span<const uint8_t> assembly, uint32_t userValue) {
    const size_t firstNew = units.size();
    const bool accepted = intake(assembly, userValue);
    // A refused push appended nothing, so the loop has no units to register.
    for (size_t i = firstNew; i < units.size(); ++i) registerUids(*units[i]);
    return accepted;
}

// Turns one assembly into link units. Nothing is appended unless every
// definition reads, so a refused assembly leaves the earlier units alone.
bool LinkerImpl::intake(std::span<const uint8_t> assembly, uint32_t userValue) {
    MessageQueue& messages = target.messages;
    const HeaderInfo header(messages, assembly);
    // Set before the validity check, so a refused header also updates it.
    lastAssemblyVersion = header.formatVersion();
    if (!header.valid()) return false;
    auto chunks = readChunks(messages, header);
    if (!chunks) return false;

    bool hasDefinition = false;
    for (const AssemblyChunk& chunk : *chunks)
        for (const AssemblyEntry& entry : chunk.entries)
            hasDefinition = hasDefinition || entry.type == AssemblyEntryType_Definition;
    if (!hasDefinition) {
        messages.refuse(MessageCode_NoDefinition, "Assembly file does not contain textures/filters definition");
        return false;
    }

    // The budgets are used up only by an assembly that is taken.
    uint64_t storageLeft = storageBudget, nodesLeft = nodeBudget;
    // Works on the local copy, so a later refused definition leaves storageBudget as it was.
    auto unpacked = buildUnpackedData(messages, *chunks, storageLeft);
    if (!unpacked) return false;
    std::vector<std::unique_ptr<LinkUnit>> fresh;
    uint32_t definitionIndex = 0;
    for (const AssemblyChunk& chunk : *chunks) {
        if (!chunk.plain()) continue;
        for (const AssemblyEntry& entry : chunk.entries) {
            if (entry.type != AssemblyEntryType_Definition) continue;
            auto definition = readDefinition(messages, **unpacked, entry.attributes, chunk.entryData(entry),
                                                  header.formatVersion(), nodesLeft);
            if (!definition) return false;
            auto unit = std::make_unique<LinkUnit>();
            unit->data = *unpacked;
            unit->definition = std::move(*definition);
            unit->assemblyWord = header.assemblyWord();
            // Counts through all plain chunks of this assembly: two definitions in one and one in
            // the next get 0, 1 and 2.
            unit->definitionIndex = definitionIndex++;
            unit->userValue = userValue;
            unit->formatVersion = header.formatVersion();
            fresh.push_back(std::move(unit));
        }
    }
    // No refusal can follow from here, so units and budgets change together.
    for (auto& unit : fresh) units.push_back(std::move(unit));
    storageBudget = storageLeft;
    nodeBudget = nodesLeft;
    return true;
}

} // namespace korvalith::linker
