/*
 * Builds assembly files in memory in two layers. writeAssembly lowers graph descriptions to one
 * shared data block plus a definition entry per graph, and writeRawAssembly lays out header,
 * chunks and entries from any raw description, including malformed ones. Sizes and offsets known
 * only later are filled in afterwards, over space reserved earlier. Definitions refer to the data
 * block by byte offset, so data is only ever appended while graphs are being lowered.
 */
#include "tests/support/assembly_writer.h"

#include "linker/assembly/assembly_format.h"

#include <cstddef>
#include <cstring>

namespace korvalith::testing {

using linker::AssemblyHeader;
using linker::ChunkInfo;
using linker::DefinitionAttributes;

void appendU16(Bytes& bytes, uint16_t value) {
    bytes.push_back(uint8_t(value));
    bytes.push_back(uint8_t(value >> 8));
}

void appendU32(Bytes& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
}

// Overwrites four bytes that must already exist; the buffer does not grow.
void putU32(Bytes& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
}

Bytes writeRawAssembly(const RawAssembly& assembly) {
    AssemblyHeader header{};
    std::memcpy(header.magic, assembly.magic, sizeof(header.magic));
    header.formatVersion = assembly.formatVersion;
    header.assemblyWord = assembly.assemblyWord;
    header.headerFlags = assembly.headerFlags;
    // Reserves zeroed room for the header, which is copied in at the end once the first chunk's
    // offset and the total size are known.
    Bytes out(sizeof(header));
    for (uint32_t word : assembly.optionalWords) appendU32(out, word);
    header.firstChunkOffset = uint32_t(out.size());
    for (size_t c = 0; c < assembly.chunks.size(); ++c) {
        const RawChunk& chunk = assembly.chunks[c];
        // A chunk that sets last itself is flagged even when others follow, which lets a test
        // describe an early end.
        const bool last = chunk.last || c + 1 == assembly.chunks.size();
        const size_t start = out.size();
        appendU32(out, 0); // the chunk's size, written below
        appendU32(out, ChunkInfo::entryCount.make(uint32_t(chunk.entries.size())) | ChunkInfo::last.make(last) |
                           ChunkInfo::storage.make(chunk.storage));
        // Entry offsets count from the end of this chunk's entry table and restart for each chunk.
        // Entries of 12 and 20 bytes get offsets 0 and 12.
        uint32_t dataOffset = 0;
        for (const RawEntry& entry : chunk.entries) {
            appendU32(out, dataOffset);
            appendU32(out, linker::EntryTypeWord::type.make(entry.type) | entry.attributes);
            dataOffset += uint32_t(entry.bytes.size());
        }
        for (const RawEntry& entry : chunk.entries) out.insert(out.end(), entry.bytes.begin(), entry.bytes.end());
        // The size covers the chunk's own two words and its entry table. One entry of 12 bytes
        // gives 8 + 8 + 12 = 28.
        putU32(out, start, uint32_t(out.size() - start));
    }
    header.declaredSize = uint32_t(out.size());
    std::memcpy(out.data(), &header, sizeof(header));
    return out;
}

uint32_t appendFunctionGraph(Bytes& blobs, const FunctionGraphWriter& graph) {
    // Graphs start at an even offset: after 5 blob bytes one zero is added, and the reference
    // becomes 16 + 6 = 22.
    if (blobs.size() % 2 != 0) blobs.push_back(0);
    const uint32_t reference = kBlobOffset + uint32_t(blobs.size());
    // The reference must be fixed before the bytes are made, because the padding inside the graph
    // depends on it.
    const Bytes stored = graph.bytes(reference);
    blobs.insert(blobs.end(), stored.begin(), stored.end());
    return reference;
}

Bytes words(std::initializer_list<uint32_t> values) {
    Bytes bytes;
    for (uint32_t value : values) appendU32(bytes, value);
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

uint32_t f32Bits(float value) {
    uint32_t bits;
    // Copies the bit pattern without converting the value, so 1.0f gives 0x3F800000.
    std::memcpy(&bits, &value, 4);
    return bits;
}

Bytes writeAssembly(const AssemblySpec& described) {
    Bytes data;
    if (!described.blobs.empty()) {
        data.resize(kBlobOffset, 0);
        data.insert(data.end(), described.blobs.begin(), described.blobs.end());
        // Rounds up to a multiple of four so that the node words start aligned: 16 + 5 blob bytes
        // grow from 21 to 24.
        data.resize((data.size() + 3) & ~size_t(3), 0);
    }
    RawChunk chunk;
    // The data block must be entry 0, but its bytes are still growing, so an empty entry holds the
    // place until all graphs are done.
    chunk.entries.push_back({linker::AssemblyEntryType_DataBlock, 0, {}});
    for (const GraphSpec& graph : described.graphs) {
        // Several states always get their two extra words, even if the description leaves the flag
        // off.
        const bool stateWords = graph.stateWords || graph.states.size() > 1;
        Bytes definition;
        appendU16(definition, uint16_t(graph.outputs.size()));
        appendU16(definition, uint16_t(graph.inputs.size()));
        for (const OutputSpec& output : graph.outputs) appendU32(definition, output.uid);
        for (const InputSpec& input : graph.inputs) {
            appendU32(definition, input.typeWord);
            appendU32(definition, input.uid);
        }
        for (const StateSpec& state : graph.states) {
            std::vector<uint32_t> nodeOffsets;
            for (const NodeSpec& node : state.nodes) {
                // The offset is taken before the node is appended. Starting from empty data, nodes
                // with 0 and 8 parameter bytes lie at 0 and 4, and the node list follows at 16.
                nodeOffsets.push_back(uint32_t(data.size()));
                appendU32(data, node.word);
                data.insert(data.end(), node.parameters.begin(), node.parameters.end());
            }
            const uint32_t nodeList = uint32_t(data.size());
            for (uint32_t offset : nodeOffsets) appendU32(data, offset);
            const uint32_t outputTable = uint32_t(data.size());
            // The output table and defaults are repeated for each state, so every state record has
            // its own offsets to them.
            for (const OutputSpec& output : graph.outputs) {
                appendU32(data, output.word);
                appendU32(data, output.node);
            }
            const uint32_t defaults = uint32_t(data.size());
            for (const InputSpec& input : graph.inputs)
                for (uint32_t word : input.defaults) appendU32(data, word);
            if (stateWords) {
                appendU32(definition, state.wordA);
                appendU32(definition, state.wordB);
            }
            appendU32(definition, uint32_t(state.nodes.size()));
            appendU32(definition, nodeList);
            appendU32(definition, outputTable);
            appendU32(definition, defaults);
        }
        // The attribute carries the state count only when state words were written; 0 goes with
        // the shorter four-word record.
        const uint32_t attributes = stateWords ? DefinitionAttributes::stateField.make(uint32_t(graph.states.size())) : 0;
        chunk.entries.push_back({linker::AssemblyEntryType_Definition, attributes, std::move(definition)});
    }
    // Moved in only now, after the last graph has appended its nodes and tables.
    chunk.entries[0].bytes = std::move(data);
    RawAssembly raw;
    raw.formatVersion = described.formatVersion;
    raw.assemblyWord = described.assemblyWord;
    raw.chunks.push_back(std::move(chunk));
    return writeRawAssembly(raw);
}

Bytes simpleAssembly(const std::vector<uint32_t>& outputUids, const std::vector<uint32_t>& inputUids) {
    // The graph keeps its default single state and node, and every output refers to that node,
    // index 0.
    GraphSpec graph;
    for (uint32_t uid : outputUids) graph.outputs.push_back({uid, imageOutput(0x23)});
    for (uint32_t uid : inputUids) graph.inputs.push_back({uid, 0, {0}});
    return writeAssembly({9, 0, {graph}});
}

} // namespace korvalith::testing
