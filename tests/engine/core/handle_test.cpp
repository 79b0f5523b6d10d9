/*
 * Checks the life of a handle from a built binary: creation with its validation, the descriptors a
 * host can query, and the links between nodes that invalidation follows. Most tests build a small
 * graph with EngineBinaryBuilder, turn it into a handle in the fixture's context and inspect the
 * result through the public calls or the graph itself. For malformed input, a well-formed binary
 * is built first and then patched at one place, so that a single check is responsible for the
 * refusal.
 */
#include "engine/core/handle.h"
#include "tests/engine/core/handle_test_graphs.h"

#include <gtest/gtest.h>

using namespace korvalith;
using namespace korvalith::testing;

namespace {

// Two nodes with three outputs and two inputs. The image input has no users, and the second image
// output has no fixed size; the descriptor test relies on both. The engine id is a parameter so
// that a binary for another platform can be built from the same graph.
BuiltBinary twoNodeBinary(uint32_t engineId = KorvalithEngineID_sse2) {
    EngineBinaryBuilder builder(engineId);
    const uint32_t grey = addUniform(builder, 0.25f);
    const uint32_t colour = addUniform(builder, 0.5f, true, 6);
    builder.addImageOutput(7, grey, KorvalithPixelFormat_L8);
    builder.addImageOutput(9, colour, KorvalithPixelFormat_RGBA16, 3, /*dynamicSize=*/true);
    builder.addValueOutput(11, grey, KorvalithIOType_Float);
    builder.addInput(100, KorvalithIOType_Float, {0x3F800000}, {grey});
    builder.addInput(101, KorvalithIOType_Image, {0, 0}, {});
    return builder.build();
}

class HandleTest : public FakeEngineTest {};

} // namespace

TEST_F(HandleTest, CreationRefusesBadArgumentsAndBinaries) {
    const BuiltBinary good = twoNodeBinary();
    // The copy starts 8 bytes into an aligned buffer, so its contents are valid and only the
    // address is wrong.
    AlignedBytes shifted(good.bytes.size() + 8);
    std::memcpy(shifted.data() + 8, good.bytes.data(), good.bytes.size());
    BuiltBinary badHeader = twoNodeBinary();
    badHeader.bytes.data()[1] |= 0x80; // bit 15
    const BuiltBinary otherEngine = twoNodeBinary(KorvalithEngineID_vk);
    EngineBinaryBuilder noCode;
    // Clears the word that names the native code target, leaving the rest of the graph valid.
    noCode.setTargetWord(0);
    addUniform(noCode, 1.0f);
    const BuiltBinary withoutNativeCode = noCode.build();
    EngineBinaryBuilder cycle;
    const uint32_t first = addUniform(cycle, 1.0f);
    addBlend(cycle, first, first);
    BuiltBinary forwardInput = cycle.build();
    // Point the blend's second input list entry at itself.
    const uint32_t self = 1;
    // List entries are 4 bytes and the uniform node contributes none, so offset 4 is the blend's
    // second input. The blend is node 1, and an input must have a lower index than its node; 1
    // breaks that rule by one.
    std::memcpy(forwardInput.bytes.data() + forwardInput.layout.nodeInputsOffset + 4, &self, 4);

    struct Case {
        const char* name;
        bool nullOut;
        KorvalithContext_* context;
        const void* binary;
        uint64_t size;
        KorvalithErrorCode expected;
    };
    const Case cases[] = {
        {"null out", true, context, good.bytes.data(), good.bytes.size(), KorvalithErrorCode_InvalidHandle},
        {"null context", false, nullptr, good.bytes.data(), good.bytes.size(), KorvalithErrorCode_InvalidContext},
        {"null binary", false, context, nullptr, 0, KorvalithErrorCode_InvalidArgument},
        {"unaligned", false, context, shifted.data() + 8, good.bytes.size(), KorvalithErrorCode_UnalignedBinary},
        {"header bit 15", false, context, badHeader.bytes.data(), badHeader.bytes.size(),
         KorvalithErrorCode_BadBinaryHeader},
        {"other engine", false, context, otherEngine.bytes.data(), otherEngine.bytes.size(),
         KorvalithErrorCode_WrongPlatform},
        {"no native code", false, context, withoutNativeCode.bytes.data(), withoutNativeCode.bytes.size(),
         KorvalithErrorCode_UnsupportedNativeCode},
        {"input at or after its node", false, context, forwardInput.bytes.data(), forwardInput.bytes.size(),
         KorvalithErrorCode_MalformedBinary},
        {"truncated", false, context, good.bytes.data(), 40, KorvalithErrorCode_MalformedBinary},
    };
    for (const Case& c : cases) {
        KorvalithHandle_* handle = nullptr;
        // Each case differs from a successful call in one respect, so the expected code identifies
        // the check that caught it.
        EXPECT_EQ(korvalithHandleInit(c.nullOut ? nullptr : &handle, c.context, c.binary, c.size, nullptr),
                  c.expected)
            << c.name;
        // A failed creation must leave the caller's pointer null. In the first case the pointer is
        // never passed, so there this holds trivially.
        EXPECT_EQ(handle, nullptr) << c.name;
    }
}

TEST_F(HandleTest, Descriptors) {
    const BuiltBinary binary = twoNodeBinary();
    KorvalithHandle_* handle = makeHandle(binary);
    ASSERT_NE(handle, nullptr);

    KorvalithHandleDesc desc{};
    EXPECT_EQ(korvalithHandleGetDesc(nullptr, &desc), KorvalithErrorCode_InvalidHandle);
    EXPECT_EQ(korvalithHandleGetDesc(handle, nullptr), KorvalithErrorCode_InvalidArgument);
    ASSERT_EQ(korvalithHandleGetDesc(handle, &desc), 0u);
    EXPECT_EQ(desc.outputCount, 3u);
    EXPECT_EQ(desc.inputCount, 2u);
    EXPECT_EQ(desc.formatVersion, 14);
    EXPECT_EQ(desc.platformId, 19);

    KorvalithOutputDesc output{};
    // Both the index and the pointer are bad here, and the index error wins: the range is checked
    // before the pointer.
    EXPECT_EQ(korvalithHandleGetOutputDesc(handle, 3, nullptr), KorvalithErrorCode_IndexOutOfRange);
    EXPECT_EQ(korvalithHandleGetOutputDesc(handle, 0, nullptr), KorvalithErrorCode_InvalidArgument);
    ASSERT_EQ(korvalithHandleGetOutputDesc(handle, 0, &output), 0u);
    EXPECT_EQ(output.uid, 7u);
    EXPECT_EQ(output.width, 16u);
    EXPECT_EQ(output.height, 16u);
    EXPECT_EQ(output.pixelFormat, KorvalithPixelFormat_L8);
    EXPECT_EQ(output.mipCount, 1);
    EXPECT_EQ(output.state, 0u);
    EXPECT_EQ(output.type, KorvalithIOType_Image);
    ASSERT_EQ(korvalithHandleGetOutputDesc(handle, 1, &output), 0u);
    EXPECT_EQ(output.width, 0u); // the size is not fixed
    EXPECT_EQ(output.height, 0u);
    EXPECT_EQ(output.pixelFormat, KorvalithPixelFormat_RGBA16);
    EXPECT_EQ(output.mipCount, 3);
    ASSERT_EQ(korvalithHandleGetOutputDesc(handle, 2, &output), 0u);
    // A value output has no image properties, so the format reads 255 and the mip count 0.
    EXPECT_EQ(output.pixelFormat, 255);
    EXPECT_EQ(output.mipCount, 0);
    EXPECT_EQ(output.type, KorvalithIOType_Float);

    KorvalithInputDesc input{};
    EXPECT_EQ(korvalithHandleGetInputDesc(handle, 2, &input), KorvalithErrorCode_IndexOutOfRange);
    ASSERT_EQ(korvalithHandleGetInputDesc(handle, 0, &input), 0u);
    EXPECT_EQ(input.uid, 100u);
    EXPECT_EQ(input.type, KorvalithIOType_Float);
    float value = 0;
    std::memcpy(&value, input.value, 4);
    EXPECT_EQ(value, 1.0f); // the default from InitialValues

    KorvalithInputImageDesc image{};
    // The two errors are distinct: input 0 is a float, while input 1 is an image input that no
    // node uses and so has nothing to describe.
    EXPECT_EQ(korvalithHandleGetInputImageDesc(handle, 0, &image), KorvalithErrorCode_NotImageInput);
    EXPECT_EQ(korvalithHandleGetInputImageDesc(handle, 1, &image), KorvalithErrorCode_ImageInputUnused);

    // Starts as a non-null value, so reading null afterwards shows that the call wrote to it.
    void* user = reinterpret_cast<void*>(1);
    EXPECT_EQ(korvalithHandleGetUserData(handle, &user), 0u);
    EXPECT_EQ(user, nullptr);
    // The address of desc serves merely as a recognisable pointer; its contents do not matter.
    EXPECT_EQ(korvalithHandleSetUserData(handle, &desc), 0u);
    EXPECT_EQ(*reinterpret_cast<void**>(handle), &desc); // the handle's first word
    EXPECT_EQ(korvalithHandleGetParentContext(handle), context);
    EXPECT_EQ(korvalithHandleGetParentContext(nullptr), nullptr);

    // 15 is accepted for both arguments and 16 is refused, so the limit sits between them.
    EXPECT_EQ(korvalithHandleSetMaxNodeSize(handle, 15, 15), 0u);
    EXPECT_EQ(korvalithHandleSetMaxNodeSize(handle, 16, 0), KorvalithErrorCode_InvalidArgument);
    EXPECT_EQ(korvalithHandleSetMaxNodeSize(nullptr, 1, 1), KorvalithErrorCode_InvalidHandle);
}

TEST_F(HandleTest, OutputValueTypeIsReportedOnlyToNewerHosts) {
    // The version is given when a context is created, so the fixture's context is replaced before
    // the handle is made.
    ASSERT_EQ(korvalithContextRelease(context), 0u);
    ASSERT_EQ(korvalithContextInitImpl(&context, nullptr, 0x10007, 0), 0u);
    KorvalithHandle_* handle = makeHandle(twoNodeBinary());
    KorvalithOutputDesc output;
    // The fill pattern tells an untouched field from one set to zero: type must still read
    // 0xABABABAB after a successful call.
    std::memset(&output, 0xAB, sizeof(output));
    ASSERT_EQ(korvalithHandleGetOutputDesc(handle, 2, &output), 0u);
    EXPECT_EQ(output.type, 0xABABABABu);
}

TEST_F(HandleTest, DependentsAreListedInDescendingOrder) {
    EngineBinaryBuilder builder;
    const uint32_t a = addUniform(builder, 0.1f);
    const uint32_t b = addUniform(builder, 0.2f);
    addBlend(builder, a, b);
    addBlend(builder, b, a);
    addBlend(builder, a, a);
    KorvalithHandle_* handle = makeHandle(builder.build());
    const engine::NodeState& first = handle->graph.nodes[a];
    // There is one entry per input link, not per dependent node. The blends are nodes 2, 3 and 4;
    // node 4 reads a twice and is listed twice, which gives four entries for a and two for b.
    ASSERT_EQ(first.dependentCount, 4u);
    EXPECT_EQ(std::vector<uint32_t>(first.dependents, first.dependents + 4), (std::vector<uint32_t>{4, 4, 3, 2}));
    EXPECT_EQ(handle->graph.nodes[b].dependentCount, 2u);
    EXPECT_EQ(handle->graph.nodes[4].inputCount, 2u);
}

TEST_F(HandleTest, InvalidationReachesDependentsOfANodeWithoutAResult) {
    EngineBinaryBuilder builder;
    const uint32_t a = addUniform(builder, 0.1f);
    const uint32_t b = addUniform(builder, 0.2f);
    const uint32_t c = addBlend(builder, a, b);
    const uint32_t d = addBlend(builder, c, c); // reconverges on c
    builder.addValueOutput(1, d, KorvalithIOType_Float);
    builder.addValueOutput(2, c, KorvalithIOType_Float);
    KorvalithHandle_* handle = makeHandle(builder.build());
    // The second job keeps c cached through the first; value outputs keep
    // their own node's result.
    const uint32_t first[] = {0}, second[] = {1};
    // Both jobs are queued before the start, because the first one would otherwise release c once
    // d had read it.
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, first, 1, 1), 0u);
    ASSERT_EQ(korvalithHandlePushOutputs(handle, 0, second, 1, 2), 0u);
    ASSERT_EQ(korvalithHandleStart(handle, 0), 0u);
    ASSERT_EQ(handle->graph.nodes[a].result, nullptr); // released once c had read it
    ASSERT_NE(handle->graph.nodes[c].result, nullptr);
    ASSERT_NE(handle->graph.nodes[d].result, nullptr);
    // a holds no result any more, yet c and d were computed from it. Stopping at a node without a
    // result would leave both of them stale.
    engine::invalidateFrom(*handle, a);
    EXPECT_EQ(handle->graph.nodes[c].result, nullptr);
    EXPECT_EQ(handle->graph.nodes[d].result, nullptr);
}

// Value slots that would let a binary, or a host's plain push, supply a
// pointer the engine follows are refused.
TEST_F(HandleTest, InputSlotsMayNotSitOnTheHeaderOrOverAPointer) {
    // The slot is a 16-bit field 2 bytes into the input record. It is overwritten after the build
    // to get placements chosen by the test.
    auto withPatchedSlot = [](uint32_t input, uint16_t slot) {
        EngineBinaryBuilder builder;
        const uint32_t node = addUniform(builder, 0.5f);
        builder.addInput(1, KorvalithIOType_String, {0, 0}, {node});
        builder.addInput(2, KorvalithIOType_Float2, {0, 0}, {node});
        BuiltBinary binary = builder.build();
        std::memcpy(binary.bytes.data() + binary.layout.inputRecordOffsets[input] + 2, &slot, 2);
        return binary;
    };
    // The string occupies words 16 and 17, and a Float2 at 20 covers 20 and 21, so nothing
    // overlaps.
    const BuiltBinary valid = withPatchedSlot(1, 20); // apart from the string's pair at 16
    const BuiltBinary onHeader = withPatchedSlot(0, 1);
    // A Float2 at 17 covers 17 and 18, so a push of two plain floats would overwrite half of the
    // pointer pair.
    const BuiltBinary overPointer = withPatchedSlot(1, 17); // covers the pair's second word
    KorvalithHandle_* handle = nullptr;
    // The patched but valid binary must load, which shows that the refusals below come from the
    // slot and not from the patching.
    EXPECT_NE(makeHandle(valid), nullptr);
    EXPECT_EQ(korvalithHandleInit(&handle, context, onHeader.bytes.data(), onHeader.bytes.size(), nullptr),
              KorvalithErrorCode_MalformedBinary);
    EXPECT_EQ(korvalithHandleInit(&handle, context, overPointer.bytes.data(), overPointer.bytes.size(), nullptr),
              KorvalithErrorCode_MalformedBinary);
    EXPECT_EQ(handle, nullptr);
}
