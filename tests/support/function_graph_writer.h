// Writes function graphs in their stored form for tests: nodes are added
// one after another (each returns its index) and the bytes are made for a
// given placement in the unpacked data, since 4-byte boundaries inside
// payloads count from the start of the data.
#pragma once

#include "linker/dyncl/function_graph.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace korvalith::testing {

using korvalith::linker::dyncl::FunctionNodeType;
using korvalith::linker::dyncl::FunctionValueType;

inline constexpr uint32_t kNone = 0xFFFFFFFF;

class FunctionGraphWriter {
public:
    // Constants: words in the node's value type; floats and integers by value.
    uint32_t constant(uint32_t valueType, std::initializer_list<uint32_t> words);
    uint32_t constant(uint32_t valueType, const std::vector<uint32_t>& words);
    uint32_t constant(float value);
    uint32_t constantInteger(int32_t value, uint32_t valueType = linker::dyncl::FunctionValueType_Integer1);
    uint32_t constantBoolean(bool value);
    uint32_t parameter(uint32_t identifier, uint32_t valueType = linker::dyncl::FunctionValueType_Float1);
    uint32_t input(uint32_t uid, uint32_t valueType = linker::dyncl::FunctionValueType_Float1);
    // Types 3-5 (get) and 6-8 (set).
    uint32_t getVariable(uint32_t type, uint32_t identifier, uint32_t valueType);
    uint32_t setVariable(uint32_t type, uint32_t identifier, uint32_t value, uint32_t valueType);
    uint32_t swizzle(uint32_t value, uint32_t selectors, uint32_t valueType);
    uint32_t loop(uint32_t init, uint32_t condition, uint32_t body, uint32_t passes, uint32_t valueType);
    uint32_t sample(uint32_t type, uint32_t position, uint32_t imageIndex, uint32_t flags, uint32_t valueType);
    // Every other type: its inputs (kNone for an unconnected one).
    uint32_t node(uint32_t type, uint32_t valueType, std::initializer_list<uint32_t> inputs);
    uint32_t node(uint32_t type, uint32_t valueType, const std::vector<uint32_t>& inputs);
    // A node record exactly as given: header fields and payload words.
    uint32_t raw(uint32_t type, uint32_t valueType, std::vector<uint16_t> payload);

    uint32_t count() const { return uint32_t(nodes_.size()); }
    // The stored form placed at byte `offset` of the unpacked data.
    std::vector<uint8_t> bytes(uint64_t offset) const;

private:
    enum class Form { Inputs, Identifier, Uid, Words, Loop, Sample, Raw };
    struct Node {
        uint32_t type;
        uint32_t valueType;
        Form form;
        std::vector<uint32_t> values; // inputs, or the form's fields
        std::vector<uint16_t> raw;
    };
    uint32_t add(Node node);

    std::vector<Node> nodes_;
};

} // namespace korvalith::testing
