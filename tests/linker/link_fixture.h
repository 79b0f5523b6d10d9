// Linking a session's pushes and reading the binary back, with the checks
// every produced binary must pass; and small builders of node definitions.
#pragma once

#include "tests/linker/engine_cross_check.h"
#include "tests/linker/linker_session.h"
#include "tests/support/linked_binary_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>

namespace korvalith::testing {

struct LinkOutcome {
    KorvalithLinkerErrorCode status = 0;
    bool produced = false;
    LinkedBinary binary;
};

enum class BinaryChecks { All, StructureOnly };

// Links the pushes. A binary must come back 64-byte aligned, break no rule
// of the structural reader and, when the cross-check is compiled in, be read
// by the engine. StructureOnly reads it without those checks.
inline LinkOutcome linkAndRead(LinkerSession& session, BinaryChecks checks = BinaryChecks::All) {
    const void* data = nullptr;
    uint64_t size = 0;
    LinkOutcome outcome;
    outcome.status = korvalithLinkerHandleLink(session.handle, &data, &size);
    if (data == nullptr) return outcome;
    outcome.produced = true;
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), size_t(size));
    outcome.binary = readLinkedBinary(bytes);
    if (checks == BinaryChecks::All) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 64, 0u);
        EXPECT_THAT(outcome.binary.problems, ::testing::IsEmpty());
        expectEngineReads(bytes);
    }
    return outcome;
}

// A node word: kind, log2 sizes and any further bits.
constexpr uint32_t nodeWord(uint32_t kind, uint32_t log2Width, uint32_t log2Height, uint32_t bits = 0) {
    return linker::makeNodeWord(kind, log2Width, log2Height) | bits;
}

// Node-word bits; hdrField places a kind's own field by its first bit, as
// the cases of the record tables give them.
inline constexpr uint32_t kSizeComputed = linker::NodeWord::sizeComputed.make(1);
inline constexpr uint32_t kWithRegion = linker::NodeWord::withRegion.make(1);
constexpr uint32_t hdrField(uint32_t bit, uint32_t value) { return value << bit; }

// A uniform-colour node of its own size: a source other nodes can read
// that no other source equals.
inline NodeSpec source(bool colour, uint32_t log2Width, uint32_t log2Height = 0) {
    return {nodeWord(colour ? 13 : 12, log2Width, log2Height), {}};
}

// One graph of the given nodes with image outputs on the listed nodes
// (UIDs 1, 2, ...), in a version-9 assembly unless told otherwise.
inline Bytes graphAssembly(const std::vector<NodeSpec>& nodes, const std::vector<uint32_t>& outputNodes,
                           const std::vector<InputSpec>& inputs = {}, Bytes blobs = {}, uint16_t version = 9) {
    GraphSpec graph;
    graph.states = {StateSpec{0, 0xFFFFFFFF, nodes}};
    for (size_t i = 0; i < outputNodes.size(); ++i)
        graph.outputs.push_back({uint32_t(i + 1), imageOutput(0x23), outputNodes[i]});
    graph.inputs = inputs;
    AssemblySpec described{version, 0, {graph}};
    described.blobs = std::move(blobs);
    return writeAssembly(described);
}

} // namespace korvalith::testing
