/*
 * Exercises resource contexts, which record create, update and destroy operations for a later
 * submission while handing out handles and staging memory at once. Most tests record through the
 * context's function pointers and then read the stored operations back with walk(), which gathers
 * them through the visit() callback. Submitting a context executes its operations and returns it
 * to the pool, so the stored records are inspected before submitAndWait. Buffers and textures
 * outlive that submission, which is why tests release the handles that no destroy was recorded
 * for.
 */
#include "korvalith/render/qvr_pixel_format.h"
#include "render/memory/qvr_array.h"
#include "renderer/renderer_fixture.h"

#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace korvalith::render::test {
namespace {

// Result of one walk: records[i] and handles[i] belong to the same operation. recordSize has to be
// set before the walk, and 0 collects the handles with empty records.
struct Visit {
    std::vector<std::vector<uint8_t>> records;
    std::vector<QVRResourceHandle> handles;
    uint32_t recordSize = 0;
};

// Called once per visited operation, with the Visit as userData. It reads recordSize bytes, so
// that size must not exceed the stored record. A null record gives an empty vector, because both
// ends of the range are then null.
void visit(void* userData, const void* record, QVRResourceHandle handle) {
    auto* seen = static_cast<Visit*>(userData);
    const auto* bytes = static_cast<const uint8_t*>(record);
    seen->records.emplace_back(bytes, bytes ? bytes + seen->recordSize : bytes);
    seen->handles.push_back(handle);
}

// The local Visit can serve as callback data because forEachOperation makes its calls before it
// returns. The kind picks the operation list, the mask the device slots of interest.
Visit walk(QVRResourceContext* context, QVRResourceOpKind kind, uint32_t mask, uint32_t recordSize) {
    Visit seen;
    seen.recordSize = recordSize;
    context->forEachOperation(context->userData, kind, mask, &seen, visit);
    return seen;
}

using ResourceContexts = RendererTest;

TEST_F(ResourceContexts, EntriesAreWalkedAcrossBlocksInRecordingOrder) {
    QVRResourceContext* context = newContext();
    ASSERT_NE(context, nullptr);
    std::vector<QVRResourceHandle> created;
    // Storing the index in minFilter ties each record to its position. At 32 per block, 150
    // samplers fill four blocks and put 22 in a fifth, so the walk has to cross block borders.
    for (uint32_t i = 0; i < 150; ++i) { // samplers: 32 per block
        QVRSamplerDesc desc{};
        desc.minFilter = i;
        QVRResourceHandle handle = 0;
        context->createSampler(context->userData, &desc, &handle);
        ASSERT_NE(handle, 0u);
        created.push_back(handle);
    }
    const Visit seen = walk(context, QVRResourceOpKind_CreateSampler, 0xF, sizeof(QVRSamplerDesc));
    ASSERT_EQ(seen.handles, created);
    for (uint32_t i = 0; i < 150; ++i) {
        QVRSamplerDesc stored;
        std::memcpy(&stored, seen.records[i].data(), sizeof stored);
        EXPECT_EQ(stored.minFilter, i);
    }
    const auto* helper = acquire<IQVRResourceContextHelper>("IQVRResourceContextHelper");
    // The same context twice shows that the count is a plain sum over the array: 150 + 150, with
    // no check for duplicates.
    QVRResourceContext* both[] = {context, context};
    EXPECT_EQ(helper->countResourceOperations(2, both, QVRResourceOpKind_CreateSampler), 300u);
    const QVRResourceOperationLists* lists = context->getOperationLists(context->userData);
    uint32_t blocks = 0;
    // Blocks are linked backwards from the head through prev, while the walk above still delivered
    // the oldest entry first.
    for (const QVRResourceOpBlock* block = lists->heads[QVRResourceOpKind_CreateSampler]; block; block = block->prev)
        ++blocks;
    EXPECT_EQ(blocks, 5u);
    renderer->submitAndWait(1, &context, 0, nullptr);
}

TEST_F(ResourceContexts, DeviceMasksFilterEntriesButEveryDestroyIsVisited) {
    addDevice(0);
    addDevice(1);
    QVRResourceContext* context = newContext();
    QVRBufferDesc desc{};
    QVRResourceHandle a = 0, b = 0, c = 0;
    context->createBuffer(context->userData, &desc, &a); // mask 0xF
    context->setDeviceMask(context->userData, 0xFF);      // only slots 0 and 1 are registered
    context->createBuffer(context->userData, &desc, &b);
    context->setDeviceMask(context->userData, 0x2);
    context->createBuffer(context->userData, &desc, &c);
    EXPECT_EQ(context->getOperationLists(context->userData)->deviceMask, 0x2u);

    // An entry is visited when its mask shares a bit with the one asked for. The masks are 0xF for
    // a, 0x3 for b and 0x2 for c, so 0x1 finds a and b, 0x4 only a, and 0x2 all three. The
    // starting mask is not cut to the registered slots, which is why a matches slot 2.
    EXPECT_EQ(walk(context, QVRResourceOpKind_CreateBuffer, 0x1, 0).handles, (std::vector<QVRResourceHandle>{a, b}));
    EXPECT_EQ(walk(context, QVRResourceOpKind_CreateBuffer, 0x4, 0).handles, (std::vector<QVRResourceHandle>{a}));
    EXPECT_EQ(walk(context, QVRResourceOpKind_CreateBuffer, 0x2, 0).handles, (std::vector<QVRResourceHandle>{a, b, c}));

    // Destroying handle 0 records nothing, so not even a block is allocated for the list.
    context->destroyBuffer(context->userData, 0);
    EXPECT_EQ(context->getOperationLists(context->userData)->heads[QVRResourceOpKind_DestroyBuffer], nullptr);
    context->destroyBuffer(context->userData, b);
    // 0x80 shares no bit with the context's current mask 0x2, yet the destroy is delivered: the
    // filter does not apply to this kind.
    const Visit destroyed = walk(context, QVRResourceOpKind_DestroyBuffer, 0x80, 0);
    EXPECT_EQ(destroyed.handles, (std::vector<QVRResourceHandle>{b}));
    EXPECT_TRUE(destroyed.records[0].empty());
    renderer->submitAndWait(1, &context, 0, nullptr);
    // The submission already released b through its destroy, so only the other two remain.
    releaseHandles({a, c});
}

// Every array and chain a description points to is freed right after the
// call; reading the entries afterwards is what AddressSanitizer watches.
TEST_F(ResourceContexts, DeepCopiesOutliveTheCallersDescriptions) {
    QVRResourceContext* context = newContext();
    QVRResourceHandle pipelineHandle = 0, textureHandle = 0, layoutHandle = 0;
    {
        // The patterns make a short or shifted copy visible, so the checks further down read the
        // last bytes of a block as well as its start.
        auto code = std::make_unique<uint8_t[]>(64);
        for (int i = 0; i < 64; ++i)
            code[i] = static_cast<uint8_t>(i * 3);
        auto stages = std::make_unique<QVRPipelineStage[]>(2);
        stages[0] = {1, 0, 64, code.get()};
        // A stage without code, like the empty value list below, covers a null pointer paired with
        // a size of zero.
        stages[1] = {16, 0, 0, nullptr};
        auto values = std::make_unique<uint64_t[]>(3);
        values[0] = 11, values[1] = 22, values[2] = 33;
        auto recordsA = std::make_unique<QVRPipelineValueList[]>(2);
        recordsA[0] = {3, values.get()};
        recordsA[1] = {0, nullptr};
        auto recordsC = std::make_unique<uint8_t[]>(24);
        std::memset(recordsC.get(), 0x5C, 24);
        auto desc = std::make_unique<QVRPipelineDesc>();
        *desc = {7, 2, stages.get(), 2, recordsA.get(), 0, nullptr, 2, recordsC.get()};
        context->createPipeline(context->userData, desc.get(), &pipelineHandle);

        // The call passes no sizes for the chain, so the copy has to take each record's length
        // from its type: 40 bytes for type 0 and 80 for type 5. The checks of bytes 39 and 79
        // would catch a copy that stops at the header.
        auto second = std::make_unique<uint8_t[]>(80); // type 5 record
        std::memset(second.get(), 0xE5, 80);
        auto first = std::make_unique<uint8_t[]>(40); // type 0 record
        std::memset(first.get(), 0xE0, 40);
        // The headers are written over the filled records, leaving the pattern behind them intact.
        // head0 has to link to the heap record, not to the local head5, or the chain would lose
        // the 80 byte body.
        QVRCreateExtension head5{5, nullptr}, head0{0, reinterpret_cast<QVRCreateExtension*>(second.get())};
        std::memcpy(second.get(), &head5, sizeof head5);
        std::memcpy(first.get(), &head0, sizeof head0);
        auto texture = std::make_unique<QVRTextureDesc>();
        *texture = {1, 4, 4, 1, 1, 1, 0, 1, 55, 0, reinterpret_cast<QVRCreateExtension*>(first.get())};
        context->createTexture(context->userData, texture.get(), &textureHandle);

        auto entries = std::make_unique<uint8_t[]>(48);
        std::memset(entries.get(), 0x4E, 48);
        auto layout = std::make_unique<QVRResourceListLayoutDesc>(QVRResourceListLayoutDesc{entries.get(), 2, 9});
        context->createResourceListLayout(context->userData, layout.get(), &layoutHandle);
    }
    ASSERT_NE(pipelineHandle, 0u);

    // The walk copies only the top-level record. Its pointers still lead into memory of the
    // context, so nested data has to be read before the context is submitted and recycled.
    const Visit pipelines = walk(context, QVRResourceOpKind_CreatePipeline, 0xF, sizeof(QVRPipelineDesc));
    QVRPipelineDesc pipeline;
    std::memcpy(&pipeline, pipelines.records.at(0).data(), sizeof pipeline);
    ASSERT_EQ(pipeline.stageCount, 2u);
    ASSERT_EQ(pipeline.stages[0].codeSize, 64u);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(static_cast<const uint8_t*>(pipeline.stages[0].code)[i], static_cast<uint8_t>(i * 3));
    EXPECT_EQ(pipeline.stages[1].codeSize, 0u);
    ASSERT_EQ(pipeline.recordsA[0].count, 3u);
    EXPECT_EQ(pipeline.recordsA[0].values[2], 33u);
    EXPECT_EQ(static_cast<const uint8_t*>(pipeline.recordsC)[23], 0x5C);

    const Visit textures = walk(context, QVRResourceOpKind_CreateTexture, 0xF, sizeof(QVRTextureDesc));
    QVRTextureDesc texture;
    std::memcpy(&texture, textures.records.at(0).data(), sizeof texture);
    const QVRCreateExtension* chain = texture.extensions;
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->type, 0u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(chain)[39], 0xE0);
    ASSERT_NE(chain->next, nullptr);
    EXPECT_EQ(chain->next->type, 5u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(chain->next)[79], 0xE5);
    EXPECT_EQ(chain->next->next, nullptr);

    // The record size passed here has to cover sizeof layout, because the memcpy below reads that
    // many bytes from the copy.
    const Visit layouts = walk(context, QVRResourceOpKind_CreateResourceListLayout, 0xF, 16);
    QVRResourceListLayoutDesc layout;
    std::memcpy(&layout, layouts.records.at(0).data(), sizeof layout);
    EXPECT_EQ(static_cast<const uint8_t*>(layout.entries)[47], 0x4E);
    renderer->submitAndWait(1, &context, 0, nullptr);
}

TEST_F(ResourceContexts, ExtensionTypesAboveEightAreRefused) {
    QVRResourceContext* context = newContext();
    uint8_t unknown[64] = {};
    const QVRCreateExtension header{9, nullptr};
    std::memcpy(unknown, &header, sizeof header);
    QVRBufferDesc desc{};
    desc.extensions = reinterpret_cast<const QVRCreateExtension*>(unknown);
    // Starts non-zero so that the 0 below proves the failed call cleared the handle. The refusal
    // also happens without leaving a create operation in the list.
    QVRResourceHandle handle = 0xDEAD;
    context->createBuffer(context->userData, &desc, &handle);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(context->getOperationLists(context->userData)->heads[QVRResourceOpKind_CreateBuffer], nullptr);
    EXPECT_TRUE(loggedMessage("Unknown extension type 9"));
    renderer->submitAndWait(1, &context, 0, nullptr);
}

// One texture description with the number of bytes its initial data must take, worked out by hand
// from the description.
struct InitialDataCase {
    const char* name;
    QVRTextureDesc desc;
    uint64_t bytes;
};

TEST_F(ResourceContexts, InitialDataCoversMipsCubeFacesAndBlocks) {
    addDevice(0);
    const auto* formats = acquire<IQVRPixelFormatHelpers>("IQVRPixelFormatHelpers");
    const uint32_t rgba8 = formats->formatFromName("R8G8B8A8_UNORM");
    const uint32_t bc1 = formats->formatFromName("DXBC1_RGBA_UNORM");
    // The seventh field limits the mip levels that get data: 0 takes all of them, 1 only the
    // first. This is the sole difference between the first two rows, 684 bytes against 512. Sizes
    // that don't fill a block round up, so 10x6 texels need 3x2 blocks, and a level never has less
    // than one block.
    const InitialDataCase cases[] = {
        // 16x8, 8x4, 4x2, 2x1, 1x1 texels of 4 bytes
        {"mips", {1, 16, 8, 1, 1, 5, 0, 1, rgba8, 0, nullptr}, 512 + 128 + 32 + 8 + 4},
        {"single level", {1, 16, 8, 1, 1, 5, 1, 1, rgba8, 0, nullptr}, 512},
        // 4x4 of one level, six faces of two layers
        {"cube", {3, 4, 4, 1, 2, 3, 1, 1, rgba8, 0, nullptr}, 64 * 6 * 2},
        // 10x6 in 4x4 blocks of 8 bytes: 3x2, then 5x3 as 2x1, then 2x1 as 1x1
        {"blocks", {1, 10, 6, 1, 1, 3, 0, 1, bc1, 0, nullptr}, (6 + 2 + 1) * 8},
        // depth halves with the level too
        {"volume", {1, 4, 4, 4, 1, 2, 0, 1, rgba8, 0, nullptr}, 4 * 4 * 4 * 4 + 2 * 2 * 2 * 4},
    };
    for (const InitialDataCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh context per case keeps this texture at record 0.
        QVRResourceContext* context = newContext();
        QVRResourceHandle handle = 0;
        void* host = context->createTextureWithData(context->userData, &c.desc, 77, &handle);
        ASSERT_NE(host, nullptr);
        ASSERT_NE(handle, 0u);
        std::memset(host, 0xA5, c.bytes); // the whole range is writable
        const Visit seen = walk(context, QVRResourceOpKind_CreateTexture, 0xF, sizeof(QVRTextureDesc));
        QVRTextureDesc stored;
        std::memcpy(&stored, seen.records.at(0).data(), sizeof stored);
        // The descriptions above carry no extensions, so a chain found here was added by the
        // context. It links the texture to the staging range behind host, and the caller's 77
        // travels along as its value.
        ASSERT_NE(stored.extensions, nullptr);
        ASSERT_EQ(stored.extensions->type, uint32_t{QVRCreateExtensionType_InitialData});
        const auto* data = reinterpret_cast<const QVRInitialData*>(stored.extensions);
        EXPECT_EQ(data->size, c.bytes);
        EXPECT_EQ(data->offset, 0u);
        EXPECT_EQ(data->value, 77u);
        EXPECT_NE(data->staging, nullptr);
        renderer->submitAndWait(1, &context, 0, nullptr);
        releaseHandles({handle});
    }
}

TEST_F(ResourceContexts, StagingWithoutADeviceAtSlotZeroFailsCleanly) {
    // A device is registered, but in slot 1, so the failures below come from the empty slot 0 and
    // not from a lack of devices.
    addDevice(1);
    QVRResourceContext* context = newContext();
    // Any non-null address will do, as it is never dereferenced. It shows that the failed call
    // resets the out parameter.
    QVRStagingAllocation* allocation = reinterpret_cast<QVRStagingAllocation*>(&context);
    EXPECT_EQ(context->allocateStaging(context->userData, 256, 0, &allocation), nullptr);
    EXPECT_EQ(allocation, nullptr);
    QVRBufferDesc desc{};
    desc.size = 64;
    QVRResourceHandle handle = 0xDEAD;
    EXPECT_EQ(context->createBufferWithData(context->userData, &desc, 0, &handle), nullptr);
    EXPECT_EQ(handle, 0u);
    QVRBufferUpdate update{};
    update.size = 16;
    EXPECT_EQ(context->updateBufferStaged(context->userData, &update), nullptr);
    const QVRResourceOperationLists* lists = context->getOperationLists(context->userData);
    // Both staged calls have to fail as a whole: with no memory to copy from, neither a create nor
    // an update may stay behind in the lists.
    EXPECT_EQ(lists->heads[QVRResourceOpKind_CreateBuffer], nullptr);
    EXPECT_EQ(lists->heads[QVRResourceOpKind_UpdateBuffer], nullptr);
    EXPECT_TRUE(loggedMessage("No device at slot 0 to allocate staging memory from"));
    renderer->submitAndWait(1, &context, 0, nullptr);
}

TEST_F(ResourceContexts, StagedUpdatesPointAtFreshStagingMemory) {
    FakeQvrDevice& device = addDevice(0);
    QVRResourceContext* context = newContext();
    QVRTextureUpdate update{};
    update.texture = 5;
    update.layer = 2;
    update.mip = 3;
    update.size = 96;
    // This row length and the offset below are there to be overridden. The context picks its own
    // staging memory and records 0 for both, while texture, layer, mip and size are kept.
    update.rowLength = 9;
    update.stagingOffset = 1234;
    void* host = context->updateTextureStaged(context->userData, &update);
    ASSERT_NE(host, nullptr);
    std::memset(host, 1, 96);
    const Visit seen = walk(context, QVRResourceOpKind_UpdateTexture, 0xF, sizeof(QVRTextureUpdate));
    QVRTextureUpdate stored;
    std::memcpy(&stored, seen.records.at(0).data(), sizeof stored);
    EXPECT_EQ(stored.texture, 5u);
    EXPECT_EQ(stored.layer, 2u);
    EXPECT_EQ(stored.mip, 3u);
    EXPECT_EQ(stored.size, 96u);
    EXPECT_NE(stored.staging, nullptr);
    EXPECT_EQ(stored.stagingOffset, 0u);
    EXPECT_EQ(stored.rowLength, 0u);
    // The device keeps the memory until the submission finishes on the GPU.
    device.setAutoComplete(true);
    EXPECT_EQ(device.liveStagingAllocations(), 1u);
    renderer->submitAndWait(1, &context, 0, nullptr);
    // The allocation count is read after waitIdle, because the memory is given back when the GPU
    // work ends and not when it is handed over.
    renderer->waitIdle();
    EXPECT_EQ(device.liveStagingAllocations(), 0u);
}

// Pages of a recycled context come back to the next one, so stale bytes
// would show in the stream if any byte were left unwritten.
TEST_F(ResourceContexts, AppendStreamsWriteEveryByteAndGrowByDoubling) {
    QVRResourceContext* dirty = newContext();
    // Dirties 64 KiB with a non-zero byte, so padding that nobody wrote would fail the zero checks
    // below.
    std::memset(dirty->allocate(dirty->userData, 1 << 16, 16), 0xAB, 1 << 16);
    renderer->submitAndWait(1, &dirty, 0, nullptr);

    QVRResourceContext* context = newContext();
    // A null stream is created by the first append, which stores the new pointer here. Later
    // appends reuse it.
    QVRAppendStream* stream = nullptr;
    const uint8_t three[3] = {1, 2, 3};
    uint8_t* at = static_cast<uint8_t*>(context->appendAlignedBytes(context->userData, &stream, three, 3, 4));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(at, stream->bytes);
    EXPECT_EQ(arrayHeader(stream->bytes).capacity, 3u); // the first buffer is exactly the first need
    // Each binding entry reserves 8 zeroed bytes at a multiple of 8: the first moves from 3 up to
    // 8, the second takes 16, and the stream ends at 24. The values themselves go into the
    // separate entries array, and the return value is the new number of entries.
    EXPECT_EQ(context->appendBindingEntry(context->userData, &stream, 7, 0x1122334455667788ull), 1u);
    EXPECT_EQ(context->appendBindingEntry(context->userData, &stream, 8, 9), 2u);
    ASSERT_EQ(arrayHeader(stream->bytes).count, 24u);
    for (uint32_t i = 3; i < 24; ++i)
        EXPECT_EQ(stream->bytes[i], 0) << i;
    const auto* entries = static_cast<const QVRBindingEntry*>(stream->entries);
    EXPECT_EQ(entries[0].offset, 8u);
    EXPECT_EQ(entries[0].value, 7u);
    EXPECT_EQ(entries[0].value64, 0x1122334455667788ull);
    EXPECT_EQ(entries[1].offset, 16u);
    EXPECT_EQ(arrayHeader(entries).capacity, 2u);
    // Growing can move the buffer, so positions are compared with the current stream->bytes and
    // not with the earlier pointer. Here 24 rounds up to 32.
    uint8_t* aligned = static_cast<uint8_t*>(context->appendAlignedBytes(context->userData, &stream, three, 3, 32));
    EXPECT_EQ(aligned, stream->bytes + 32);
    EXPECT_EQ(aligned[2], 3);
    renderer->submitAndWait(1, &context, 0, nullptr);
}

TEST_F(ResourceContexts, DestroyedHandlesAreReleasedWhenTheSubmissionIsExecuted) {
    auto* table = acquire<IQVRLayeredResourceTable>("IQVRLayeredResourceTable");
    QVRResourceContext* first = newContext();
    QVRBufferDesc desc{};
    QVRResourceHandle buffer = 0;
    first->createBuffer(first->userData, &desc, &buffer);
    renderer->submitAndWait(1, &first, 0, nullptr);

    QVRResourceContext* second = newContext();
    second->destroyBuffer(second->userData, buffer);
    // The destroy is only recorded so far. The low 24 bits of a handle are its index, and a new
    // buffer must not receive the one still in use.
    const QVRResourceHandle probe = table->createResource(QVRLayeredResourceType_Buffer, 1);
    EXPECT_NE(probe & 0xFFFFFF, buffer & 0xFFFFFF); // still alive: its index is not reused
    table->destroyResource(probe);
    renderer->submitAndWait(1, &second, 0, nullptr);
    // The probe's index and the buffer's are both free now, and either may be handed out first.
    // Two creations make sure the old index turns up in one of them.
    const QVRResourceHandle reused = table->createResource(QVRLayeredResourceType_Buffer, 1);
    const QVRResourceHandle again = table->createResource(QVRLayeredResourceType_Buffer, 1);
    EXPECT_TRUE((reused & 0xFFFFFF) == (buffer & 0xFFFFFF) || (again & 0xFFFFFF) == (buffer & 0xFFFFFF));
    // A reused index has to come with different upper bits, so that an old handle never equals a
    // new one.
    EXPECT_NE(reused, buffer);
    EXPECT_NE(again, buffer);
    table->destroyResource(reused);
    table->destroyResource(again);
}

TEST_F(ResourceContexts, ThePoolRefusesThe8192ndContextAndTakesContextsBack) {
    std::vector<QVRResourceContext*> contexts(8191);
    renderer->createResourceContexts(8191, contexts.data());
    // The set catches a context handed out twice as well as a null among the results.
    std::set<QVRResourceContext*> distinct(contexts.begin(), contexts.end());
    EXPECT_EQ(distinct.size(), 8191u);
    EXPECT_EQ(distinct.count(nullptr), 0u);
    EXPECT_LT(contexts[0], contexts[1]); // lowest address first
    EXPECT_EQ(newContext(), nullptr);
    EXPECT_TRUE(loggedMessage("Unable to create a resource context, all 8191 are in use"));
    // Returning the whole pool in one submission is what allows the creation that follows.
    renderer->submitAndWait(8191, contexts.data(), 0, nullptr);
    QVRResourceContext* again = newContext();
    EXPECT_NE(again, nullptr);
    renderer->submitAndWait(1, &again, 0, nullptr);
}

} // namespace
} // namespace korvalith::render::test
