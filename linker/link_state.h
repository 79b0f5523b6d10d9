// The state of one link: every pushed link unit translated into node
// entries with their records, the link-wide input and output maps, the
// scratch buffers and blocks the records live in, and what the layout needs
// to number, slot and write them. Created by the link driver, filled by the
// unit translations and the edits in the driver's order, consumed once by
// the layout, destroyed at the end of the link.
#pragma once

#include "korvalith/linker_api.h"
#include "linker/aligned_block.h"
#include "linker/assembly/assembly_format.h"
#include "linker/dyncl/function_link_state.h"
#include "linker/inline_vector.h"
#include "linker/kept_allocator.h"
#include "linker/layout/binary_writer.h"
#include "linker/layout/block_registry.h"
#include "linker/layout/constant_pool.h"
#include "linker/linker_state.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace korvalith::linker {

enum NodeFlag : uint32_t {
    NodeFlag_Kept = 0x01, // written to the binary
    NodeFlag_PlacesInputs = 0x04, // places other nodes' images (pattern nodes)
    NodeFlag_PlacementSource = 0x08, // read by a kept node with NodeFlag_PlacesInputs
    NodeFlag_KeepResult = 0x10, // the result is kept after its first consumer ran
    NodeFlag_HasConsumer = 0x20, // some kept node reads it
    NodeFlag_ComputedParams = 0x40, // parameters computed by generated code, no node inputs of its own
};

enum InputFlag : uint32_t {
    InputFlag_Removed = 0x1, // no record is written (constant, connected or fused away)
    InputFlag_Fused = 0x2, // shares the slot of its target UID
};

enum OutputFlag : uint32_t {
    OutputFlag_Selected = 0x1,
    OutputFlag_DynamicSize = 0x2,
};

inline constexpr uint32_t kNoSlot = 0xFFFFFFFF;
inline constexpr uint32_t kDroppedNode = 0xFFFFFFFF;
inline constexpr uint32_t kCodeInBlock = 0xFFFFFFFF;

// How a record names generated code: an offset in the NativeCodeBlock, or
// (value kCodeInBlock) the block that holds a shader record or bytecode.
struct CodeReference {
    BinaryBlock* block = nullptr;
    uint32_t value = kCodeInBlock;
};

// One cache line: the layout walks a large graph's entries several times,
// so what they hold is what the walks need, and a node's final index is
// kept by the layout (LinkState::finalNumbers) instead.
struct NodeEntry {
    uint32_t nodeWord = 0; // the assembly's NodeWord, its size clamped to the node size limit
    uint32_t flags = 0; // NodeFlag
    BinaryBlock* record = nullptr;
    // Link-wide node indices, before renumbering; few nodes read more than
    // four.
    InlineVector<uint32_t, 4> inputs;
    // In LinkState::sizeFunctions; null for a node without.
    CodeReference* sizeFunction = nullptr;
    int32_t localIndex = -1; // within its unit's state; -1 for synthesized nodes
    int32_t unitRecord = -1;

    uint32_t kind() const { return NodeWord::kind.get(nodeWord); }
    // 0x10 when each input of this node must be kept after it ran; for the
    // kinds that also keep their own result it sets NodeFlag_KeepResult.
    uint32_t consumerKeepFlag();
};
static_assert(sizeof(NodeEntry) == 64);

// The node list's allocator: kept memory, and no destruction of entries
// by the list. An entry owns memory only when its input list outgrew the
// room inside it; the layout's last walk over the entries notes whether
// any did, and ~LinkState destroys the entries only then, so a large
// graph's entries are not read once more just to be found owning nothing.
template <typename T>
class NodeListAllocator : public KeptAllocator<T> {
public:
    NodeListAllocator() = default;
    template <typename U>
    NodeListAllocator(const NodeListAllocator<U>&) noexcept {}

    template <typename U>
    void destroy(U*) noexcept {}
};

using NodeList = std::vector<NodeEntry, NodeListAllocator<NodeEntry>>;

struct InputEntry {
    uint32_t uid = 0;
    uint32_t valueType = 0; // KorvalithIOType
    uint32_t targetUid = 0; // itself, or the UID a fused input shares the slot of
    std::array<uint32_t, 4> defaults{};
    uint32_t slot = kNoSlot;
    std::vector<uint32_t> users; // node indices that read the input, in order of use
    uint32_t flags = 0; // InputFlag
    uint32_t inputIndex = 0; // within its unit's definition
    int32_t unitRecord = -1;
};

struct OutputEntry {
    uint32_t uid = 0;
    uint32_t valueType = 0;
    uint32_t format = 0; // format word; 0xFFFFFFFF for outputs that are not images
    uint32_t nodeIndex = 0;
    uint32_t flags = 0; // OutputFlag
};

// The identity of a translated link unit whose push carried a user value,
// for the link summary.
struct UnitRecord {
    uint32_t assemblyWord;
    uint32_t definitionIndex;
    uint32_t stateIndex;
    uint32_t userValue;
    uint32_t nodeCount;
    uint32_t inputCount;
};
static_assert(sizeof(UnitRecord) == 24);

// A DrawingRecord converted from an assembly's command list, shared by
// every node that names that list.
struct DrawingBlock {
    BinaryBlock* block = nullptr;
    uint64_t points = 0; // of its point lists; the metrics count them per naming node
};

// Which command list: the assembly data (first byte and size) and the
// list's offset in it.
using DrawingKey = std::tuple<const uint8_t*, uint64_t, uint32_t>;


// One entry per class-relative slot of a function's slot usage table (8
// bytes): useFlags 0 marks an unused slot; position is where the slot's
// word goes in the table, in the order the slots were first used.
struct SlotUsage {
    uint16_t useFlags;
    uint16_t payload;
    uint32_t position;
};
static_assert(sizeof(SlotUsage) == 8);

// Writes a table of value-slot words for generated shader code: one word
// per used slot at its position, reading payload << 16 | absolute slot once
// the layout resolved the fix-ups of `kind` (FixupKind_Class1Slot or
// FixupKind_Class2Slot) it leaves on each. Nothing for an unused table.
void writeFixupTable(BinaryWriter& writer, std::span<const SlotUsage> table, uint32_t kind);

class LinkState {
public:
    LinkState(TargetDesc& target, const std::map<uint32_t, ConstantInput>& constantInputs);
    ~LinkState();
    LinkState(const LinkState&) = delete;
    LinkState& operator=(const LinkState&) = delete;

    // Translates state `stateIndex` of the unit: its outputs, inputs and
    // nodes. Throws LinkError when a node cannot be translated.
    void translateUnit(const LinkUnit& unit, uint32_t stateIndex, KorvalithLinkerMetrics& metrics);
    void selectOutputs(SelectionMode mode, const std::set<uint32_t>& selection);
    // Synthesizes the nodes of a created output and adds its output entry.
    void addCreatedOutput(uint32_t uid, const KorvalithLinkerOutputDesc& desc);
    // Rewires the first user of the input to read the output's node through
    // an adapter record. The edit checked that both UIDs exist.
    void connect(uint32_t inputUid, uint32_t outputUid);
    void fuse(uint32_t keptUid, uint32_t removedUid);
    // Writes the engine binary into `binary`. Runs once per state.
    void layout(AlignedBlock& binary);
    // After the layout: the link summary of the identified units into
    // `out`; false (and nothing written) when the link has none.
    bool writeSummary(std::string& out);

    // Appends a piece to the piece list; every bitmap node writes its own.
    // Throws LinkError when the piece area would outgrow the binary.
    uint32_t appendPiece(BinaryBlock& piece);

    void writeCodeReference(BinaryWriter& writer, const CodeReference& code);

    TargetDesc& target;
    const std::map<uint32_t, ConstantInput>& constantInputs;
    std::map<uint32_t, OutputEntry> outputs;
    std::map<uint32_t, InputEntry> inputs;
    // Its memory is kept between links: a large graph's entries take
    // megabytes.
    NodeList nodes;
    // Set by the layout when no entry's input list outgrew the entry.
    bool entriesOwnNoMemory = false;
    // The size functions of the nodes that have one; they never move.
    std::deque<CodeReference> sizeFunctions;
    // After the layout: the final index of each node (kDroppedNode for a
    // node not written); empty when every node kept its index.
    std::vector<uint32_t> finalNumbers;
    BinaryBuffer recordBuffer; // node records and their sub-blocks
    BinaryBuffer nativeCodeBuffer;
    // Pattern-tree entries and their parameter blocks, apart from the
    // records so that a record may grow while its tree is translated.
    BinaryBuffer patternBuffer;
    std::vector<BinaryBlock*> pieces; // in piece-index order
    uint64_t pieceBytes = 0; // of the pieces appended, with their alignment padding
    std::map<uint32_t, BinaryBlock*> fontBlocks; // by font key, one per link
    // Drawings converted once per link and list while equal records are
    // written once (deduplication bit 0), else once per naming node.
    std::map<DrawingKey, DrawingBlock> drawingBlocks;
    std::deque<DrawingBlock> ownDrawingBlocks;
    BlockPool pool;
    // The blocks of the piece area, placed after everything the pool
    // places; apart so that the pool's room holds none of them.
    BlockPool piecePool;
    bool prune = false;
    // High-water marks of the value slot classes: 0 the 16 header slots, 1
    // the link's local variables, 2 and 3 further areas of generated code.
    std::array<uint16_t, 4> classMarks{16, 0, 0, 0};
    std::vector<UnitRecord> unitRecords;
    // Equal blocks and nodes of the link. With registersWhileTranslating each
    // node is registered right after its translation (the link has no edit
    // that rewrites a translated node), else all at the layout.
    BlockRegistry registry;
    bool registersWhileTranslating = false;
    ConstantPool constantPool;
    dyncl::FunctionLinkState functions;
    BinaryBlock* nativeCode;
    BinaryWriter nativeCodeWriter;
    // Blocks refer to assembly data as outside bytes until the layout has
    // copied them, so the data outlives the units that are released after
    // their translation.
    std::vector<std::shared_ptr<const UnpackedData>> assemblyData;

private:
    void writeConnectionAdapter(NodeEntry& user, uint32_t producer);
};

} // namespace korvalith::linker
