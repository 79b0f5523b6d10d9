// The kind table of the core, one row per kind byte: the decoder of its
// record and the decoded parameters that name its node inputs. A kind
// without a row produces nothing. The rows come from the one list of kinds
// (node_kind_list.h), which also gives each backend its builders.
#pragma once

#include "engine/core/node_params.h"

#include <cstdint>

namespace korvalith::engine {

// A table of u32 node indices inside decoded parameters (null: none).
struct NodeIndexTable {
    const uint8_t* entries;
    uint64_t count;
};

// The inputs a node's decoded parameters name, by frame input entry, and
// whether the backend may pass its first input's result through; tables
// list the nodes read besides the three entries (a pattern's value tables,
// a program's value outputs), each through its own checked extent.
struct NamedInputs {
    uint64_t nodes[3];
    bool named[3];
    bool forwarding;
    NodeIndexTable tables[2];

    void name(uint32_t entry, uint64_t node) {
        nodes[entry] = node;
        named[entry] = true;
    }
};

using NodeDecoder = bool (*)(NativeStateBlock& state, uint64_t recordOffset, NodeParams& params);
using InputNamer = void (*)(const NodeParams& params, NamedInputs& inputs);

struct NodeKindRow {
    NodeDecoder decode;
    InputNamer nameInputs; // null: the kind takes no node inputs
};

// The row of a kind byte; null for a kind the engine does not know.
const NodeKindRow* nodeKindRow(uint32_t kind);

// What the row of the parameters' kind names; nothing for a kind without
// a row or a namer.
NamedInputs namedInputsOf(const NodeParams& params);

} // namespace korvalith::engine
