/*
 * Turns a described pattern tree and its node into the records, parameter blocks and x86-64
 * functions of an engine binary. addPatternNode writes the tree first, because the node's record
 * needs the root's block id, then appends the node's values and registers its inputs. Each
 * parameter function exists in two forms, the machine code from code() and the plain evaluation in
 * run(), which have to agree on results and on the seed they leave. The remaining helpers build
 * common records, trees and nodes.
 */
#include "tests/support/pattern_test_tree.h"

#include "tests/support/x86_test_code.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace korvalith::testing {

using namespace binary;

namespace {

// Shared by code() and run(), so the seed steps identically in both forms.
constexpr uint32_t kSeedMultiplier = 1103515245;
constexpr uint32_t kSeedAddend = 12345;

// The class byte carries more than the class: a placement ORs its source in from bit 2 up (source
// 2 gives 0x08), and a repeat with a computed count sets 0x10. The OR comes after recordClass is
// set, so it adds to that value.
PatternTreeHead headOf(const PatternTestRecord& record) {
    PatternTreeHead head{};
    PatternTreeHead::recordClass.set(head, record.recordClass);
    head.flags = record.flags;
    head.count = record.count;
    if (record.recordClass == PatternRecordClass_Placement) head.classByte |= uint8_t(record.source << 2);
    if (record.recordClass == PatternRecordClass_Repeat && record.countComputed) head.classByte |= 0x10;
    return head;
}

} // namespace

// Takes at most 16 values, as nothing checks the slot; slots not given stay constant 0.
PatternTestFunction PatternTestFunction::returning(std::initializer_list<float> results) {
    PatternTestFunction function;
    uint32_t slot = 0;
    for (float value : results) function.resultBits[slot++] = std::bit_cast<uint32_t>(value);
    return function;
}

// Each slot takes the first case that applies: random, then value-block word, then constant. Only
// the fields are translated; evaluate plays no part here.
std::vector<uint8_t> PatternTestFunction::code() const {
    X86TestCode code;
    for (uint32_t slot = 0; slot < 16; ++slot) {
        if ((randomSlots >> slot) & 1) {
            // The shift leaves 23 mantissa bits and the OR adds the exponent of 1.0: seed
            // 0x80000000 becomes 0x00400000, then 0x3FC00000, which is 1.5. Random slots of one
            // call all read the same seed and so are equal.
            code.movEaxState(kStateSeed).shrEax(9).orEax(0x3F800000).movStateEax(stateResult(slot));
        } else if (wordOf[slot] != 0) {
            // wordOf is one-based so that 0 can mean unused: 9 selects word 8, at byte 32.
            code.movRcxState(kStateValueBlock).movEaxRcx(4u * (wordOf[slot] - 1u)).movStateEax(stateResult(slot));
        } else {
            code.movStateImm(stateResult(slot), resultBits[slot]);
        }
    }
    // Comes after the slots because random ones must see the seed as it was on entry.
    if (stepSeed) code.movEaxState(kStateSeed).imulEax(kSeedMultiplier).addEax(kSeedAddend).movStateEax(kStateSeed);
    return code.ret().bytes();
}

void PatternTestFunction::run(const std::array<uint32_t, 6>& words, uint32_t& seed, float (&results)[16]) const {
    if (evaluate) return evaluate(words, seed, results);
    for (uint32_t slot = 0; slot < 16; ++slot) {
        // words starts at value-block word 8, so a wordOf in use must lie in 9 to 14 here: 9 reads
        // words[0], 14 reads words[5].
        uint32_t bits = resultBits[slot];
        if ((randomSlots >> slot) & 1) bits = (seed >> 9) | 0x3F800000u;
        else if (wordOf[slot] != 0) bits = words[wordOf[slot] - 1u - 8u];
        results[slot] = std::bit_cast<float>(bits);
    }
    // Unsigned arithmetic wraps at 32 bits like the generated code; seed 1 becomes 1103527590.
    if (stepSeed) seed = seed * kSeedMultiplier + kSeedAddend;
}

// The records form a chain from root 0: three levels give children {1}, {2} and none. Zero levels
// give an empty tree, which addPatternNode treats as no tree.
PatternTestTree patternQuadtree(uint32_t shape, bool secondMode, uint32_t levels,
                                const std::array<float, 16>& parameters) {
    PatternTestTree tree;
    for (uint32_t level = 0; level < levels; ++level) {
        std::vector<int> children;
        if (level + 1 < levels) children = {int(level) + 1};
        tree.records.push_back(shapePlacement(shape, secondMode, parameters, children));
    }
    return tree;
}

// Grey ignores bitDepth, and for colour every depth but 0 gives 32-bit float.
uint32_t patternOutputFormat(const PatternTestNode& node) {
    if (!node.colour) return KorvalithPixelFormat_L32F;
    return node.bitDepth == 0 ? KorvalithPixelFormat_RGBA8 : KorvalithPixelFormat_RGBA32F;
}

std::array<float, 16> patternParameters(const std::array<float, 4>& colour, float scale, float rotation,
                                        float shapeParameter, float offsetX, float offsetY) {
    return {colour[0], colour[1], colour[2], colour[3], 0.0f, 0.0f, 0.0f, 0.0f,
            scale,     scale,     rotation,  shapeParameter, offsetX, offsetY, 0.0f, 0.0f};
}

PatternTestRecord shapePlacement(uint32_t shape, bool secondMode, const std::array<float, 16>& parameters,
                                 std::vector<int> children) {
    PatternTestRecord record;
    // 0x08 marks a single child shared by all quadrants; it is derived here, before children is
    // moved from.
    record.flags = uint8_t(PatternEmission_Shape | (secondMode ? 0x10 : 0) | (children.size() == 1 ? 0x08 : 0));
    record.count = uint8_t(shape);
    record.source = kPatternQuadSource_Constant;
    record.constants = parameters;
    record.children = std::move(children);
    return record;
}

PatternTestRecord imagePlacement(uint32_t image, uint32_t group, const std::array<float, 16>& parameters,
                                 std::vector<int> children) {
    PatternTestRecord record = shapePlacement(image, false, parameters, std::move(children));
    // Replaces the shape flags entirely. The child count comes from the record, since the argument
    // has been moved away. The group starts at bit 4, so only values up to 15 survive the cast.
    record.flags = uint8_t(PatternEmission_Image | group << 4 | (record.children.size() == 1 ? 0x08 : 0));
    return record;
}

namespace {

// The tree's records as blocks from the builder's next block id on, then
// their parameter blocks; returns the root's block.
BlockId addPatternTree(EngineBinaryBuilder& builder, const PatternTestTree& tree) {
    // Block ids are worked out before the blocks exist, so records can refer to later ones. With 3
    // records and first = 5, records get 5 to 7 and parameter blocks start at 8; the blocks must
    // therefore be added in exactly this order.
    const BlockId first = builder.nextBlockId();
    const BlockId firstParameters = first + BlockId(tree.records.size());
    std::vector<const PatternTestRecord*> parameterBlocks;
    std::vector<RecordWriter> writers;
    for (const PatternTestRecord& record : tree.records) {
        RecordWriter writer(headOf(record));
        const auto child = [&](size_t i) {
            // A missing child and an explicit -1 both write 0.
            const int index = i < record.children.size() ? record.children[i] : -1;
            if (index < 0) writer.u32(0);
            else writer.blockOffset(first + BlockId(index));
        };
        const auto function = [&] { writer.u32(builder.addNativeFunction(record.function.code())); };
        switch (record.recordClass) {
        case PatternRecordClass_Placement:
            if (record.source == kPatternQuadSource_Constant) {
                // The list's size before the push is this record's index among the parameter
                // blocks.
                writer.blockOffset(firstParameters + BlockId(parameterBlocks.size()));
                parameterBlocks.push_back(&record);
            } else if (record.source == kPatternQuadSource_Computed) {
                function();
            } else {
                writer.u32(0);
            }
            for (size_t i = 0; i < 4; ++i) child(i); // a single child in word 2, zeros after it
            break;
        case PatternRecordClass_Choice:
            // Word order differs by class: a choice has its function after the children, a pick
            // before them.
            child(0);
            child(1);
            function();
            break;
        case PatternRecordClass_Pick:
            function();
            for (size_t i = 0; i < record.count; ++i) child(i);
            break;
        default:
            child(0);
            child(1);
            // A fixed count is already in the head, so its function word is 0.
            if (record.countComputed) function();
            else writer.u32(0);
            break;
        }
        writers.push_back(writer);
    }
    // Records first, then parameter blocks, to match the ids assigned above.
    for (const RecordWriter& writer : writers) builder.addBlock(writer);
    for (const PatternTestRecord* record : parameterBlocks) {
        std::vector<uint8_t> block(kPatternQuadBytes);
        std::memcpy(block.data(), record->constants.data(), kPatternQuadBytes);
        builder.addBlock(std::move(block));
    }
    return first + BlockId(tree.root);
}

} // namespace

uint32_t addPatternNode(EngineBinaryBuilder& builder, const PatternTestNode& node, const PatternTestTree* tree) {
    const bool hasTree = tree != nullptr && !tree->records.empty();
    const BlockId root = hasTree ? addPatternTree(builder, *tree) : 0;
    PatternRecord record{};
    record.header = nodeHeader(FilterKind_Pattern + (node.colour ? 1 : 0), node.log2Width, node.log2Height);
    PatternRecord::bitDepth.set(record, node.bitDepth);
    PatternRecord::tiling.set(record, node.tiling);
    PatternRecord::patternFlag2.set(record, node.clip ? 1 : 0);
    PatternRecord::backgroundMode.set(record, node.startNode >= 0 ? ValueMode_Bytes : ValueMode_Inline);
    // The root seed is the seed a parameter function leaves: value A's.
    PatternRecord::valueAMode.set(record, ValueMode_Computed);
    PatternRecord::valueBMode.set(record, ValueMode_Inline);
    PatternRecord::rangeAMode.set(record, ValueMode_Inline);
    PatternRecord::rangeBMode.set(record, ValueMode_Inline);
    record.tableBCount = uint16_t(node.images.size());
    RecordWriter writer(record);
    // Without a tree patternData keeps its zero.
    if (hasTree) writer.blockOffsetAt(offsetof(PatternRecord, patternData), root);
    // The trailing words follow in fixed order: image table, background, falloff function, weight
    // scale, window, rectangle. The background's length varies: one word for a start node or grey,
    // four for colour.
    for (uint32_t image : node.images) writer.u32(image);
    if (node.startNode >= 0) writer.u32(uint32_t(node.startNode));
    else if (node.colour) writer.floats({node.background[0], node.background[1], node.background[2], node.background[3]});
    else writer.f32(node.background[0]);
    // One function supplies both the root seed, left in the state, and the falloff in result slot
    // 0.
    X86TestCode falloff;
    falloff.movStateImm(kStateSeed, node.seed).movStateImm(stateResult(0), std::bit_cast<uint32_t>(node.falloff));
    writer.u32(builder.addNativeFunction(falloff.ret().bytes()));
    writer.f32(node.weightScale);
    writer.floats({node.window[0], node.window[1], node.window[2], node.window[3]});
    writer.floats({node.rectangle[0], node.rectangle[1], node.rectangle[2], node.rectangle[3]});
    std::vector<uint32_t> inputs = node.images;
    // The start node has to be input 0, so it goes ahead of the images.
    if (node.startNode >= 0) inputs.insert(inputs.begin(), uint32_t(node.startNode));
    return builder.addNode(writer, inputs, node.countFlags);
}

PatternTestNode stampSourceNode() {
    PatternTestNode source;
    source.colour = true;
    source.bitDepth = 0;
    source.log2Width = source.log2Height = 5;
    source.background = {0.0f, 0.0f, 0.0f, 0.0f};
    return source;
}

PatternTestTree stampSourceDiscs() {
    return patternQuadtree(1, false, 3, patternParameters({0.9f, 0.4f, 0.1f, 1.0f}, 0.7f));
}

} // namespace korvalith::testing
