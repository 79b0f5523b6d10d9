// Pattern nodes (kinds 8 and 9): the node's record, and its tree of pattern
// entries translated into linked PatternTreeHead records (the record types
// of engine_binary.h), each entry reference once per node. Instances name
// images through the node table; the entries the tree uses are renumbered
// into the dense table B that the record lists.
//
// The definition is untrusted: entries are read through bounds-checked
// cursors; a tree deeper than kMaxEntryDepth, an entry that names an entry
// containing it (the binary's blocks form no cycles) or an index past the
// node table stops the link. An entry named twice elsewhere is one block.
#include "korvalith/engine_binary.h"
#include "linker/link_error.h"
#include "linker/translate/node_translator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace korvalith::linker {

using namespace korvalith::binary;

namespace {

// A float truncated to an integer word as the engine's truncation does it:
// NaN, infinities and values outside the 32-bit range give 0x80000000.
uint32_t truncatedIndex(float value) {
    const float whole = std::trunc(value);
    if (!(whole >= -2147483648.0f && whole < 2147483648.0f)) return 0x80000000u;
    return uint32_t(int32_t(whole));
}

constexpr uint32_t kMaxEntryDepth = 1024;
constexpr uint32_t kPatternTableModeLimit = 256; // tables this long deliver indices through slot 14

// Result modes (output selectors) of the tree's functions.
enum PatternSelector : uint32_t {
    PatternSelector_Colour = 2,
    PatternSelector_PositionOffset = 3,
    PatternSelector_BoxOffset = 4,
    PatternSelector_Scale = 5,
    PatternSelector_Rotation = 6,
    PatternSelector_ShapeParameter = 7,
    PatternSelector_ImageIndex = 8,
    PatternSelector_RepeatCount = 9,
    PatternSelector_Choice = 10,
    PatternSelector_Pick = 11,
};

// How node-table indices reach the engine (Part of the record's layout).
enum TableMode : uint32_t {
    TableMode_Unused = 0,
    TableMode_Renumbered = 1, // instances name entries; those named get dense indices in first-named order
    TableMode_Computed = 2, // an index is computed: every entry is kept in order
    TableMode_Large = 3, // 256 entries or more: every entry kept, indices through slot 14
};

// One slot item of an instance's parameter data.
struct SlotItem {
    uint32_t mode = ValueMode_Default;
    float values[4] = {};
    uint32_t function = 0; // data reference of the graph, mode 2
};

struct InstanceParameters {
    SlotItem colour, position, boxOffset, scale, rotation, shapeParameter, imageIndex;
};

bool computed(const InstanceParameters& p) {
    for (const SlotItem* item : {&p.colour, &p.position, &p.boxOffset, &p.scale, &p.rotation, &p.shapeParameter,
                                 &p.imageIndex})
        if (item->mode == ValueMode_Computed) return true;
    return false;
}

// The extent of the scaled, rotated unit square (slots 4-5): (0, 0) when
// either is computed.
std::pair<float, float> patternExtent(const SlotItem& scale, const SlotItem& rotation) {
    if (scale.mode == ValueMode_Computed || rotation.mode == ValueMode_Computed) return {0.0f, 0.0f};
    const bool scaled = scale.mode == ValueMode_Inline, rotated = rotation.mode == ValueMode_Inline;
    const float sx = scaled ? scale.values[0] : 1.0f, sy = scaled ? scale.values[1] : 1.0f;
    const float d = rotated ? rotation.values[0] : 0.0f;
    const float half = std::fmod(d, 0.5f);
    if (half == 0.0f) return {std::fabs(sx), std::fabs(sy)};
    if (std::fabs(half) == 0.25f) return {std::fabs(sy), std::fabs(sx)};
    const float a = 2.0f * 3.1415927f * d;
    const float c = std::cos(a), s = std::sin(a);
    return {std::max(std::fabs(sx * c - sy * s), std::fabs(sx * c + sy * s)),
            std::max(std::fabs(sy * c + sx * s), std::fabs(sy * c - sx * s))};
}


} // namespace

// Translates the tree of one pattern node. Lives for one node.
class PatternTreeTranslator {
public:
    PatternTreeTranslator(NodeTranslator& node, uint32_t tableSize)
        : node_(node), unit_(node.unit_), link_(node.unit_.link), tableSize_(tableSize),
          tableMode_(tableSize < kPatternTableModeLimit ? TableMode_Unused : TableMode_Large) {}

    BinaryBlock* translate(uint32_t reference) { return entry(reference, 0); }

    // The node-table entries the tree's instances use, in dense order, with
    // every table-index fix-up of the tree resolved to its dense index.
    std::vector<uint32_t> renumber(BinaryBlock* root);

private:
    BinaryBlock* entry(uint32_t reference, uint32_t depth);
    void instance(BinaryWriter& out, korvalith::ByteCursor& cursor, uint32_t h, PatternPlacementRecord& head,
                  uint32_t depth);
    void choice(BinaryWriter& out, korvalith::ByteCursor& cursor, uint32_t h, uint32_t depth);
    void pick(BinaryWriter& out, korvalith::ByteCursor& cursor, uint32_t h, PatternTreeHead& head, uint32_t depth);
    void repeat(BinaryWriter& out, korvalith::ByteCursor& cursor, uint32_t h, PatternTreeHead& head, uint32_t depth);
    void children(BinaryWriter& out, uint64_t at, const std::vector<uint32_t>& references, uint32_t depth);

    uint32_t next(korvalith::ByteCursor& cursor) {
        uint32_t value = 0;
        if (!cursor.next(value))
            unit_.refuse(MessageCode_MalformedNode, "its pattern tree reaches outside the assembly data");
        return value;
    }
    void seedDefinition(korvalith::ByteCursor& cursor, uint32_t h);
    SlotItem slotItem(korvalith::ByteCursor& cursor, uint32_t mode, uint32_t components);
    SlotItem colourItem(korvalith::ByteCursor& cursor, uint32_t mode);
    void writeFunction(BinaryWriter& out, uint32_t reference, uint32_t selector, const char* what);
    void writeConstant(BinaryWriter& out, float value, uint32_t selector);
    std::array<uint32_t, PatternParameter_Count> constantSlots(const InstanceParameters& p, uint32_t tableIndex,
                                                               bool indexInSlot14) const;
    BinaryBlock& parameterBlock(const std::array<uint32_t, PatternParameter_Count>& words);
    CodeReference placementFunction(const InstanceParameters& p,
                                    const std::array<uint32_t, PatternParameter_Count>& words);

    NodeTranslator& node_;
    UnitTranslation& unit_;
    LinkState& link_;
    uint32_t tableSize_;
    uint32_t tableMode_;
    std::unordered_map<uint32_t, BinaryBlock*> entries_; // by reference: an entry named twice is one block
    std::unordered_set<BinaryBlock*> open_; // entries on the path being translated
};

void PatternTreeTranslator::seedDefinition(korvalith::ByteCursor& cursor, uint32_t h) {
    auto& functions = link_.functions;
    const uint32_t mode = PatternEntryWord::seedDefinition.get(h);
    if (mode == 1 || mode == 2) functions.setSeed(mode, next(cursor));
    functions.setSeedAbsolute(PatternEntryWord::relativeSeed.get(h) == 0 && functions.seedPending());
}

void PatternTreeTranslator::writeFunction(BinaryWriter& out, uint32_t reference, uint32_t selector, const char* what) {
    link_.writeCodeReference(out, link_.functions.translateFunction(unit_, reference, selector, what));
}

void PatternTreeTranslator::writeConstant(BinaryWriter& out, float value, uint32_t selector) {
    link_.writeCodeReference(out, link_.functions.translateConstant(unit_, value, selector));
}

SlotItem PatternTreeTranslator::slotItem(korvalith::ByteCursor& cursor, uint32_t mode, uint32_t components) {
    SlotItem item;
    item.mode = mode;
    if (mode == ValueMode_Inline)
        for (uint32_t k = 0; k < components; ++k) item.values[k] = std::bit_cast<float>(next(cursor));
    else if (mode == ValueMode_Computed) item.function = next(cursor);
    else item.mode = ValueMode_Default; // 3 is the default for anything but a colour
    return item;
}

// Colour kinds: four channels (mode 3: four bytes / 255); grey kinds: one
// value, the intensity in slot 3.
SlotItem PatternTreeTranslator::colourItem(korvalith::ByteCursor& cursor, uint32_t mode) {
    if (!node_.colourKind()) {
        SlotItem grey = slotItem(cursor, mode, 1);
        if (grey.mode == ValueMode_Inline) {
            grey.values[3] = grey.values[0];
            grey.values[0] = grey.values[1] = grey.values[2] = 1.0f;
        }
        return grey;
    }
    if (mode != ValueMode_Bytes) return slotItem(cursor, mode, 4);
    const uint32_t word = next(cursor);
    SlotItem item;
    item.mode = ValueMode_Inline;
    for (uint32_t k = 0; k < 4; ++k) item.values[k] = float((word >> (8 * k)) & 0xFF) / 255.0f;
    return item;
}

// The 16 words of the instance's constants and defaults; computed slots
// hold their defaults.
std::array<uint32_t, PatternParameter_Count> PatternTreeTranslator::constantSlots(const InstanceParameters& p,
                                                                                  uint32_t tableIndex,
                                                                                  bool indexInSlot14) const {
    float slots[PatternParameter_Count] = {1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0};
    const auto put = [&](const SlotItem& item, uint32_t first, uint32_t count) {
        if (item.mode == ValueMode_Inline) std::copy_n(item.values, count, slots + first);
    };
    put(p.colour, PatternParameter_Colour, 4);
    const auto [ex, ey] = patternExtent(p.scale, p.rotation);
    slots[PatternParameter_Extent] = ex;
    slots[PatternParameter_Extent + 1] = ey;
    put(p.boxOffset, PatternParameter_BoxOffset, 2);
    put(p.scale, PatternParameter_Scale, 2);
    put(p.rotation, PatternParameter_Rotation, 1);
    put(p.shapeParameter, PatternParameter_ShapeParameter, 1);
    put(p.position, PatternParameter_PositionOffset, 2);
    std::array<uint32_t, PatternParameter_Count> words;
    std::memcpy(words.data(), slots, sizeof slots);
    // The image index is an integer word, rounded as a computed one would be.
    uint32_t index = 0;
    if (p.imageIndex.mode == ValueMode_Inline) index = truncatedIndex(p.imageIndex.values[0] + 0.5f);
    else if (indexInSlot14) index = tableIndex;
    words[PatternParameter_ImageIndex] = index;
    words[15] = 0;
    return words;
}

BinaryBlock& PatternTreeTranslator::parameterBlock(const std::array<uint32_t, PatternParameter_Count>& words) {
    BinaryBlock& block = link_.pool.newBlock(16);
    BinaryWriter out(block, link_.patternBuffer);
    out.reserveExact(kPatternQuadBytes);
    out.bytes({reinterpret_cast<const uint8_t*>(words.data()), kPatternQuadBytes});
    out.finish();
    return block;
}

// The placement function: every slot group stored in slot order, computed
// ones by their graphs (a grey colour is one value, in slot 3), the others
// as constants.
CodeReference PatternTreeTranslator::placementFunction(const InstanceParameters& p,
                                                       const std::array<uint32_t, PatternParameter_Count>& words) {
    using korvalith::linker::dyncl::SlotStore;
    std::vector<SlotStore> stores;
    const auto group = [&](const SlotItem& item, uint32_t slot, uint32_t lanes, uint32_t selector) {
        SlotStore store;
        store.slot = slot;
        store.lanes = lanes;
        std::copy_n(words.begin() + slot, lanes, store.words.begin());
        if (item.mode == ValueMode_Computed) {
            store.graph = item.function;
            store.resultMode = selector;
        }
        stores.push_back(store);
    };
    const bool grey = !node_.colourKind() && p.colour.mode == ValueMode_Computed;
    if (grey) {
        group({}, PatternParameter_Colour, 3, PatternSelector_Colour);
        group(p.colour, PatternParameter_Colour + 3, 1, PatternSelector_Colour);
    } else {
        group(p.colour, PatternParameter_Colour, 4, PatternSelector_Colour);
    }
    group({}, PatternParameter_Extent, 2, 0);
    group(p.boxOffset, PatternParameter_BoxOffset, 2, PatternSelector_BoxOffset);
    group(p.scale, PatternParameter_Scale, 2, PatternSelector_Scale);
    group(p.rotation, PatternParameter_Rotation, 1, PatternSelector_Rotation);
    group(p.shapeParameter, PatternParameter_ShapeParameter, 1, PatternSelector_ShapeParameter);
    group(p.position, PatternParameter_PositionOffset, 2, PatternSelector_PositionOffset);
    group(p.imageIndex, PatternParameter_ImageIndex, 1, PatternSelector_ImageIndex);
    group({}, 15, 1, 0);
    return link_.functions.translateSlotFunction(unit_, stores, "the parameters of its pattern placements");
}

void PatternTreeTranslator::children(BinaryWriter& out, uint64_t at, const std::vector<uint32_t>& references,
                                     uint32_t depth) {
    std::vector<BinaryBlock*> blocks;
    for (uint32_t reference : references) blocks.push_back(entry(reference, depth + 1));
    out.seek(at);
    for (BinaryBlock* child : blocks) {
        if (child != nullptr) out.blockOffset(*child);
        else out.u32(0);
    }
}

void PatternTreeTranslator::instance(BinaryWriter& out, korvalith::ByteCursor& cursor, uint32_t h,
                                     PatternPlacementRecord& head, uint32_t depth) {
    using W = PatternInstanceWord;
    using M = PatternInstanceExtraWord;
    const uint32_t indexMode = W::indexMode.get(h), tableIndex = W::tableIndex.get(h), childCode = W::childCode.get(h);
    const uint32_t m = W::extraWord.get(h) ? next(cursor) : 0;
    const bool hasParameters = W::seedDefinition.get(h) != 0 || W::valueModes.get(h) != 0 || M::imageIndexMode.get(m) != 0;
    InstanceParameters p;
    if (hasParameters) {
        korvalith::ByteCursor data(unit_.data(), next(cursor));
        seedDefinition(data, h);
        p.colour = colourItem(data, W::colourMode.get(h));
        p.position = slotItem(data, W::positionMode.get(h), 2);
        p.boxOffset = slotItem(data, W::boxOffsetMode.get(h), 2);
        p.scale = slotItem(data, W::scaleMode.get(h), 2);
        p.rotation = slotItem(data, W::rotationMode.get(h), 1);
        p.shapeParameter = slotItem(data, W::shapeParameterMode.get(h), 1);
        p.imageIndex = slotItem(data, M::imageIndexMode.get(m), 1);
    }
    // The entry's seed, or the node's while no function has taken it.
    const bool seeded = link_.functions.seedPending();
    PatternPlacementRecord::transformed.set(head, W::transformModes.get(h) != 0 ? 1 : 0);
    uint32_t emission = 0;
    bool indexInSlot14 = false;
    if (indexMode == 1) {
        emission = PatternEmission_Shape;
        head.head.count = uint8_t(tableIndex < kPatternShapeCount ? tableIndex : 0);
    } else if (indexMode == 2) {
        emission = PatternEmission_Image;
        indexInSlot14 = M::imageIndexMode.get(m) != 0 || tableMode_ == TableMode_Large;
        if (indexInSlot14) {
            if (tableMode_ != TableMode_Large) tableMode_ = TableMode_Computed;
        } else {
            if (tableMode_ == TableMode_Unused) tableMode_ = TableMode_Renumbered;
            out.block().addFixup(offsetof(PatternTreeHead, count), FixupKind_TableIndex, tableIndex);
        }
    }
    PatternPlacementRecord::emission.set(head, emission);
    PatternPlacementRecord::indexFromParameters.set(head, indexInSlot14 ? 1 : 0);
    PatternPlacementRecord::singleChild.set(head, W::fourChildren.get(h) == 0 ? 1 : 0);
    uint32_t group = W::group.get(h);
    if (indexMode == 2) group |= M::premultiplied.get(m) << 1 | M::sampling.get(m) << 2;
    PatternPlacementRecord::group.set(head, group);

    out.seek(offsetof(PatternPlacementRecord, parameters));
    const auto words = constantSlots(p, tableIndex, indexInSlot14);
    if (computed(p) || seeded) {
        PatternPlacementRecord::parameterSource.set(head, kPatternQuadSource_Computed);
        link_.writeCodeReference(out, placementFunction(p, words));
    } else if (hasParameters || indexInSlot14) {
        PatternPlacementRecord::parameterSource.set(head, kPatternQuadSource_Constant);
        out.blockOffset(parameterBlock(words));
    } else {
        out.u32(0);
    }
    std::vector<uint32_t> references;
    const uint32_t count = childCode == 1 ? 4 : childCode == 2 ? 1 : 0;
    for (uint32_t i = 0; i < count; ++i) references.push_back(next(cursor));
    references.resize(4, 0);
    children(out, offsetof(PatternPlacementRecord, children), references, depth);
}

void PatternTreeTranslator::choice(BinaryWriter& out, korvalith::ByteCursor& cursor, uint32_t h, uint32_t depth) {
    seedDefinition(cursor, h);
    const std::vector<uint32_t> references = {next(cursor), next(cursor)};
    out.seek(offsetof(PatternChoiceRecord, function));
    const uint32_t mode = PatternChoiceWord::value.get(h);
    if (mode >= 2) writeFunction(out, next(cursor), PatternSelector_Choice, "a choice of its pattern tree");
    else writeConstant(out, float(mode), PatternSelector_Choice);
    children(out, offsetof(PatternChoiceRecord, childIfZero), references, depth);
}

void PatternTreeTranslator::pick(BinaryWriter& out, korvalith::ByteCursor& cursor, uint32_t h, PatternTreeHead& head,
                                 uint32_t depth) {
    using W = PatternPickWord;
    const uint32_t count = std::min<uint32_t>(W::childCount.get(h), 255);
    head.count = uint8_t(count);
    seedDefinition(cursor, h);
    out.seek(offsetof(PatternPickRecord, function));
    if (W::computed.get(h)) writeFunction(out, next(cursor), PatternSelector_Pick, "a pick of its pattern tree");
    else writeConstant(out, W::valueMode.get(h) == 1 ? std::bit_cast<float>(next(cursor)) : 0.0f, PatternSelector_Pick);
    std::vector<uint32_t> references(count);
    for (uint32_t& reference : references) reference = next(cursor);
    // Children beyond 255 are read over and dropped.
    for (uint32_t i = count; i < W::childCount.get(h); ++i) next(cursor);
    children(out, sizeof(PatternPickRecord), references, depth);
}

void PatternTreeTranslator::repeat(BinaryWriter& out, korvalith::ByteCursor& cursor, uint32_t h,
                                   PatternTreeHead& head, uint32_t depth) {
    using W = PatternRepeatWord;
    const uint32_t value = W::count.get(h);
    out.seek(offsetof(PatternRepeatRecord, countFunction));
    if (W::computed.get(h)) {
        writeFunction(out, next(cursor), PatternSelector_RepeatCount, "a repeat count of its pattern tree");
        PatternRepeatRecord::countComputed.set(head, 1);
    } else if (link_.functions.seedPending() || W::countHigh.get(h) != 0) {
        writeConstant(out, float(value), PatternSelector_RepeatCount);
        PatternRepeatRecord::countComputed.set(head, 1);
    } else {
        head.count = uint8_t(value);
        out.u32(0);
    }
    const uint32_t repeated = next(cursor);
    const uint32_t leading = W::leadingChild.get(h) ? next(cursor) : 0;
    children(out, offsetof(PatternRepeatRecord, leadingChild), {leading, repeated}, depth);
}

BinaryBlock* PatternTreeTranslator::entry(uint32_t reference, uint32_t depth) {
    if (reference == 0) return nullptr;
    if (const auto known = entries_.find(reference); known != entries_.end()) {
        // Blocks of the binary cannot name each other in a circle.
        if (known->second != nullptr && open_.count(known->second) != 0)
            unit_.refuse(MessageCode_MalformedNode, "its pattern tree refers back to an entry that contains it");
        return known->second;
    }
    if (depth >= kMaxEntryDepth)
        unit_.refuse(MessageCode_MalformedNode,
                     "its pattern tree is more than " + std::to_string(kMaxEntryDepth) + " entries deep");
    korvalith::ByteCursor cursor(unit_.data(), reference);
    const uint32_t h = next(cursor);
    const uint32_t kind = PatternEntryWord::kind.get(h);
    if (kind > PatternRecordClass_Repeat) return entries_[reference] = nullptr;
    BinaryBlock& block = link_.pool.newBlock(4);
    entries_[reference] = &block;
    open_.insert(&block);
    BinaryWriter out(block, link_.patternBuffer);
    // Room for the largest entry of the kind, zero-filled; the children are
    // written after their entries, which open blocks of their own behind it.
    const uint64_t size = kind == PatternRecordClass_Pick ? sizeof(PatternPickRecord) + 4 * 255
                          : kind == PatternRecordClass_Placement ? sizeof(PatternPlacementRecord)
                                                                 : sizeof(PatternRepeatRecord);
    out.reserveExact(size);
    out.zeros(size);
    PatternPlacementRecord head{}; // the head of any kind, with the placement's bit fields
    PatternTreeHead::recordClass.set(head.head, kind);
    switch (kind) {
    case PatternRecordClass_Placement: instance(out, cursor, h, head, depth); break;
    case PatternRecordClass_Choice: choice(out, cursor, h, depth); break;
    case PatternRecordClass_Pick: pick(out, cursor, h, head.head, depth); break;
    default: repeat(out, cursor, h, head.head, depth); break;
    }
    if (kind == PatternRecordClass_Pick) out.seek(sizeof(PatternPickRecord) + 4 * uint64_t(head.head.count));
    else out.seek(size);
    out.putU8(0, head.head.classByte);
    out.putU8(1, head.head.valueModes);
    out.putU8(2, head.head.flags);
    out.putU8(3, head.head.count);
    out.finish();
    open_.erase(&block);
    return &block;
}

std::vector<uint32_t> PatternTreeTranslator::renumber(BinaryBlock* root) {
    std::vector<uint32_t> dense;
    if (root == nullptr || tableMode_ == TableMode_Unused) return dense;
    // Dense index of each table entry (tables hold at most 65535 entries).
    constexpr uint32_t kNotNamed = ~0u;
    std::vector<uint32_t> denseOf(tableSize_, kNotNamed);
    if (tableMode_ != TableMode_Renumbered)
        for (uint32_t i = 0; i < tableSize_; ++i) {
            denseOf[i] = i;
            dense.push_back(i);
        }
    // Depth first through the blocks the tree names, each once.
    std::unordered_set<BinaryBlock*> seen;
    std::vector<BinaryBlock*> stack = {root};
    while (!stack.empty()) {
        BinaryBlock* block = stack.back();
        stack.pop_back();
        if (!seen.insert(block).second) continue;
        std::vector<BinaryBlock*> named;
        block->fixups.eraseIf([&](const BinaryFixup& fixup) {
            if (fixup.kind == FixupKind_BlockOffset) named.push_back(fixup.targetBlock());
            if (fixup.kind != FixupKind_TableIndex) return false;
            const auto index = uint32_t(fixup.target);
            if (index >= tableSize_)
                unit_.refuse(MessageCode_MalformedNode, "its pattern names image " + std::to_string(index) +
                                                            " of a node table of " + std::to_string(tableSize_));
            if (denseOf[index] == kNotNamed) {
                denseOf[index] = uint32_t(dense.size());
                dense.push_back(index);
            }
            BinaryWriter(*block).putU8(fixup.position, uint8_t(denseOf[index]));
            return true;
        });
        for (auto it = named.rbegin(); it != named.rend(); ++it) stack.push_back(*it);
    }
    return dense;
}

// Fixed part: byte 4, table B's length and the tree's root. Variable part:
// generic items, table A (the nodes generated code samples) when not empty,
// table B (the nodes instances stamp), background, value A (the level
// falloff), value B (the weight scale), range A (the window) and range B
// (the rectangle).
void NodeTranslator::translatePattern() {
    using R = PatternRecord;
    using W = PatternWord;
    const uint32_t w0 = word();
    const uint32_t rootReference = word();
    const uint32_t tableSize = W::tableLength.get(w0);
    // The table's words must be there before anything is sized by its length.
    if (cursor_.remaining() / 4 < tableSize)
        unit_.refuse(MessageCode_MalformedNode, "its definition reaches outside the assembly data");
    // The record counts its image table in 16 bits.
    if (tableSize > UINT16_MAX)
        unit_.refuse(MessageCode_MalformedNode, "its pattern table holds more than 65535 nodes");
    R& record = openRecord<R>(12 * uint64_t(tableSize) + 80);
    std::vector<uint32_t> table(tableSize);
    for (uint32_t& local : table) {
        local = word();
        if (local >= unit_.currentLocal())
            unit_.refuse(MessageCode_MalformedNode,
                         "its pattern names node " + std::to_string(local) + ", not defined before it");
    }
    auto& functions = unit_.link.functions;
    functions.setNodeTable(table);
    PatternTreeTranslator tree(*this, tableSize);
    BinaryBlock* root = tree.translate(rootReference);
    const std::vector<uint32_t> used = tree.renumber(root);
    functions.setSeedAbsolute(false);

    R::kindBits.set(record, node(NodeWord::kindBits));
    R::bitDepth.set(record, node(NodeWord::bitDepth));
    R::tiling.set(record, node(PatternNodeWord::tiling));
    R::patternFlag2.set(record, W::patternFlag2.get(w0));
    R::sizeComputed.set(record, node(NodeWord::sizeComputed));
    R::withRegion.set(record, node(NodeWord::withRegion));
    record.tableBCount = uint16_t(used.size());
    if (root != nullptr) blockOffsetInto(record.patternData, *root);

    writeGenericItems();
    const std::vector<uint32_t>& sampled = functions.boundImages();
    if (!sampled.empty()) {
        R::tableAPresent.set(record, 1);
        writer_.u32(uint32_t(sampled.size()));
        for (uint32_t position : sampled) {
            const uint32_t node = unit_.nodeBase + table[position];
            writer_.fixup(FixupKind_NodeIndex, node);
            unit_.currentEntry().inputs.push_back(node);
        }
    }
    for (uint32_t position : used) {
        const uint32_t node = unit_.nodeBase + table[position];
        writer_.fixup(FixupKind_NodeIndex, node);
        unit_.currentEntry().inputs.push_back(node);
    }
    if (!used.empty()) unit_.currentEntry().flags |= NodeFlag_PlacesInputs;

    R::backgroundMode.set(record, writeBackground(W::backgroundMode.get(w0)));
    // Value A carries the node's seed (the walk's root seed) when nothing
    // consumed it: forced into a function.
    uint32_t valueAMode = W::valueAMode.get(w0);
    if (functions.seedPending() && valueAMode != ValueMode_Computed) {
        const float value = valueAMode == ValueMode_Inline ? std::bit_cast<float>(word()) : 1.0f;
        unit_.link.writeCodeReference(writer_, functions.translateConstant(unit_, value, 0));
        valueAMode = ValueMode_Computed;
    } else {
        valueAMode = writeValue(valueAMode, 1);
    }
    R::valueAMode.set(record, valueAMode);
    R::valueBMode.set(record, writeValue(W::valueBMode.get(w0), 1));
    R::rangeAMode.set(record, writeValue(W::rangeAMode.get(w0), 4));
    R::rangeBMode.set(record, writeValue(W::rangeBMode.get(w0), 4));
}

} // namespace korvalith::linker
