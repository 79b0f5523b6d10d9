// Results carried from one handle to the handle of a re-linked graph on the
// GPU engines: an output rendered after another graph's render, its cached
// results taken over through the cache mapping, must be the image the same
// output gives from a fresh handle. A cropped image is first an output of
// its own (one level) and then stamped by a pattern too (which asks for its
// mip chain), and the other way round; a result kept from the first link
// that lacks the levels the second link's record asks for is computed
// again, not sampled at levels it does not have.
#include "tests/e2e/gl_agreement_fixture.h"
#include "tests/e2e/pattern_nodes.h"
#include "tests/support/pattern_definition_writer.h"

#include <string>
#include <vector>

namespace korvalith::testing {
namespace {

constexpr uint32_t kCropOutput = 1, kStampOutput = 2;
constexpr uint32_t kCropNode = 4;
constexpr uint32_t kPushUserValue = 7; // not 0: the graph takes part in the cache mapping

// Nodes 0-4 draw two rectangles in 32 x 32 colour; node 4, the cropped
// image, is output 1, and node 5 stamps it over a 128 x 128 background
// (output 2), with the pattern group of the case.
Bytes transferPackage(uint32_t group) {
    const Layout layout{true, 5, 5, 0};
    std::vector<NodeSpec> nodes = patternNodes(layout, 0);
    PatternTestNode stamps;
    stamps.colour = true;
    stamps.bitDepth = 0;
    stamps.log2Width = stamps.log2Height = 7;
    stamps.background = {0.2f, 0.2f, 0.2f, 1.0f};
    stamps.falloff = 0.6f;
    stamps.seed = 9;
    stamps.images = {kCropNode};
    PatternTestTree tree;
    const auto parameters = patternParameters({1.0f, 0.8f, 0.6f, 0.9f}, 0.7f, 0.02f, 0.0f, 0.05f, 0.05f);
    tree.records.push_back(imagePlacement(0, group, parameters, {1}));
    tree.records.push_back(imagePlacement(0, group, parameters, {2}));
    tree.records.push_back(imagePlacement(0, group, parameters));
    Bytes blobs;
    nodes.push_back(patternDefinition(stamps, &tree, blobs, {kCropNode}));
    AssemblySpec assembly{9, 0,
                          {graphOf(nodes, {{kCropOutput, imageOutput(KorvalithPixelFormat_RGBA8, 1), kCropNode},
                                           {kStampOutput, imageOutput(KorvalithPixelFormat_RGBA8, 1), 5}})}};
    assembly.blobs = std::move(blobs);
    return makePackage({{"assemblies/content/0000/graph.kvxasm", writeAssembly(assembly)}}, {"-m0=LZMA2"});
}

struct Link {
    AlignedBytes binary;
    Bytes mapping;
};

struct TransferCase {
    std::string name;
    // Outputs (uids, ascending) selected in the first link and in the one
    // after the transfer.
    std::vector<uint32_t> first, then;
    uint32_t group;                    // 0 bilinear add, 1 bilinear over
};

std::vector<TransferCase> transferCases() {
    std::vector<TransferCase> cases;
    for (uint32_t group : {0u, 1u}) {
        const std::string mode = group == 0 ? " (add stamps)" : " (over stamps)";
        cases.push_back({"mip chain asked after one level" + mode, {kCropOutput}, {kStampOutput}, group});
        cases.push_back({"one level asked after a mip chain" + mode, {kStampOutput}, {kCropOutput}, group});
        cases.push_back({"both after one level" + mode, {kCropOutput}, {kCropOutput, kStampOutput}, group});
    }
    return cases;
}

class GpuCacheTransferTest : public GpuAgreementTest {
protected:
    // The package linked with only the outputs given selected, and the
    // cache mapping against the previous link's (none: the first).
    Link linkSelecting(const Bytes& package, const std::vector<uint32_t>& outputs, const Bytes& previous) {
        Link link;
        KorvalithLinkerHandle_* linker = gpuEngine->linker;
        EXPECT_EQ(korvalithLinkerHandleSelectOutputs(linker, KorvalithLinkerSelect_Clear, 0), 0u);
        const KorvalithLinkerPushAssemblyDesc desc{KorvalithLinkerPushAssemblyType_Memory, package.data(),
                                                   package.size(), kPushUserValue};
        EXPECT_EQ(korvalithLinkerHandlePushAssemblyEx(linker, &desc), 0u);
        for (uint32_t output : outputs)
            EXPECT_EQ(korvalithLinkerHandleSelectOutputs(linker, KorvalithLinkerSelect_Add, output), 0u);
        const void* data = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(korvalithLinkerHandleLink(linker, &data, &size), 0u);
        if (data == nullptr) return link;
        link.binary = AlignedBytes(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
        const KorvalithCacheMapping_* mapping = nullptr;
        const auto* before = previous.empty() ? nullptr : reinterpret_cast<const KorvalithCacheMapping_*>(previous.data());
        EXPECT_EQ(korvalithLinkerHandleGetCacheMapping(linker, &mapping, &size, before), 0u);
        const auto* bytes = reinterpret_cast<const uint8_t*>(mapping);
        if (bytes != nullptr) link.mapping.assign(bytes, bytes + size);
        return link;
    }

    // A handle of the binary on one worker, so that a pattern's walk gives
    // the same bytes every time.
    KorvalithHandle_* newHandle(const AlignedBytes& binary) {
        KorvalithHardResources_ resources{};
        for (uint32_t w = 1; w < KorvalithMaxWorkers; ++w) resources.workerDisabled[w] = 1;
        KorvalithHandle_* handle = nullptr;
        EXPECT_EQ(gpuEngine->functions().handleInit(&handle, gpuEngine->context, binary.data(), binary.size(), &resources),
                  0u);
        if (handle != nullptr) gpuEngine->host->attach(handle);
        return handle;
    }

    // Every output of the handle (those the link selected, in the order of
    // their uids), rendered as one job and taken. As a host that keeps
    // results for its next render does, the same outputs follow as a
    // look-ahead job, which keeps every result they need cached.
    std::vector<RenderedOutput> renderAll(KorvalithHandle_* handle, size_t outputs) {
        std::vector<uint32_t> indices(outputs);
        for (uint32_t i = 0; i < outputs; ++i) indices[i] = i;
        const EngineFunctions& engine = gpuEngine->functions();
        EXPECT_EQ(engine.handlePushOutputs(handle, 0, indices.data(), uint32_t(outputs), 1), 0u);
        EXPECT_EQ(engine.handlePushOutputs(handle, KorvalithHandleFlag_LookAhead, indices.data(), uint32_t(outputs), 0),
                  0u);
        EXPECT_EQ(engine.handleStart(handle, 0), 0u);
        std::vector<RenderedOutput> rendered;
        for (uint32_t i : indices) rendered.push_back(gpuEngine->host->takeOutput(handle, i));
        return rendered;
    }

    void release(KorvalithHandle_* handle) { EXPECT_EQ(gpuEngine->functions().handleRelease(handle), 0u); }
};

TEST_P(GpuCacheTransferTest, AnOutputAfterATransferIsTheOutputOfAFreshHandle) {
    for (const TransferCase& c : transferCases()) {
        SCOPED_TRACE(c.name);
        const Bytes package = transferPackage(c.group);
        const Link first = linkSelecting(package, c.first, {});
        const Link then = linkSelecting(package, c.then, first.mapping);
        ASSERT_NE(first.binary.size(), 0u);
        ASSERT_NE(then.binary.size(), 0u);

        KorvalithHandle_* alone = newHandle(then.binary);
        ASSERT_NE(alone, nullptr);
        const std::vector<RenderedOutput> expected = renderAll(alone, c.then.size());
        release(alone);

        KorvalithHandle_* before = newHandle(first.binary);
        ASSERT_NE(before, nullptr);
        renderAll(before, c.first.size());
        KorvalithHandle_* after = newHandle(then.binary);
        ASSERT_NE(after, nullptr);
        ASSERT_EQ(gpuEngine->functions().handleTransferCache(
                      after, before, reinterpret_cast<const KorvalithCacheMapping_*>(then.mapping.data())),
                  0u);
        release(before);
        const std::vector<RenderedOutput> actual = renderAll(after, c.then.size());
        release(after);

        for (size_t i = 0; i < c.then.size(); ++i) {
            SCOPED_TRACE("output " + std::to_string(c.then[i]));
            ASSERT_EQ(expected[i].levels.size(), 1u);
            ASSERT_EQ(actual[i].levels.size(), 1u);
            EXPECT_TRUE(actual[i].levels[0].bytes == expected[i].levels[0].bytes);
        }
    }
}

} // namespace
} // namespace korvalith::testing

namespace korvalith::testing {
KORVALITH_GPU_AGREEMENT_SUITE(GpuCacheTransferTest);
} // namespace korvalith::testing
