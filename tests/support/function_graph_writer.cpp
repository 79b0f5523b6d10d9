/*
 * Collects graph nodes in a list and later encodes them as a stream of 16-bit words. The adding
 * methods pick a payload form and pass a node to add(), whose returned index later nodes use as an
 * input. Nothing is encoded until bytes() walks the list in the order of adding, because padding
 * depends on where the graph will be placed; the same writer can therefore produce bytes for
 * several offsets.
 */
#include "tests/support/function_graph_writer.h"

#include "linker/dyncl/function_graph_format.h"

#include <bit>

namespace korvalith::testing {

using namespace korvalith::linker::dyncl;

uint32_t FunctionGraphWriter::add(Node node) {
    nodes_.push_back(std::move(node));
    return uint32_t(nodes_.size() - 1);
}

uint32_t FunctionGraphWriter::constant(uint32_t valueType, std::initializer_list<uint32_t> words) {
    return add({FunctionNodeType_Constant, valueType, Form::Words, words, {}});
}

uint32_t FunctionGraphWriter::constant(uint32_t valueType, const std::vector<uint32_t>& words) {
    return add({FunctionNodeType_Constant, valueType, Form::Words, words, {}});
}

uint32_t FunctionGraphWriter::constant(float value) {
    return constant(FunctionValueType_Float1, {std::bit_cast<uint32_t>(value)});
}

// Negative values keep their two's complement bits: -1 is stored as the two words 0xFFFF 0xFFFF.
uint32_t FunctionGraphWriter::constantInteger(int32_t value, uint32_t valueType) {
    return constant(valueType, {uint32_t(value)});
}

// Takes the Identifier form although it is a constant: a boolean is one 16-bit word without
// padding, where the other constants are aligned 32-bit values.
uint32_t FunctionGraphWriter::constantBoolean(bool value) {
    return add({FunctionNodeType_Constant, FunctionValueType_Boolean, Form::Identifier, {value ? 1u : 0u}, {}});
}

uint32_t FunctionGraphWriter::parameter(uint32_t identifier, uint32_t valueType) {
    return add({FunctionNodeType_GetParameter, valueType, Form::Identifier, {identifier}, {}});
}

uint32_t FunctionGraphWriter::input(uint32_t uid, uint32_t valueType) {
    return add({FunctionNodeType_GetInput, valueType, Form::Uid, {uid}, {}});
}

uint32_t FunctionGraphWriter::getVariable(uint32_t type, uint32_t identifier, uint32_t valueType) {
    return add({type, valueType, Form::Identifier, {identifier}, {}});
}

// The stored order is value, then identifier, the reverse of the arguments; bytes() relies on the
// identifier being values[1].
uint32_t FunctionGraphWriter::setVariable(uint32_t type, uint32_t identifier, uint32_t value, uint32_t valueType) {
    return add({type, valueType, Form::Inputs, {value, identifier}, {}});
}

uint32_t FunctionGraphWriter::swizzle(uint32_t value, uint32_t selectors, uint32_t valueType) {
    return add({FunctionNodeType_Swizzle, valueType, Form::Inputs, {value, selectors}, {}});
}

uint32_t FunctionGraphWriter::loop(uint32_t init, uint32_t condition, uint32_t body, uint32_t passes,
                                   uint32_t valueType) {
    return add({FunctionNodeType_Loop, valueType, Form::Loop, {init, condition, body, passes}, {}});
}

uint32_t FunctionGraphWriter::sample(uint32_t type, uint32_t position, uint32_t imageIndex, uint32_t flags,
                                     uint32_t valueType) {
    return add({type, valueType, Form::Sample, {position, imageIndex, flags}, {}});
}

uint32_t FunctionGraphWriter::node(uint32_t type, uint32_t valueType, std::initializer_list<uint32_t> inputs) {
    return add({type, valueType, Form::Inputs, inputs, {}});
}

uint32_t FunctionGraphWriter::node(uint32_t type, uint32_t valueType, const std::vector<uint32_t>& inputs) {
    return add({type, valueType, Form::Inputs, inputs, {}});
}

// The payload goes out verbatim, so the caller supplies any padding words; only the length in the
// header is worked out from it.
uint32_t FunctionGraphWriter::raw(uint32_t type, uint32_t valueType, std::vector<uint16_t> payload) {
    return add({type, valueType, Form::Raw, {}, std::move(payload)});
}

std::vector<uint8_t> FunctionGraphWriter::bytes(uint64_t offset) const {
    // The stream opens with the node count in 16 bits, so a graph has to stay below 65536 nodes.
    std::vector<uint16_t> words{uint16_t(nodes_.size())};
    auto at = [&] { return offset + 2 * words.size(); };
    auto index = [](uint32_t node) { return node == kNone ? kStoredNoInput : uint16_t(node); };
    // u32 values at the next 4-byte boundary of the data.
    auto aligned = [&](std::vector<uint16_t>& payload, uint64_t payloadAt, const std::vector<uint32_t>& values) {
        // One zero word is enough as long as offset is even. With offset 0 the first payload
        // starts at byte 4 and needs none; after a one-value constant the next payload starts at
        // byte 10, so its value moves to byte 12.
        if (paddingToWord(payloadAt + 2 * payload.size()) != 0) payload.push_back(0);
        for (uint32_t value : values) {
            payload.push_back(uint16_t(value));
            payload.push_back(uint16_t(value >> 16));
        }
    };
    for (const Node& node : nodes_) {
        // at() is where the header will go, since it is not in words yet; the payload follows one
        // word later.
        const uint64_t payloadAt = at() + 2;
        std::vector<uint16_t> payload;
        switch (node.form) {
        case Form::Inputs:
            for (uint32_t value : node.values) payload.push_back(index(value));
            // The identifier or selectors of types 6-8 and 16 is a plain word.
            if (node.type == FunctionNodeType_Swizzle ||
                (node.type >= FunctionNodeType_SetLocalVariable && node.type <= FunctionNodeType_SetGlobalVariable))
                payload[1] = uint16_t(node.values[1]);
            break;
        case Form::Identifier:
            payload.push_back(uint16_t(node.values[0]));
            break;
        case Form::Uid:
        case Form::Words:
            aligned(payload, payloadAt, node.values);
            break;
        case Form::Loop:
            for (uint32_t k = 0; k < 3; ++k) payload.push_back(index(node.values[k]));
            // Three index words come first, so with an even offset the pass count is padded
            // exactly when the payload itself starts on a 4-byte boundary.
            aligned(payload, payloadAt, {node.values[3]});
            break;
        case Form::Sample:
            payload = {index(node.values[0]), uint16_t(node.values[1]), uint16_t(node.values[2])};
            break;
        case Form::Raw:
            payload = node.raw;
            break;
        }
        // Made after the payload because the length includes the padding word.
        words.push_back(FunctionNodeHeader::make(node.type, node.valueType, uint32_t(payload.size())).word);
        words.insert(words.end(), payload.begin(), payload.end());
    }
    std::vector<uint8_t> out;
    // Low byte first on any host: 0x3F80 becomes 80 3F.
    for (uint16_t word : words) {
        out.push_back(uint8_t(word));
        out.push_back(uint8_t(word >> 8));
    }
    return out;
}

} // namespace korvalith::testing
