// Linked binaries rendered by the real engine core on the fake backend:
// after a relink the engine takes the old handle's results through the
// cache mapping the linker wrote, and computes only what changed.
#include "engine/core/handle.h"
#include "tests/engine/core/handle_test_graphs.h"
#include "tests/linker/link_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korvalith::testing {
namespace {

constexpr uint32_t kUnit = 1; // push user value: the unit takes part in the mapping
constexpr uint32_t kCropInput = 30;
constexpr uint32_t kValueOutput = 1;
constexpr uint32_t kIdentityTransform = 31; // filter level 31, identity matrix, no offset or background

// A colour and a grey source (nodes 0, 1), their blend (2) whose crop comes
// from float input 30, so that the blend is that input's one user, and a
// transform of the blend (3). Output 1 is the blend's value, output 2 the
// transform's image. A value output keeps its node's result cached; the
// inputs of a node and image outputs are released once no job needs them.
Bytes blendGraph() {
    GraphSpec graph;
    graph.states = {StateSpec{0,
                              0xFFFFFFFF,
                              {source(true, 2), source(false, 2), {nodeWord(3, 2, 0), words({3 << 6, 0, 1, kCropInput})},
                               {nodeWord(5, 2, 0), words({kIdentityTransform, 2})}}}};
    graph.outputs = {{1, typedOutput(KorvalithIOType_Float), 2}, {2, imageOutput(0x23), 3}};
    graph.inputs = {{kCropInput, KorvalithIOType_Float, {f32Bits(0.5f)}}};
    return writeAssembly(AssemblySpec{9, 0, {graph}});
}

class CacheRelinkTest : public FakeEngineTest {
protected:
    struct Relinked {
        KorvalithHandle_* handle;
        Bytes mapping;
    };

    // Links what the session holds into a new handle and the mapping from
    // the previous link's.
    Relinked link(const Bytes& previousMapping) {
        const void* data = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(korvalithLinkerHandleLink(session.handle, &data, &size), 0u);
        const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), size_t(size));
        expectEngineReads(bytes);
        KorvalithHandle_* handle = makeHandle(BuiltBinary{AlignedBytes(bytes), {}});
        const KorvalithCacheMapping_* mapping = nullptr;
        const auto* previous =
            previousMapping.empty() ? nullptr : reinterpret_cast<const KorvalithCacheMapping_*>(previousMapping.data());
        EXPECT_EQ(korvalithLinkerHandleGetCacheMapping(session.handle, &mapping, &size, previous), 0u);
        const auto* mappingBytes = reinterpret_cast<const uint8_t*>(mapping);
        return {handle, Bytes(mappingBytes, mappingBytes + size)};
    }

    // Renders the outputs and returns the nodes evaluated, in order. Image
    // outputs are taken and released.
    std::vector<uint32_t> render(KorvalithHandle_* handle, std::vector<uint32_t> outputUids) {
        fakeBackend().evaluated.clear();
        EXPECT_EQ(korvalithHandlePushOutputs(handle, KorvalithHandleFlag_ByUid, outputUids.data(),
                                             uint32_t(outputUids.size()), 1),
                  0u);
        EXPECT_EQ(korvalithHandleStart(handle, 0), 0u);
        for (uint32_t uid : outputUids) {
            if (uid == kValueOutput) continue;
            KorvalithTexture_ texture{};
            EXPECT_EQ(korvalithHandleGetOutputs(handle, KorvalithHandleFlag_ByUid, uid, 1, &texture), 0u) << uid;
            if (texture.buffer != nullptr) {
                EXPECT_EQ(korvalithContextTextureRelease(context, &texture), 0u);
            }
        }
        return fakeBackend().evaluated;
    }

    KorvalithErrorCode transfer(KorvalithHandle_* destination, KorvalithHandle_* source, const Bytes& mapping) {
        return korvalithHandleTransferCache(destination, source,
                                            reinterpret_cast<const KorvalithCacheMapping_*>(mapping.data()));
    }

    // Output 3: output 2 mirrored in x.
    void createMirroredOutput() {
        KorvalithLinkerOutputDesc desc{};
        desc.format = -1;
        desc.mipCount = -1;
        desc.mirrorFlags = 1;
        desc.width = -1;
        desc.height = -1;
        desc.baseOutputUid = 2;
        uint32_t uid = 0;
        ASSERT_EQ(korvalithLinkerHandleCreateOutputEx(session.handle, &uid, &desc), 0u);
        ASSERT_EQ(uid, 3u);
    }

    LinkerSession session;
};

TEST_F(CacheRelinkTest, ResultsThatSurviveARelinkAreNotComputedAgain) {
    ASSERT_EQ(session.push(blendGraph(), kUnit), 0u);
    const Relinked first = link({});
    EXPECT_EQ(render(first.handle, {kValueOutput}), (std::vector<uint32_t>{0, 1, 2}));

    // The crop input becomes a constant of its current value, and an output
    // is added: a shuffle (node 4) and a transform (node 5) behind node 3.
    ASSERT_EQ(session.push(blendGraph(), kUnit), 0u);
    const uint32_t half[4] = {f32Bits(0.5f), 0, 0, 0};
    ASSERT_EQ(korvalithLinkerConstifyInput(session.handle, kCropInput, half), 0u);
    createMirroredOutput();
    const Relinked second = link(first.mapping);
    EXPECT_EQ(transfer(second.handle, first.handle, first.mapping), KorvalithErrorCode_EmptyCacheMapping);
    ASSERT_EQ(transfer(second.handle, first.handle, second.mapping), 0u);
    EXPECT_EQ(render(second.handle, {kValueOutput}), (std::vector<uint32_t>{}));
    // The added output needs only its own nodes and the transform.
    EXPECT_EQ(render(second.handle, {2, 3}), (std::vector<uint32_t>{3, 4, 5}));
}

TEST_F(CacheRelinkTest, AConstantThatDiffersFromTheLiveValueRecomputesItsUsers) {
    ASSERT_EQ(session.push(blendGraph(), kUnit), 0u);
    const Relinked first = link({});
    render(first.handle, {kValueOutput});

    ASSERT_EQ(session.push(blendGraph(), kUnit), 0u);
    const uint32_t quarter[4] = {f32Bits(0.25f), 0, 0, 0};
    ASSERT_EQ(korvalithLinkerConstifyInput(session.handle, kCropInput, quarter), 0u);
    const Relinked second = link(first.mapping);
    ASSERT_EQ(transfer(second.handle, first.handle, second.mapping), 0u);
    EXPECT_EQ(render(second.handle, {kValueOutput}), (std::vector<uint32_t>{0, 1, 2}));

    // Live again: the slot starts with the old constant, so the blend
    // computed with it stays valid.
    ASSERT_EQ(session.push(blendGraph(), kUnit), 0u);
    const Relinked third = link(second.mapping);
    ASSERT_EQ(transfer(third.handle, second.handle, third.mapping), 0u);
    EXPECT_EQ(render(third.handle, {kValueOutput, 2}), (std::vector<uint32_t>{3}));
    float value = 0;
    std::memcpy(&value, third.handle->graph.mainValueBlock + engine::inputRecordOf(*third.handle, 0).valueSlot, 4);
    EXPECT_EQ(value, 0.25f);
}

} // namespace
} // namespace korvalith::testing
