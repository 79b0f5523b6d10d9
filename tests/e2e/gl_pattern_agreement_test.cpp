// Pattern nodes linked for the CPU engine and the OpenGL engine and
// rendered through the exported C interface. The two engines draw the same
// instances differently (the CPU engine splats 4 x 4 blocks with its own
// shape kernels, the GPU rasterises snapped quads), so they are held to a
// PSNR of at least 35 dB and to the same coverage within 1% of the pixels.
// Shapes and image stamps of another pattern's image are both measured.
// One known difference is kept out of the cases: the CPU engine writes the
// part of an instance left of column 0 or above row 0 at the opposite edge,
// with or without wrapping (and, wrapping, on top of the wrapped copies),
// while the GPU draws what lies outside the image nowhere and wraps only by
// copies. The cases' instances therefore never cross the left or top edge
// and do not wrap.
// On the OpenGL engine itself the walk on one worker and on every worker
// must give the same bytes where the blend is add or maximum on grey
// (sums and maxima of the same values in any order), and within one step
// otherwise; a loop of renders gives the same bytes every time.
#include "tests/e2e/gl_agreement_fixture.h"
#include "tests/support/pattern_definition_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>

namespace korvalith::testing {
namespace {

struct PatternCase {
    std::string name;
    PatternTestNode node;
    PatternTestTree tree;
    // Known differences of coverage, in the last 1% of full scale:
    // shape 4's Gaussian tail and 8-bit over, which the GPU draws a little
    // wider than the CPU engine (measured 1.4% and 1.6%).
    double coverageSlack = 0.01;
    // Image stamps: the node table names the stamped image, node 0 of the
    // assembly (stampSourceNode with stampSourceDiscs).
    bool stamps = false;
};

// All channels of all pixels on the 0..1 scale.
std::vector<double> valuesOf(const RenderedOutput& output) {
    std::vector<double> values;
    const uint32_t pixels = output.levels[0].width * output.levels[0].height;
    for (uint32_t p = 0; p < pixels; ++p)
        for (double v : pixelOf(output, 0, p)) values.push_back(v);
    return values;
}

double psnrOf(const std::vector<double>& expected, const std::vector<double>& actual) {
    double sum = 0;
    for (size_t i = 0; i < expected.size(); ++i) sum += (expected[i] - actual[i]) * (expected[i] - actual[i]);
    const double mse = sum / double(expected.size());
    return mse == 0 ? 200.0 : 10.0 * std::log10(1.0 / mse);
}

// Pixels some instance changed visibly: any channel off the background by
// more than 1% of full scale. The shapes' faint tails (the CPU engine cuts
// them at its own small thresholds) stay out of the count.
double coverageOf(const RenderedOutput& output, const std::array<float, 4>& background, bool colour) {
    const uint32_t pixels = output.levels[0].width * output.levels[0].height;
    uint32_t covered = 0;
    for (uint32_t p = 0; p < pixels; ++p) {
        const std::vector<double> value = pixelOf(output, 0, p);
        bool changed = false;
        for (uint32_t c = 0; c < value.size(); ++c)
            changed |= std::fabs(value[c] - background[colour ? c : 0]) > 0.01;
        covered += changed ? 1 : 0;
    }
    return double(covered) / pixels;
}

std::vector<PatternCase> agreementCases() {
    std::vector<PatternCase> cases;
    // Every shape, grey 8-bit, add and maximum, on a deep tree (walked by
    // the workers).
 // Shape 16 (the disc's height plus the parameter) is left out: the
    // CPU engine adds the parameter over the instance's whole box, the GPU
    // program only inside the disc.
    for (uint32_t shape = 0; shape < binary::kPatternShapeCount - 1; ++shape) {
        PatternCase c;
        c.name = "grey shape " + std::to_string(shape) + (shape % 2 ? " maximum" : " add");
        c.node.bitDepth = 0;
        c.node.log2Width = c.node.log2Height = 8;
        c.node.falloff = 0.6f;
        c.node.background = {0.05f, 0, 0, 0};
        c.node.seed = 17 + shape;
        const auto parameters = patternParameters({1, 1, 1, 0.7f}, 0.9f, 0.03f * float(shape), 0.3f, 0.1f, 0.05f);
        c.tree = patternQuadtree(shape, shape % 2 == 1, 7, parameters);
        if (shape == 4) c.coverageSlack = 0.02;
        cases.push_back(std::move(c));
    }
    // Colour, add and over; float grey; 16-bit grey.
    for (uint32_t variant = 0; variant < 2; ++variant) {
        PatternCase c;
        c.name = variant ? "colour over" : "colour add";
        c.node.colour = true;
        c.node.bitDepth = 0;
        c.node.log2Width = c.node.log2Height = 8;
        c.node.background = {0.1f, 0.2f, 0.3f, 0.5f};
        const auto parameters = patternParameters({0.8f, 0.3f, 0.5f, 0.6f}, 1.3f, 0.1f, 0.2f, 0.3f, 0.2f);
        c.tree = patternQuadtree(1 + 2 * variant, variant == 1, 6, parameters);
        if (variant == 1) c.coverageSlack = 0.02;
        cases.push_back(std::move(c));
    }
    for (uint32_t depth : {1u, 3u}) {
        PatternCase c;
        c.name = depth == 1 ? "16-bit grey discs" : "float grey discs";
        c.node.bitDepth = depth;
        c.node.log2Width = 7;
        c.node.log2Height = 8;
        c.node.falloff = 0.5f;
        c.node.weightScale = 1.5f;
        c.tree = patternQuadtree(2, false, 6, patternParameters({1, 1, 1, 0.8f}, 1.1f, 0.0f, 0.0f, 0.2f, 0.1f));
        cases.push_back(std::move(c));
    }
    // Image stamps of another pattern's image in 8-bit colour and in float:
    // groups 0 (bilinear add), 1 (bilinear over), 9 (nearest over) and 11
    // (nearest over of a premultiplied image).
    for (uint32_t group : {0u, 1u, 9u, 11u}) {
        for (uint32_t depth : {0u, 3u}) {
            PatternCase c;
            c.name = "stamps of group " + std::to_string(group) + (depth == 0 ? " 8-bit" : " float");
            c.node.colour = true;
            c.node.bitDepth = depth;
            c.node.log2Width = c.node.log2Height = 8;
            c.node.background = {0.2f, 0.2f, 0.2f, 1.0f};
            c.node.falloff = 0.6f;
            c.node.seed = 5 + group;
            const auto parameters = patternParameters({1.0f, 0.8f, 0.6f, 0.9f}, 0.8f, 0.02f, 0.0f, 0.05f, 0.05f);
            c.tree.records.push_back(imagePlacement(0, group, parameters, {1}));
            c.tree.records.push_back(imagePlacement(0, group, parameters, {2}));
            c.tree.records.push_back(imagePlacement(0, group, parameters));
            c.node.images = {0};
            c.stamps = true;
            cases.push_back(std::move(c));
        }
    }
    return cases;
}

class GlPatternAgreementTest : public GpuAgreementTest {
protected:
    struct CaseAgreement {
        double psnr = 0, cpuCoverage = 0, gpuCoverage = 0;
    };
    // Output i of the linked cases on both engines: the GPU engine's PSNR
    // against the CPU engine and the coverage of each, printed.
    CaseAgreement measureCase(uint32_t i, const PatternCase& c) {
        RenderedOutput expected, actual;
        renderOnBoth(i, c.name, expected, actual);
        if (HasFatalFailure()) return {};
        EXPECT_EQ(actual.levels[0].bytes.size(), expected.levels[0].bytes.size()) << c.name;
        if (actual.levels[0].bytes.size() != expected.levels[0].bytes.size()) return {};
        const CaseAgreement agreement{psnrOf(valuesOf(expected), valuesOf(actual)),
                                      coverageOf(expected, c.node.background, c.node.colour),
                                      coverageOf(actual, c.node.background, c.node.colour)};
        std::printf("%-44s PSNR %6.2f dB, coverage CPU %.4f GPU %.4f\n", c.name.c_str(), agreement.psnr,
                    agreement.cpuCoverage, agreement.gpuCoverage);
        return agreement;
    }
    Bytes assemblyOf(const std::vector<PatternCase>& cases) {
        std::vector<NodeSpec> nodes;
        std::vector<OutputSpec> outputs;
        Bytes blobs;
        const bool stamps = std::any_of(cases.begin(), cases.end(), [](const PatternCase& c) { return c.stamps; });
        if (stamps) {
            const PatternTestTree discs = stampSourceDiscs();
            nodes.push_back(patternDefinition(stampSourceNode(), &discs, blobs));
        }
        for (const PatternCase& c : cases) {
            outputs.push_back({uint32_t(outputs.size() + 1), imageOutput(formatOf(c.node), 1), uint32_t(nodes.size())});
            const std::vector<uint32_t> table = c.stamps ? std::vector<uint32_t>{0} : std::vector<uint32_t>{};
            nodes.push_back(patternDefinition(c.node, &c.tree, blobs, table));
        }
        AssemblySpec assembly{9, 0, {graphOf(nodes, outputs)}};
        assembly.blobs = std::move(blobs);
        return writeAssembly(assembly);
    }
    static uint32_t formatOf(const PatternTestNode& node) {
        switch (node.bitDepth) {
        case 0: return node.colour ? KorvalithPixelFormat_RGBA8 : KorvalithPixelFormat_L8;
        case 1: return node.colour ? KorvalithPixelFormat_RGBA16 : KorvalithPixelFormat_L16;
        default: return node.colour ? KorvalithPixelFormat_RGBA32F : KorvalithPixelFormat_L32F;
        }
    }
    // Output i of a new handle of the OpenGL engine's binary on `workers`
    // enabled workers.
    RenderedOutput renderOnWorkers(uint32_t output, uint32_t workers) {
        KorvalithHardResources_ resources{};
        for (uint32_t w = 0; w < KorvalithMaxWorkers; ++w) resources.workerDisabled[w] = w >= workers ? 1 : 0;
        KorvalithHandle_* handle = nullptr;
        const AlignedBytes& binary = gpuEngine->binary;
        EXPECT_EQ(gpuEngine->functions().handleInit(&handle, gpuEngine->context, binary.data(), binary.size(), &resources),
                  0u);
        if (handle == nullptr) return {};
        gpuEngine->host->attach(handle);
        EXPECT_EQ(gpuEngine->host->render(handle, {output}), 0u);
        RenderedOutput out = gpuEngine->host->takeOutput(handle, output);
        EXPECT_EQ(gpuEngine->functions().handleRelease(handle), 0u);
        return out;
    }
};

TEST_P(GlPatternAgreementTest, PatternsAgreeWithTheCpuEngine) {
    const std::vector<PatternCase> cases = agreementCases();
    const Bytes assembly = assemblyOf(cases);
    ASSERT_NO_FATAL_FAILURE(cpu->link(assembly));
    ASSERT_NO_FATAL_FAILURE(gpuEngine->link(assembly));
    for (uint32_t i = 0; i < cases.size(); ++i) {
        const PatternCase& c = cases[i];
        CaseAgreement a;
        ASSERT_NO_FATAL_FAILURE(a = measureCase(i, c));
        EXPECT_GE(a.psnr, 35.0) << c.name;
        EXPECT_NEAR(a.gpuCoverage, a.cpuCoverage, c.coverageSlack) << c.name;
        EXPECT_GT(a.cpuCoverage, 0.05) << c.name << ": the case must cover part of the image";
    }
}

// Beside the agreement cases, a tree deep enough (349,525 instances) that
// every worker fills its instance buffers (5,460 instances each) and hands
// them to the render thread to draw while the others walk on.
TEST_P(GlPatternAgreementTest, OneWorkerAndEveryWorkerGiveTheSameImage) {
    std::vector<PatternCase> cases = agreementCases();
    PatternCase deep;
    deep.name = "grey discs, 10 levels";
    deep.node.bitDepth = 0;
    deep.node.log2Width = deep.node.log2Height = 8;
    deep.node.falloff = 0.5f;
    deep.tree = patternQuadtree(2, false, 10, patternParameters({1, 1, 1, 0.05f}, 0.9f, 0.0f, 0.0f, 0.1f, 0.1f));
    cases.push_back(std::move(deep));
    ASSERT_NO_FATAL_FAILURE(gpuEngine->link(assemblyOf(cases)));
    for (uint32_t i = 0; i < cases.size(); ++i) {
        const PatternCase& c = cases[i];
        const RenderedOutput one = renderOnWorkers(i, 1);
        const RenderedOutput all = renderOnWorkers(i, KorvalithMaxWorkers);
        ASSERT_EQ(one.levels.size(), 1u) << c.name;
        ASSERT_EQ(all.levels.size(), 1u) << c.name;
        const bool exact = !c.node.colour && c.node.bitDepth == 0;
        if (exact) {
            EXPECT_TRUE(one.levels[0].bytes == all.levels[0].bytes) << c.name;
        } else {
            expectAgreement(one, all, toleranceOf(one.texture.pixelFormat, 0.0), c.name);
        }
    }
}

// A deep pattern rendered on every worker a thousand times, each time by a
// new handle (a handle keeps its results): every render gives the first
// render's bytes.
TEST_P(GlPatternAgreementTest, AThousandRendersGiveTheSameBytes) {
    PatternCase c;
    c.node.bitDepth = 0;
    c.node.log2Width = c.node.log2Height = 6;
    c.node.falloff = 0.7f;
    c.tree = patternQuadtree(3, false, 7, patternParameters({1, 1, 1, 0.5f}, 1.0f, 0.05f, 0.0f, 0.05f, 0.0f));
    ASSERT_NO_FATAL_FAILURE(gpuEngine->link(assemblyOf({c})));
    const RenderedOutput first = renderOnWorkers(0, KorvalithMaxWorkers);
    ASSERT_EQ(first.levels.size(), 1u);
    for (uint32_t i = 1; i < 1000; ++i) {
        const RenderedOutput again = renderOnWorkers(0, KorvalithMaxWorkers);
        ASSERT_EQ(again.levels.size(), 1u) << "render " << i;
        ASSERT_TRUE(again.levels[0].bytes == first.levels[0].bytes) << "render " << i;
    }
}

// Wrapping against the CPU engine. Instances that lie wholly outside the
// domain are moved into it by whole domain sizes and drawn once, alike on
// both engines. Instances across an edge are where the engines differ by
// definition: the GPU draws one copy per domain size the instance reaches
// and nothing outside the image, while the CPU engine also writes the part
// of a copy left of column 0 or above row 0 at the opposite edge, on top of
// the copy already there. Such a case is an entry of kKnownWrapDifferences,
// which names the difference and the PSNR below which it takes the case,
// and must go past the agreement bound (an entry the output no longer
// needs fails too).
struct KnownWrapDifference {
    const char* difference;
    const char* name; // the case
    double psnrBelow;
};
constexpr KnownWrapDifference kKnownWrapDifferences[] = {
    {"copies across the left or top edge written again at the opposite edge by the CPU engine",
     "discs across the right and bottom edges", 35.0},
};

TEST_P(GlPatternAgreementTest, WrappedPatternsAgreeWithTheCpuEngine) {
    std::vector<PatternCase> cases;
    for (uint32_t tiling : {1u, 3u}) {
        // The node offset of 1 moves every level's instances by whole
        // domain sizes out of the domain; each lies inside its cell.
        PatternCase c;
        c.name = std::string("discs moved into the domain along ") + (tiling == 3 ? "x and y" : "x");
        c.node.bitDepth = 0;
        c.node.log2Width = c.node.log2Height = 7;
        c.node.tiling = tiling;
        c.node.falloff = 0.6f;
        c.node.background = {0.05f, 0, 0, 0};
        c.tree = patternQuadtree(2, false, 4,
                                 patternParameters({1, 1, 1, 0.8f}, 0.4f, 0.0f, 0.0f, 1.0f, tiling == 3 ? 1.0f : 0.0f));
        cases.push_back(std::move(c));
    }
    PatternCase across;
    across.name = "discs across the right and bottom edges";
    across.node.bitDepth = 0;
    across.node.log2Width = across.node.log2Height = 7;
    across.node.tiling = 3;
    across.node.falloff = 0.6f;
    across.tree = patternQuadtree(2, false, 3, patternParameters({1, 1, 1, 0.8f}, 0.6f, 0.0f, 0.0f, 0.3f, 0.3f));
    cases.push_back(std::move(across));

    const Bytes assembly = assemblyOf(cases);
    ASSERT_NO_FATAL_FAILURE(cpu->link(assembly));
    ASSERT_NO_FATAL_FAILURE(gpuEngine->link(assembly));
    for (uint32_t i = 0; i < cases.size(); ++i) {
        const PatternCase& c = cases[i];
        CaseAgreement a;
        ASSERT_NO_FATAL_FAILURE(a = measureCase(i, c));
        const double psnr = a.psnr, cpuCoverage = a.cpuCoverage, gpuCoverage = a.gpuCoverage;
        EXPECT_GT(cpuCoverage, 0.05) << c.name << ": the case must cover part of the image";
        const auto known = std::find_if(std::begin(kKnownWrapDifferences), std::end(kKnownWrapDifferences),
                                        [&](const KnownWrapDifference& k) { return c.name == k.name; });
        if (known != std::end(kKnownWrapDifferences)) {
            EXPECT_LT(psnr, known->psnrBelow) << c.name << ": no longer shows " << known->difference;
            continue;
        }
        EXPECT_GE(psnr, 35.0) << c.name;
        EXPECT_NEAR(gpuCoverage, cpuCoverage, c.coverageSlack) << c.name;
    }
}

// Placement functions that sample an image: the walk reads the image back
// before it runs them, on the render thread and, the tree being deep, on
// the workers too, whose value blocks are copies of the render thread's.
// Offsets sampled from a uniform colour node draw exactly what the same
// offsets given as constants draw, on one worker and on every worker, on
// the GPU engine and on the CPU engine, and the two engines agree as the
// other patterns do.
TEST_P(GlPatternAgreementTest, PlacementFunctionsSampleTheImagesOfTheirNode) {
    constexpr float kOffsetX = 0.125f, kOffsetY = 0.0625f;
    PatternTestNode node;
    node.bitDepth = 0;
    node.log2Width = node.log2Height = 7;
    node.falloff = 0.6f;
    node.seed = 23;
    const PatternTestTree tree =
        patternQuadtree(2, false, 7, patternParameters({1, 1, 1, 0.5f}, 0.8f, 0.0f, 0.0f, kOffsetX, kOffsetY));
    std::map<int, PlacementCode> sampled;
    for (int record = 0; record < int(tree.records.size()); ++record) {
        PlacementCode code;
        const uint32_t position = code.position.parameter(8, linker::dyncl::FunctionValueType_Float2);
        const uint32_t colour = code.position.sample(linker::dyncl::FunctionNodeType_SampleColor, position, 0, 0,
                                                     linker::dyncl::FunctionValueType_Float4);
        code.position.swizzle(colour, 0 | 1 << 2, linker::dyncl::FunctionValueType_Float2);
        sampled.emplace(record, std::move(code));
    }
    // Node 0 the uniform colour the offsets are sampled from; output 1 the
    // sampled offsets, output 2 the constant ones.
    Bytes blobs;
    Bytes colourWords;
    for (float value : {kOffsetX, kOffsetY, 0.0f, 1.0f}) appendU32(colourWords, f32Bits(value));
    std::vector<NodeSpec> nodes = {{assemblyNodeWord(13, 5, 5, 3, 1), colourWords}};
    nodes.push_back(patternDefinition(node, &tree, blobs, {0}, sampled));
    nodes.push_back(patternDefinition(node, &tree, blobs));
    const std::vector<OutputSpec> outputs = {{1, imageOutput(KorvalithPixelFormat_L8, 1), 1},
                                             {2, imageOutput(KorvalithPixelFormat_L8, 1), 2}};
    AssemblySpec assembly{9, 0, {graphOf(nodes, outputs)}};
    assembly.blobs = std::move(blobs);
    const Bytes linked = writeAssembly(assembly);
    ASSERT_NO_FATAL_FAILURE(cpu->link(linked));
    ASSERT_NO_FATAL_FAILURE(gpuEngine->link(linked));
    RenderedOutput cpuFromImage, gpuFromImage, cpuFromConstants, gpuFromConstants;
    ASSERT_NO_FATAL_FAILURE(renderOnBoth(0, "sampled offsets", cpuFromImage, gpuFromImage));
    ASSERT_NO_FATAL_FAILURE(renderOnBoth(1, "constant offsets", cpuFromConstants, gpuFromConstants));
    EXPECT_TRUE(cpuFromImage.levels[0].bytes == cpuFromConstants.levels[0].bytes) << "on the CPU engine";
    EXPECT_GE(psnrOf(valuesOf(cpuFromImage), valuesOf(gpuFromImage)), 35.0);
    for (uint32_t workers : {1u, uint32_t(KorvalithMaxWorkers)}) {
        const RenderedOutput fromImage = renderOnWorkers(0, workers);
        const RenderedOutput fromConstants = renderOnWorkers(1, workers);
        ASSERT_EQ(fromImage.levels.size(), 1u) << workers << " workers";
        ASSERT_EQ(fromConstants.levels.size(), 1u) << workers << " workers";
        EXPECT_GT(coverageOf(fromConstants, node.background, false), 0.05) << "the tree must draw";
        EXPECT_TRUE(fromImage.levels[0].bytes == fromConstants.levels[0].bytes) << workers << " workers";
    }
}

} // namespace
} // namespace korvalith::testing

namespace korvalith::testing {
KORVALITH_GPU_AGREEMENT_SUITE(GlPatternAgreementTest);
} // namespace korvalith::testing
