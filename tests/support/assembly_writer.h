// Writes .kvxasm assemblies for tests from a readable description: graphs
// with their outputs, inputs and nodes, or raw chunks and entries for
// malformed files.
#pragma once

#include "linker/assembly/assembly_format.h"
#include "tests/support/function_graph_writer.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace korvalith::testing {

using Bytes = std::vector<uint8_t>;

// --- Raw container -------------------------------------------------------

struct RawEntry {
    uint32_t type;           // bits 0-7 of the type word
    uint32_t attributes = 0; // bits 8-31 of the type word, already shifted
    Bytes bytes;
};

struct RawChunk {
    std::vector<RawEntry> entries;
    uint32_t storage = 0; // 0: plain
    bool last = false;    // the writer also flags the final chunk
};

struct RawAssembly {
    char magic[4] = {'K', 'V', 'A', 'M'};
    uint16_t formatVersion = 9;
    uint32_t assemblyWord = 0;
    uint32_t headerFlags = 0;
    std::vector<uint32_t> optionalWords; // written after the fixed header
    std::vector<RawChunk> chunks;
};

Bytes writeRawAssembly(const RawAssembly& assembly);

// --- Graphs --------------------------------------------------------------

struct NodeSpec {
    uint32_t word;      // a NodeWord
    Bytes parameters;   // follows the word
};

struct OutputSpec {
    uint32_t uid;
    uint32_t word;      // an OutputWord
    uint32_t node = 0;  // index in each state's node list
};

struct InputSpec {
    uint32_t uid;
    uint32_t typeWord;
    std::vector<uint32_t> defaults; // as many words as the type takes
};

struct StateSpec {
    uint32_t wordA = 0;
    uint32_t wordB = 0xFFFFFFFF;
    std::vector<NodeSpec> nodes;
};

struct GraphSpec {
    std::vector<OutputSpec> outputs;
    std::vector<InputSpec> inputs;
    // One colour uniform-colour node of 2 x 1 pixels: translatable without parameters.
    std::vector<StateSpec> states{StateSpec{0, 0xFFFFFFFF, {NodeSpec{linker::makeNodeWord(13, 1, 0), {}}}}};
    bool stateWords = false; // written when true or when there are several states
};

struct AssemblySpec {
    uint16_t formatVersion = 9;
    uint32_t assemblyWord = 0;
    std::vector<GraphSpec> graphs;
    // Bytes that data references of node parameters point at, placed at
    // kBlobOffset of the unpacked data (offset 0 means "none" to the link).
    Bytes blobs{};
};

inline constexpr uint32_t kBlobOffset = 16;

// Appends a function graph to the blobs (where it lies decides its
// payloads' padding) and returns the data reference that names it.
uint32_t appendFunctionGraph(Bytes& blobs, const FunctionGraphWriter& graph);

// One data block at destination 0 holds the blobs, every state's nodes,
// node list, output table and defaults; one definition entry per graph
// follows it in the same chunk.
Bytes writeAssembly(const AssemblySpec& described);

// An assembly node word: FilterKind, log2 width and height, bit depth and
// the kind's own high bits (from bit 24).
constexpr uint32_t assemblyNodeWord(uint32_t kind, uint32_t log2Width, uint32_t log2Height, uint32_t bitDepth,
                                    uint32_t high = 0) {
    return linker::makeNodeWord(kind, log2Width, log2Height) | linker::NodeWord::bitDepth.make(bitDepth) | high << 24;
}

// Output words.
inline uint32_t imageOutput(uint32_t format, uint32_t mipCount = 0) {
    return linker::OutputWord::pixelFormat.make(format) | linker::OutputWord::mipCount.make(mipCount);
}
inline uint32_t typedOutput(uint32_t type) {
    return linker::OutputWord::typed.make(1) | linker::OutputWord::type.make(type);
}

// A one-graph assembly with the given output and input UIDs (float inputs,
// image outputs).
Bytes simpleAssembly(const std::vector<uint32_t>& outputUids, const std::vector<uint32_t>& inputUids);

// Node parameters as little-endian words; f32Bits gives a float's word.
Bytes words(std::initializer_list<uint32_t> values);
uint32_t f32Bits(float value);
Bytes concat(std::initializer_list<Bytes> parts);

void appendU16(Bytes& bytes, uint16_t value);
void appendU32(Bytes& bytes, uint32_t value);
void putU32(Bytes& bytes, size_t offset, uint32_t value);

} // namespace korvalith::testing
