/*
 * Builds a compile-time table from the row list, indexed by kind byte, and answers from it which
 * decoder a kind has and which nodes its decoded parameters consume. Decoding comes first: the
 * namers read only fields of NodeParams and write into a NamedInputs that starts empty. Evaluation
 * asks again when it marks, restores and releases inputs, so a namer must give the same answer
 * each time for the same parameters. Node numbers are reported as decoded; the evaluator drops
 * those not below the consuming node.
 */
#include "engine/core/node_kinds.h"

#include "engine/core/node_kind_list.h"

#include <array>

namespace korvalith::engine {

namespace {

using namespace korvalith::binary;

// Entry numbers are fixed by role: the mask is entry 2 or absent, and never moves into another
// place. Without the mask flag maskNode is not read, and the frame's third input keeps the kind
// FrameInput_None.
void nameBlendInputs(const NodeParams& p, NamedInputs& in) {
    in.name(0, p.blend.inputNode0);
    in.name(1, p.blend.inputNode1);
    if (p.blend.blendFlags & BlendNodeFlag_Mask) in.name(2, p.blend.maskNode);
    in.forwarding = (p.blend.blendFlags & BlendNodeFlag_Bit1) != 0;
}

// Only the background can become a frame entry, and so an inline child frame. Nodes listed in the
// two tables are consumed as cached results, whatever their number.
void namePatternInputs(const NodeParams& p, NamedInputs& in) {
    if (p.pattern.patternBits & PatternBit_BackgroundNode) in.name(0, p.pattern.backgroundNode);
    in.forwarding = p.pattern.patternFlag != 0;
    // An inline node whose decoding failed part-way still names its tables:
    // the second is null when it ran past the binary.
    in.tables[0] = NodeIndexTable{p.pattern.tableA, p.pattern.tableACount};
    // The walk over a table tests the pointer before the count, so a null table is skipped even
    // when its count is not zero. Entries are 4-byte node numbers read with memcpy: a count of 3
    // reads offsets 0, 4 and 8.
    in.tables[1] = NodeIndexTable{p.pattern.tableB, p.pattern.tableBCount};
}

// No frame entry is named here. The nodes of the table are marked busy, restored and released
// through the extra-input walk, which never opens a child frame for them.
void nameProgramInputs(const NodeParams& p, NamedInputs& in) {
    in.tables[0] = NodeIndexTable{p.pixelProgram.valueOutputs, p.pixelProgram.valueOutputCount};
}

// backgroundNode counts as a node number only while backgroundFromNode is nonzero; otherwise it
// must not be named, or an unrelated node would be held as an input.
void nameVectorDrawingInputs(const NodeParams& p, NamedInputs& in) {
    if (p.vectorDrawing.backgroundFromNode != 0) in.name(0, p.vectorDrawing.backgroundNode);
    in.forwarding = p.vectorDrawing.vectorFlag != 0;
}

// Inputs 0 and 1: an image and its intensity, slope or lookup image, or two
// images.
template <auto Member> void nameTwoInputs(const NodeParams& p, NamedInputs& in) {
    // Member is a pointer to one parameter block inside NodeParams, fixed at compile time by the
    // row. Both inputs are named unconditionally, so a kind with an optional second input needs a
    // namer of its own, as distance has.
    in.name(0, (p.*Member).inputNode0);
    in.name(1, (p.*Member).inputNode1);
}

// Works for a parameter block that has a field called inputNode0; a row pointing at a block
// without it does not compile.
template <auto Member> void nameSingleInput(const NodeParams& p, NamedInputs& in) {
    in.name(0, (p.*Member).inputNode0);
}

// The background and the forwarding flag come from separate bits of textFlags, so each is tested
// on its own.
void nameTextInputs(const NodeParams& p, NamedInputs& in) {
    if (p.text.textFlags & TextFlag_BackgroundNode) in.name(0, p.text.backgroundNode);
    in.forwarding = (p.text.textFlags & 0x01) != 0;
}

// The second input is optional: with hasSecondInput at 0, inputNode1 is ignored and entry 1 stays
// unnamed.
void nameDistanceInputs(const NodeParams& p, NamedInputs& in) {
    in.name(0, p.distance.inputNode0);
    if (p.distance.hasSecondInput != 0) in.name(1, p.distance.inputNode1);
}

// By kind byte; bytes without a row stay empty.
constexpr std::array<NodeKindRow, FilterKind_Count> kindTable() {
    // Value initialisation leaves decode and nameInputs null in each row, which is how nodeKindRow
    // later recognises a byte without a kind.
    std::array<NodeKindRow, FilterKind_Count> table{};
#define KORVALITH_KIND_ROW(kind, decoder, namer, builder, render) table[kind] = NodeKindRow{decoder, namer};
    KORVALITH_NODE_KINDS(KORVALITH_KIND_ROW)
#undef KORVALITH_KIND_ROW
    return table;
}

// Evaluated by the compiler, so a row whose kind byte is not below FilterKind_Count fails the
// build instead of writing past the array. Being constant, the table can be read from several
// threads without a lock.
constexpr std::array<NodeKindRow, FilterKind_Count> kNodeKinds = kindTable();

} // namespace

const NodeKindRow* nodeKindRow(uint32_t kind) {
    // The range test must stay first, as it guards the array access. Kind 28 passes it, since rows
    // up to 45 fit the table, but has a null decoder and so gives nullptr.
    if (kind >= FilterKind_Count || kNodeKinds[kind].decode == nullptr) return nullptr;
    return &kNodeKinds[kind];
}

// The kind comes from the parameters and not from the binary's record. A node turned into a
// pass-through has had its kind replaced by a transform, so its one transform input is named and
// the tables of its own kind are not walked. A kind without a row, or with a null namer such as 12
// or 32, returns the empty value: no entries, no tables, no forwarding.
NamedInputs namedInputsOf(const NodeParams& params) {
    NamedInputs named{};
    const NodeKindRow* row = nodeKindRow(params.kind);
    if (row != nullptr && row->nameInputs != nullptr) row->nameInputs(params, named);
    return named;
}

} // namespace korvalith::engine
