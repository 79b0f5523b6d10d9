// Pattern nodes in packages made by the test fixtures, linked by the real
// linker and rendered by the CPU engine on one worker, two and all: the
// delivered bytes must equal the scalar model's image of the tree as the
// linker wrote it, on every worker count. Every shape in nested levels with
// add, maximum and over, wrapping on both axes, placements whose position
// offset a function graph draws at random from the walk's seed, and image
// stamps of another pattern's image; choices, picks and repeat counts that
// generated code computes from the walk's seeds.
#include "engine/core/image_job.h"
#include "engine/cpu/cpu_context.h"
#include "tests/e2e/linked_render_fixture.h"
#include "tests/support/function_oracles/reference_evaluator.h"
#include "tests/support/pattern_definition_writer.h"
#include "tests/support/pattern_node_model.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

using namespace korvalith::testing;
using namespace korvalith::engine;
namespace binary = korvalith::binary;
namespace dyncl = korvalith::linker::dyncl;

namespace {

// Position offset (-0.45, 0.45) cells in x and y drawn by the graph's
// random stream, which starts from the seed the walk gives the placement.
FunctionGraphWriter randomOffsetGraph() {
    FunctionGraphWriter graph;
    const uint32_t range = graph.constant(dyncl::FunctionValueType_Float2, {f32Bits(0.9f), f32Bits(0.9f)});
    const uint32_t drawn = graph.node(dyncl::FunctionNodeType_Random, dyncl::FunctionValueType_Float2, {range});
    const uint32_t half = graph.constant(dyncl::FunctionValueType_Float2, {f32Bits(0.45f), f32Bits(0.45f)});
    graph.node(dyncl::FunctionNodeType_Subtract, dyncl::FunctionValueType_Float2, {drawn, half});
    return graph;
}

// The graph as the linker reads it, for the reference evaluator.
std::shared_ptr<dyncl::FunctionGraph> decodedGraph(const FunctionGraphWriter& writer) {
    const std::vector<uint8_t> bytes = writer.bytes(0);
    auto graph = std::make_shared<dyncl::FunctionGraph>();
    EXPECT_FALSE(graph->decode(korvalith::ByteReader(bytes.data(), bytes.size()), 0).has_value());
    return graph;
}

// The graph's words as the reference evaluator computes them, for the
// output selector, from the seed and the walk's value-block words.
std::vector<uint32_t> evaluated(const dyncl::FunctionGraph& graph, uint32_t selector, uint32_t seed,
                                const std::array<uint32_t, 6>& words) {
    FunctionWorld world;
    world.seed = seed;
    world.resultMode = selector;
    std::copy(words.begin(), words.end(), world.parameters.begin() + 8);
    return evaluateFunctionGraph(graph, world, FloatSemantics(MathModel::Sse2));
}

// An entry's seed as the model applies it: the walk's seed moved by a
// constant or by the seed graph's result, as the reference evaluator
// computes it.
struct ModelSeed {
    uint32_t constant = 0;
    std::shared_ptr<dyncl::FunctionGraph> graph;
    bool absolute = false;

    explicit ModelSeed(const EntrySeed& seed)
        : constant(seed.constant), graph(seed.graph ? decodedGraph(*seed.graph) : nullptr), absolute(seed.absolute) {}

    uint32_t operator()(uint32_t seed, const std::array<uint32_t, 6>& words) const {
        if (graph != nullptr) {
            FunctionWorld world;
            world.seed = seed;
            std::copy(words.begin(), words.end(), world.parameters.begin() + 8);
            return evaluateSeedFunction(*graph, world, FloatSemantics(MathModel::Sse2), absolute);
        }
        if (constant == 0) return seed;
        return absolute ? constant : seed + constant;
    }
};

// What the model's placement runs for that code: the constants, and slots
// 12-13 as the reference evaluator computes the graph from the seed (the
// walk's, moved by the placement's own); the children are seeded from it.
PatternTestFunction evaluatedOffset(const PlacementCode& code, const std::array<float, 16>& constants) {
    PatternTestFunction function;
    function.evaluate = [graph = decodedGraph(code.position), constants, moved = ModelSeed(code.seed)](
                            const std::array<uint32_t, 6>& words, uint32_t& seed, float (&results)[16]) {
        std::copy(constants.begin(), constants.end(), results);
        seed = moved(seed, words);
        const std::vector<uint32_t> offset = evaluated(*graph, 3, seed, words); // the position offset's selector
        results[12] = std::bit_cast<float>(offset.at(0));
        results[13] = std::bit_cast<float>(offset.at(1));
    };
    return function;
}

// The output selectors of a repeat count, a choice and a pick.
constexpr uint32_t kRepeatCountSelector = 9, kChoiceSelector = 10, kPickSelector = 11;

// What the model runs for a choice, pick or repeat count: result word 0,
// computed by the graph or the constant word, from the walk's seed moved by
// the entry's (which the graph's draws leave as they found it).
PatternTestFunction evaluatedValue(const DecisionCode& code, uint32_t selector, uint32_t constantBits) {
    PatternTestFunction function;
    function.evaluate = [graph = code.value ? decodedGraph(*code.value) : nullptr, selector, constantBits,
                         moved = ModelSeed(code.seed)](const std::array<uint32_t, 6>& words, uint32_t& seed,
                                                       float (&results)[16]) {
        std::fill(std::begin(results), std::end(results), 0.0f);
        seed = moved(seed, words);
        const uint32_t bits = graph != nullptr ? evaluated(*graph, selector, seed, words).at(0) : constantBits;
        results[0] = std::bit_cast<float>(bits);
    };
    return function;
}

// A float drawn by the graph's random stream in [0, range), plus `offset`,
// rounded down when `floor` is set.
FunctionGraphWriter randomValueGraph(float range, float offset, bool floor = false) {
    FunctionGraphWriter graph;
    uint32_t value = graph.node(dyncl::FunctionNodeType_Random, dyncl::FunctionValueType_Float1,
                                {graph.constant(range)});
    if (offset != 0.0f) {
        const uint32_t added = graph.constant(offset);
        value = graph.node(dyncl::FunctionNodeType_Add, dyncl::FunctionValueType_Float1, {value, added});
    }
    if (floor) graph.node(dyncl::FunctionNodeType_Floor, dyncl::FunctionValueType_Float1, {value});
    return graph;
}

// One pattern node of the package with its tree, the model's expected
// bytes and its output UID.
struct PatternCase {
    std::string name;
    PatternTestNode node;
    PatternTestTree tree;
    std::map<int, PlacementCode> placements;
    std::map<int, DecisionCode> decisions; // choices, picks and repeat counts
    std::vector<const TiledImage*> images; // the model's pattern images
    std::vector<uint32_t> table; // node-table entries: assembly nodes
    uint64_t minimumInstances = 1;
};

// Record `record` of the case's tree (a placement) gets its position offset
// from randomOffsetGraph, its seed moved by `seed` (added, or instead).
void randomlyPlaced(PatternCase& c, int record, uint32_t seed = 0, bool absoluteSeed = false) {
    PlacementCode code;
    code.position = randomOffsetGraph();
    code.seed.constant = seed;
    code.seed.absolute = absoluteSeed;
    PatternTestRecord& placement = c.tree.records[size_t(record)];
    placement.source = binary::kPatternQuadSource_Computed;
    placement.function = evaluatedOffset(code, linkedParameters(placement.constants, c.node.colour));
    c.placements.emplace(record, code);
}

// Record `record` of the case's tree (a choice, pick or repeat) gets its
// value and seed from the code. The model runs a function for every value
// the linker compiles into one: all but a repeat's inline count of at most
// 255 without a seed.
void decided(PatternCase& c, int record, const DecisionCode& code) {
    PatternTestRecord& decision = c.tree.records[size_t(record)];
    const bool repeat = decision.recordClass == binary::PatternRecordClass_Repeat;
    const uint32_t selector = repeat ? kRepeatCountSelector
                              : decision.recordClass == binary::PatternRecordClass_Choice ? kChoiceSelector
                                                                                         : kPickSelector;
    uint32_t constantBits = 0;
    if (code.constant) {
        constantBits = decision.recordClass == binary::PatternRecordClass_Pick ? *code.constant
                                                                                : f32Bits(float(*code.constant));
    }
    if (repeat && !code.value && code.constant.value_or(decision.count) <= 255) {
        decision.count = uint8_t(code.constant.value_or(decision.count));
    } else {
        decision.function = evaluatedValue(code, selector, constantBits);
        decision.countComputed = repeat;
    }
    c.decisions.emplace(record, code);
}

// Record `record` of the case's tree (a choice, pick or repeat) gets its
// value from the graph.
void computedValue(PatternCase& c, int record, const FunctionGraphWriter& graph) {
    DecisionCode code;
    code.value = graph;
    decided(c, record, code);
}

// A choice, pick or repeat record with its children.
PatternTestRecord decisionRecord(uint32_t recordClass, uint8_t count, std::vector<int> children) {
    PatternTestRecord record;
    record.recordClass = recordClass;
    record.count = count;
    record.children = std::move(children);
    return record;
}

// Randomly placed shapes of distinct colours appended to the case's tree.
void addRandomShapes(PatternCase& c, std::initializer_list<uint32_t> kinds) {
    float hue = 0.2f;
    for (uint32_t shape : kinds) {
        const auto parameters = patternParameters({hue, 1.0f - hue, 0.5f, 0.6f}, 0.3f, 0.1f, 0.3f);
        c.tree.records.push_back(shapePlacement(shape, c.node.colour, parameters));
        randomlyPlaced(c, int(c.tree.records.size()) - 1);
        hue += 0.3f;
    }
}

// A wrapping node for the decision cases: 8-bit colour or grey floats.
PatternCase decisionCase(bool colour) {
    PatternCase c;
    c.node.colour = colour;
    c.node.bitDepth = colour ? 0 : 3;
    c.node.tiling = 3;
    c.node.seed = 0x13579BDF;
    c.node.falloff = 0.8f;
    return c;
}

class PatternRenderTest : public LinkedRenderTest {
protected:
    // Links a package of the cases' nodes (after `before` nodes the cases'
    // tables name), each node an output, and renders every output on 1, 2
    // and all workers; each must equal the model.
    void expectModel(std::vector<PatternCase>& cases, std::vector<NodeSpec> before = {}, Bytes blobs = {}) {
        std::vector<NodeSpec> nodes = std::move(before);
        std::vector<OutputSpec> outputs;
        std::vector<std::vector<uint8_t>> expected;
        for (PatternCase& c : cases) {
            outputs.push_back({uint32_t(outputs.size() + 1), imageOutput(patternOutputFormat(c.node), 1),
                               uint32_t(nodes.size())});
            nodes.push_back(patternDefinition(c.node, &c.tree, blobs, c.table, c.placements, c.decisions));
            const PatternTestTree linked = linkedTree(c.tree, c.node.colour);
            const PatternModelResult model = modelPatternNode(c.node, &linked, c.images);
            EXPECT_GE(model.instances, c.minimumInstances) << c.name << ": the case must place instances";
            expected.push_back(deliveredRows(*model.image));
        }
        AssemblySpec assembly{9, 0, {graphOf(nodes, outputs)}};
        assembly.blobs = std::move(blobs);
        linkPackage(writeAssembly(assembly));
        ASSERT_NE(handle, nullptr);
        const uint32_t all = std::max(1u, context->workerCount);
        for (uint32_t workers : {1u, 2u, all}) {
            KorvalithHardResources_ resources{};
            for (uint32_t w = 0; w < KorvalithMaxWorkers; ++w) resources.workerDisabled[w] = w >= workers ? 1 : 0;
            KorvalithHandle_* target = nullptr;
            ASSERT_EQ(korvalithHandleInit(&target, context, binary.data(), binary.size(), &resources), 0u);
            EngineTestHost render(context);
            render.attach(target);
            for (uint32_t i = 0; i < cases.size(); ++i) {
                EXPECT_EQ(render.render(target, {i}), 0u);
                const RenderedOutput out = render.takeOutput(target, i);
                ASSERT_EQ(out.levels.size(), 1u) << cases[i].name;
                EXPECT_TRUE(out.levels[0].bytes == expected[i]) << cases[i].name << " on " << workers << " workers";
            }
            EXPECT_EQ(korvalithHandleRelease(target), 0u);
        }
    }
};

} // namespace

// Every shape in a four-level quadtree on grey floats, add and maximum in
// turn, instances crossing every edge and wrapping on both axes.
TEST_F(PatternRenderTest, EveryShapeInNestedLevelsAddAndMaximumWrappingBothAxes) {
    std::vector<PatternCase> cases;
    for (uint32_t shape = 0; shape < binary::kPatternShapeCount; ++shape) {
        PatternCase c;
        c.name = "shape " + std::to_string(shape);
        c.node.falloff = 0.5f;
        c.node.weightScale = 1.5f;
        c.node.log2Width = 6;
        c.node.log2Height = 5;
        c.node.tiling = 3;
        c.node.background = {0.1f, 0, 0, 0};
        const auto parameters = patternParameters({1, 1, 1, 0.8f}, 1.1f, 0.05f * float(shape), 0.3f, 0.4f, -0.3f);
        c.tree = patternQuadtree(shape, shape % 2 == 1, 4, parameters);
        c.minimumInstances = 85;
        cases.push_back(std::move(c));
    }
    expectModel(cases);
}

// Over depends on the order of the instances: every shape over translucent
// colours in 8-bit and float colour, wrapping in x only and in y only.
TEST_F(PatternRenderTest, EveryShapeOverInColourKeepsTheWalksOrder) {
    std::vector<PatternCase> cases;
    for (uint32_t shape = 0; shape < binary::kPatternShapeCount; ++shape) {
        PatternCase c;
        c.name = "over, shape " + std::to_string(shape);
        c.node.colour = true;
        c.node.bitDepth = shape % 2 == 0 ? 0 : 3;
        c.node.log2Width = 5;
        c.node.log2Height = 6;
        c.node.tiling = 1 + shape % 2;
        c.node.background = {0.1f, 0.2f, 0.3f, 0.5f};
        const float hue = float(shape) / 17.0f;
        const auto parameters = patternParameters({hue, 1.0f - hue, 0.5f, 0.7f}, 1.2f, 0.1f, 0.4f, -0.35f, 0.3f);
        c.tree = patternQuadtree(shape, true, 3, parameters);
        c.minimumInstances = 12;
        cases.push_back(std::move(c));
    }
    expectModel(cases);
}

// Placements whose position offsets generated code draws from the walk's
// seeds, moved by a seed of their own (added, or instead in colour's leaves):
// repeats of a quadtree level, on grey and on colour with over.
TEST_F(PatternRenderTest, RandomPlacementsFromGeneratedCode) {
    std::vector<PatternCase> cases;
    for (bool colour : {false, true}) {
        PatternCase c;
        c.name = colour ? "random over in colour" : "random add in grey";
        c.node.colour = colour;
        c.node.bitDepth = colour ? 0 : 3;
        c.node.tiling = 3;
        c.node.seed = 0x2468ACE1;
        c.node.falloff = 0.7f;
        PatternTestRecord repeat;
        repeat.recordClass = binary::PatternRecordClass_Repeat;
        repeat.count = 30;
        repeat.children = {-1, 1};
        c.tree.records.push_back(repeat);
        const auto parameters = patternParameters({0.9f, 0.3f, 0.6f, 0.5f}, 0.35f, 0.125f, 0.2f);
        c.tree.records.push_back(shapePlacement(colour ? 5 : 1, colour, parameters, {2}));
        c.tree.records.push_back(shapePlacement(9, colour, parameters));
        randomlyPlaced(c, 1, 0x1234u);
        randomlyPlaced(c, 2, colour ? 0x777u : 0u, true);
        c.minimumInstances = 150;
        cases.push_back(std::move(c));
    }
    expectModel(cases);
}

// A colour pattern's image stamped by another pattern, nearest and
// bilinear, add and over: table B of the stamping node is that node.
TEST_F(PatternRenderTest, ImageStampsOfAnotherPatternsImage) {
    const PatternTestNode source = stampSourceNode();
    const PatternTestTree discs = stampSourceDiscs();
    const PatternTestTree linkedDiscs = linkedTree(discs, true);
    const PatternModelResult sourceModel = modelPatternNode(source, &linkedDiscs);
    Bytes blobs;
    const NodeSpec sourceNode = patternDefinition(source, &discs, blobs);

    std::vector<PatternCase> cases;
    // Groups: 0 bilinear add, 1 over; 9 nearest over, 11 nearest over of a
    // premultiplied image.
    for (uint32_t group : {0u, 1u, 9u, 11u}) {
        PatternCase c;
        c.name = "stamps of group " + std::to_string(group);
        c.node.colour = true;
        c.node.bitDepth = 0;
        c.node.tiling = 3;
        c.node.background = {0.2f, 0.2f, 0.2f, 1.0f};
        c.node.falloff = 0.6f;
        const auto parameters = patternParameters({1.0f, 0.8f, 0.6f, 0.9f}, 0.8f, 0.1f, 0.0f, 0.3f, 0.2f);
        c.tree.records.push_back(imagePlacement(0, group, parameters, {1}));
        c.tree.records.push_back(imagePlacement(0, group, parameters));
        c.table = {0};
        c.node.images = {0};
        c.images = {sourceModel.image->get()};
        c.minimumInstances = 5;
        cases.push_back(std::move(c));
    }
    expectModel(cases, {sourceNode}, blobs);
}

// Placements whose position offset generated code samples from an image
// of the node's table: a grey float node of one value, so every placement
// moves by (value, value). Seven levels deep, so that subtrees go to other
// workers with the sampled image's record.
TEST_F(PatternRenderTest, PlacementsThatSampleAnImageOfTheNodesTable) {
    constexpr float kSampled = 0.25f;
    const NodeSpec sampledNode{assemblyNodeWord(12, 5, 5, 3, 1), words({f32Bits(kSampled)})};
    std::vector<PatternCase> cases;
    for (bool colour : {false, true}) {
        PatternCase c;
        c.name = colour ? "sampled offsets in colour" : "sampled offsets in grey";
        c.node.colour = colour;
        c.node.bitDepth = colour ? 0 : 3;
        c.node.tiling = 3;
        c.node.falloff = 0.5f;
        const auto parameters = patternParameters({0.3f, 0.6f, 0.9f, 0.5f}, 0.3f, 0.1f, 0.3f);
        c.tree = patternQuadtree(colour ? 3 : 1, false, 7, parameters);
        for (size_t record = 0; record < c.tree.records.size(); ++record) {
            PlacementCode code;
            const uint32_t at = code.position.parameter(8, dyncl::FunctionValueType_Float2);
            const uint32_t value = code.position.sample(dyncl::FunctionNodeType_SampleGrayscale, at, 0, 0,
                                                        dyncl::FunctionValueType_Float1);
            code.position.swizzle(value, 0, dyncl::FunctionValueType_Float2);
            PatternTestRecord& placement = c.tree.records[record];
            placement.source = binary::kPatternQuadSource_Computed;
            placement.function.evaluate = [constants = linkedParameters(placement.constants, colour)](
                                              const std::array<uint32_t, 6>&, uint32_t&, float (&results)[16]) {
                std::copy(constants.begin(), constants.end(), results);
                results[12] = results[13] = kSampled;
            };
            c.placements.emplace(int(record), code);
        }
        c.table = {0};
        c.minimumInstances = 85;
        cases.push_back(std::move(c));
    }
    expectModel(cases, {sampledNode});
}

// Choices, picks and repeat counts that generated code draws from the walk's
// seeds, each over repeats of randomly placed shapes so that every drawn
// value moves instances: a choice between two shapes, and between a shape and
// nothing; a pick of three children from values below 0 and past the last; a
// repeat count below 0 (none) up to 5, after a leading child.
TEST_F(PatternRenderTest, ChoicesPicksAndRepeatCountsFromGeneratedCode) {
    using binary::PatternRecordClass_Choice, binary::PatternRecordClass_Pick, binary::PatternRecordClass_Repeat;
    std::vector<PatternCase> cases;
    for (bool colour : {false, true}) {
        PatternCase c = decisionCase(colour);
        c.name = colour ? "choice of a shape or nothing, over in colour" : "choice of two shapes, add in grey";
        c.tree.records.push_back(decisionRecord(PatternRecordClass_Repeat, 40, {-1, 1}));
        c.tree.records.push_back(decisionRecord(PatternRecordClass_Choice, 0, {2, colour ? -1 : 3}));
        addRandomShapes(c, {1, 9});
        computedValue(c, 1, randomValueGraph(2.0f, 0.0f, true));
        c.minimumInstances = colour ? 10 : 40;
        cases.push_back(std::move(c));
    }
    {
        PatternCase c = decisionCase(true);
        c.name = "pick of three, over in colour";
        c.tree.records.push_back(decisionRecord(PatternRecordClass_Repeat, 40, {-1, 1}));
        c.tree.records.push_back(decisionRecord(PatternRecordClass_Pick, 3, {2, 3, 4}));
        addRandomShapes(c, {0, 5, 12});
        computedValue(c, 1, randomValueGraph(4.0f, -1.0f));
        c.minimumInstances = 40;
        cases.push_back(std::move(c));
    }
    {
        PatternCase c = decisionCase(false);
        c.name = "computed repeat counts, add in grey";
        c.tree.records.push_back(decisionRecord(PatternRecordClass_Repeat, 8, {-1, 1}));
        c.tree.records.push_back(decisionRecord(PatternRecordClass_Repeat, 0, {2, 3}));
        addRandomShapes(c, {3, 1});
        computedValue(c, 1, randomValueGraph(6.0f, -1.0f));
        c.minimumInstances = 16;
        cases.push_back(std::move(c));
    }
    expectModel(cases);
}

// Seeds of choices and picks (constants and seed graphs, added to the walk's
// seed or instead of it), each over repeats of randomly placed shapes so that
// a wrong seed moves them; choices of constant 0 and 1.
TEST_F(PatternRenderTest, ChoicesAndPicksWithSeedsOfTheirOwn) {
    using binary::PatternRecordClass_Choice, binary::PatternRecordClass_Pick, binary::PatternRecordClass_Repeat;
    // A seed graph of the walk: 7919 x the repeat index (value-block word 10)
    // plus a constant, as an integer.
    FunctionGraphWriter byRepetition;
    {
        const uint32_t scaled = byRepetition.node(dyncl::FunctionNodeType_Multiply, dyncl::FunctionValueType_Float1,
                                                  {byRepetition.parameter(10), byRepetition.constant(7919.0f)});
        const uint32_t integer =
            byRepetition.node(dyncl::FunctionNodeType_Cast, dyncl::FunctionValueType_Integer1, {scaled});
        byRepetition.node(dyncl::FunctionNodeType_Add, dyncl::FunctionValueType_Integer1,
                          {integer, byRepetition.constantInteger(0x2545F491)});
    }
    FunctionGraphWriter constantSeed;
    constantSeed.constantInteger(0x6A09E667);
    struct Variant {
        const char* name;
        uint32_t recordClass;
        bool computed;
        std::optional<uint32_t> constant;
        EntrySeed seed;
    };
    const std::vector<Variant> variants = {
        {"computed choice, seed constant added", PatternRecordClass_Choice, true, {}, {0x9E3779B9u, {}, false}},
        {"choice of 1, seed constant instead", PatternRecordClass_Choice, false, 1u, {0x2545F491u, {}, true}},
        {"computed choice, seed graph added", PatternRecordClass_Choice, true, {}, {0, constantSeed, false}},
        {"choice of 0, seed graph of the repeat index instead", PatternRecordClass_Choice, false, 0u,
         {0, byRepetition, true}},
        {"computed pick, seed constant added", PatternRecordClass_Pick, true, {}, {0x85EBCA6Bu, {}, false}},
        {"pick of 1.0, seed graph of the repeat index instead", PatternRecordClass_Pick, false, f32Bits(1.0f),
         {0, byRepetition, true}},
    };
    std::vector<PatternCase> cases;
    bool colour = false;
    for (const Variant& v : variants) {
        PatternCase c = decisionCase(colour);
        c.name = v.name;
        const bool pick = v.recordClass == PatternRecordClass_Pick;
        c.tree.records.push_back(decisionRecord(PatternRecordClass_Repeat, 24, {-1, 1}));
        c.tree.records.push_back(decisionRecord(v.recordClass, pick ? 3 : 0, pick ? std::vector<int>{2, 3, 4}
                                                                                 : std::vector<int>{2, 3}));
        if (pick) addRandomShapes(c, {0, 5, 12});
        else addRandomShapes(c, {1, 9});
        DecisionCode code;
        if (v.computed) code.value = pick ? randomValueGraph(3.0f, 0.0f) : randomValueGraph(2.0f, 0.0f, true);
        code.constant = v.constant;
        code.seed = v.seed;
        decided(c, 1, code);
        c.minimumInstances = 24;
        cases.push_back(std::move(c));
        colour = !colour;
    }
    expectModel(cases);
}

// Constant pick words: below 0 and past the last child take the last, NaN
// and words whose 64-bit truncation is 0 modulo 2^32 (2^32, beyond 2^63,
// -infinity) the first, halves round up; a pick naming 300 children keeps
// 255, so its word 299 takes the 255th.
TEST_F(PatternRenderTest, PicksOfConstantWords) {
    using binary::PatternRecordClass_Pick, binary::PatternRecordClass_Repeat;
    const float words[] = {-1.0f,         0.49f,  0.5f,   2.0f, 7.0f, std::numeric_limits<float>::quiet_NaN(),
                           4294967296.0f, 1.0e19f, -std::numeric_limits<float>::infinity(), 4294967297.0e3f};
    std::vector<PatternCase> cases;
    for (float word : words) {
        PatternCase c = decisionCase(true);
        c.name = "pick of the word " + std::to_string(word);
        c.tree.records.push_back(decisionRecord(PatternRecordClass_Repeat, 6, {-1, 1}));
        c.tree.records.push_back(decisionRecord(PatternRecordClass_Pick, 3, {2, 3, 4}));
        addRandomShapes(c, {0, 5, 12});
        DecisionCode code;
        code.constant = f32Bits(word);
        decided(c, 1, code);
        c.minimumInstances = 6;
        cases.push_back(std::move(c));
    }
    {
        PatternCase c = decisionCase(false);
        c.name = "pick of word 299 among 300 children";
        c.tree.records.push_back(decisionRecord(PatternRecordClass_Repeat, 10, {-1, 1}));
        std::vector<int> children(254, 2);
        children.push_back(3);
        children.resize(300, 4);
        PatternTestRecord pick = decisionRecord(PatternRecordClass_Pick, 255, children);
        c.tree.records.push_back(pick);
        addRandomShapes(c, {0, 5, 12});
        DecisionCode code;
        code.constant = f32Bits(299.0f);
        decided(c, 1, code);
        c.minimumInstances = 10;
        cases.push_back(std::move(c));
    }
    expectModel(cases);
}

// Repeat counts above the record's byte, which the linker compiles into a
// constant count function: 256 and 300 alone, 1000 after a leading child.
TEST_F(PatternRenderTest, RepeatCountsAboveTheRecordsByte) {
    using binary::PatternRecordClass_Repeat;
    std::vector<PatternCase> cases;
    for (uint32_t count : {256u, 300u, 1000u}) {
        const bool leading = count == 1000;
        PatternCase c = decisionCase(count != 300);
        c.name = "repeat count " + std::to_string(count);
        c.tree.records.push_back(decisionRecord(PatternRecordClass_Repeat, 0, {leading ? 2 : -1, 1}));
        addRandomShapes(c, {7, 3});
        DecisionCode code;
        code.constant = count;
        decided(c, 0, code);
        c.minimumInstances = count + (leading ? 1 : 0);
        cases.push_back(std::move(c));
    }
    expectModel(cases);
}
