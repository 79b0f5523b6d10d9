// Buffers and textures made by the backend's own execution on lavapipe,
// through the renderer (resource contexts, submission, completion), and
// read back outside the backend.
#include "render/vulkan/resources/creation_extensions.h"
#include "render/vulkan/growable_array.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "render/vulkan/resources/resource_views.h"
#include "render/vulkan/resources/resource_states.h"
#include "render/vulkan/resources/semaphores.h"
#include "render/vulkan/resources/staging_allocator.h"
#include "vulkan/backend_fixture.h"
#include "vulkan/resources/texture_readback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace korvalith::render::vulkan::test {
namespace {

// The tests record creations, updates and releases into a context from newContext, and submit
// carries them out, so payloads, mapped memory and log counts are looked at only after it. A test
// that updates or destroys a resource does so through a second context, once the first has been
// submitted. Texture contents come back through readBack and are compared with bytes computed
// here, while buffer contents are seen through a host mapping. This constant is the state
// requested after each upload that is read back; the tests expect it to leave the image in
// TRANSFER_SRC_OPTIMAL.
constexpr uint64_t readableAfterCopies = QVRResourceState_CopySource;

class LavapipeResources : public LavapipeDeviceTest {
protected:
    // GoogleTest lets a skip or fatal failure in the base SetUp return from that function alone,
    // so this one carries on afterwards. The check on formats keeps it from using a pointer the
    // base never set.
    void SetUp() override {
        LavapipeDeviceTest::SetUp();
        if (formats)
            rgba8 = formats->formatFromName("R8G8B8A8_UNORM");
    }

    // The result is dereferenced without a check, so the handle must name a texture whose creation
    // has already been submitted. The cast relies on the type passed to the lookup matching the
    // payload struct.
    QVRVulkanTexture& texturePayload(QVRResourceHandle handle) {
        return *static_cast<QVRVulkanTexture*>(
            backendServices().resourceTable->getResourcePayload(handle, QVRLayeredResourceType_Texture, 0));
    }

    QVRVulkanBuffer& bufferPayload(QVRResourceHandle handle) {
        return *static_cast<QVRVulkanBuffer*>(
            backendServices().resourceTable->getResourcePayload(handle, QVRLayeredResourceType_Buffer, 0));
    }

    // The handle is written during the call, before anything is submitted, so it can be used in
    // later commands of the same context. It also goes into the textures list shared with the base
    // fixture.
    QVRResourceHandle createTexture(const QVRTextureDesc& desc, QVRResourceContext* context) {
        QVRResourceHandle handle = 0;
        context->createTexture(context->userData, &desc, &handle);
        textures.push_back(handle);
        return handle;
    }

    // Works for formats of 4 bytes per texel only, because the byte count is fixed at width *
    // height * 4. Each side is clamped to 1: mip 5 of a 37 x 20 texture shifts to 1 x 0 and is
    // read as 1 x 1, 4 bytes.
    std::vector<uint8_t> readBack(QVRResourceHandle handle, uint32_t mip, uint32_t layer) {
        const QVRVulkanTexture& texture = texturePayload(handle);
        const VkExtent3D extent{std::max(texture.width >> mip, 1u), std::max(texture.height >> mip, 1u), 1};
        return readTextureBytes(stateOf(device), texture.image, mip, layer, extent,
                                uint64_t{extent.width} * extent.height * 4);
    }

    uint32_t rgba8 = 0;
};

// 37 x 20 has 6 mips; three layers of all of them, each byte telling its
// layer, mip and place.
struct LayeredTexture {
    // The odd sizes make the halving round down: 37x20, 18x10, 9x5, 4x2, 2x1, 1x1. That is 976
    // texels or 3904 bytes a layer, and 11712 bytes for all three. The mips constant must be
    // changed together with width and height.
    static constexpr uint32_t width = 37, height = 20, layers = 3, mips = 6;

    static uint64_t mipBytes(uint32_t mip) {
        return uint64_t{std::max(width >> mip, 1u)} * std::max(height >> mip, 1u) * 4;
    }
    static uint64_t totalBytes() {
        uint64_t total = 0;
        for (uint32_t mip = 0; mip < mips; ++mip)
            total += mipBytes(mip);
        return total * layers;
    }
    // The single source of truth for the contents: upload builds the input from it and the tests
    // compare what they read back with it.
    static std::vector<uint8_t> expected(uint32_t layer, uint32_t mip) {
        std::vector<uint8_t> bytes(mipBytes(mip));
        // Sums wrap modulo 256. The layer and mip factors give all 18 subresources a different
        // first byte, for example 89 + 62 = 151 for layer 1, mip 2, so swapped subresources show
        // up. i * 7 alone would repeat every 256 bytes; i / 251 shifts the pattern so that data
        // displaced by 256 bytes is noticed too.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(layer * 89 + mip * 31 + i * 7 + i / 251);
        return bytes;
    }
    // Layer by layer, mip by mip.
    static std::vector<uint8_t> upload() {
        std::vector<uint8_t> bytes;
        for (uint32_t layer = 0; layer < layers; ++layer)
            for (uint32_t mip = 0; mip < mips; ++mip) {
                const std::vector<uint8_t> part = expected(layer, mip);
                bytes.insert(bytes.end(), part.begin(), part.end());
            }
        return bytes;
    }
    // The extensions pointer is stored as given, so the entry it points to must outlive the use of
    // the description. The tests keep both in named locals that live past submit.
    static QVRTextureDesc desc(uint32_t format, const QVRCreateExtension* extensions) {
        return {QVRTextureDimension_2D, width, height, 1, layers, mips, 0, 1, format, 0x1, extensions};
    }
};

// Sends the same bytes in by three routes, a plain block, strided rows and a host pointer filled
// by the caller, and expects three identical textures.
TEST_F(LavapipeResources, ThreeLayersOfAllMipsReadBackEqualForEveryKindOfInitialData) {
    const std::vector<uint8_t> data = LayeredTexture::upload();
    ASSERT_EQ(data.size(), LayeredTexture::totalBytes());

    const QVRInitialDataExtension plain{{CreateExtension_InitialData, nullptr}, data.data(), data.size(),
                                        readableAfterCopies};
    // Type 1: 64-byte rows, 80 bytes apart in the source.
    const uint32_t rowSize = 64;
    // The strided form can only carry whole rows, so the total has to divide evenly: 11712 / 64 =
    // 183 rows. Another texture size may break this and need another rowSize.
    ASSERT_EQ(data.size() % rowSize, 0u);
    const uint32_t rowCount = static_cast<uint32_t>(data.size() / rowSize);
    // Row r starts at 12 + r * 80, which leaves 16 bytes between rows. These gaps and the first 12
    // bytes hold 0xEE, so a copy that ignores the offset or the stride brings in wrong bytes and
    // fails the comparison.
    std::vector<uint8_t> strided(uint64_t{rowCount} * 80 + 12, 0xEE);
    for (uint32_t row = 0; row < rowCount; ++row)
        std::memcpy(strided.data() + 12 + uint64_t{row} * 80, data.data() + uint64_t{row} * rowSize, rowSize);
    const QVRStridedInitialDataExtension rows{{CreateExtension_StridedInitialData, nullptr}, strided.data(), 12,
                                              rowCount, rowSize, 80, readableAfterCopies};

    QVRResourceContext* context = newContext();
    const QVRTextureDesc plainDesc = LayeredTexture::desc(rgba8, &plain.header);
    const QVRTextureDesc rowsDesc = LayeredTexture::desc(rgba8, &rows.header);
    const QVRResourceHandle fromPlain = createTexture(plainDesc, context);
    const QVRResourceHandle fromRows = createTexture(rowsDesc, context);
    const QVRTextureDesc stagedDesc = LayeredTexture::desc(rgba8, nullptr);
    QVRResourceHandle fromStaging = 0;
    // This route returns memory to write into instead of taking a data pointer. The bytes must be
    // in place before submit, which runs the copy from it.
    void* host = context->createTextureWithData(context->userData, &stagedDesc, readableAfterCopies, &fromStaging);
    ASSERT_NE(host, nullptr);
    // This texture did not go through the createTexture helper, so its handle has to be added to
    // the list by hand.
    textures.push_back(fromStaging);
    std::memcpy(host, data.data(), data.size());
    submit(context);

    for (QVRResourceHandle handle : {fromPlain, fromRows, fromStaging}) {
        const QVRVulkanTexture& texture = texturePayload(handle);
        ASSERT_NE(texture.image, VK_NULL_HANDLE);
        EXPECT_EQ(texture.mipCount, LayeredTexture::mips);
        EXPECT_EQ(texture.layers, LayeredTexture::layers);
        // The tracked layout must agree with the requested state, since later barriers would
        // otherwise start from the wrong layout.
        EXPECT_EQ(texture.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        for (uint32_t layer = 0; layer < LayeredTexture::layers; ++layer)
            for (uint32_t mip = 0; mip < LayeredTexture::mips; ++mip)
                EXPECT_EQ(readBack(handle, mip, layer), LayeredTexture::expected(layer, mip))
                    << "texture " << handle << " layer " << layer << " mip " << mip;
    }
    EXPECT_EQ(countLogged("unexpected texture data size"), 0u);
}

// 11711 bytes arrive where 11712 are needed. The refusal concerns the data and not the texture:
// the image still exists, and the single log entry shows that the size was checked once for the
// whole upload and not per mip or layer.
TEST_F(LavapipeResources, InitialDataOneByteShortIsRefusedAndTheTextureStaysEmpty) {
    const std::vector<uint8_t> data = LayeredTexture::upload();
    const QVRInitialDataExtension shortData{{CreateExtension_InitialData, nullptr}, data.data(), data.size() - 1,
                                            readableAfterCopies};
    QVRResourceContext* context = newContext();
    const QVRTextureDesc desc = LayeredTexture::desc(rgba8, &shortData.header);
    const QVRResourceHandle handle = createTexture(desc, context);
    submit(context);
    EXPECT_EQ(countLogged("unexpected texture data size"), 1u);
    const QVRVulkanTexture& texture = texturePayload(handle);
    EXPECT_NE(texture.image, VK_NULL_HANDLE); // made, but neither filled nor transitioned
    EXPECT_EQ(texture.layout, VK_IMAGE_LAYOUT_UNDEFINED);
}

// Mip 0 alone is given; every lower mip of every layer is a 2 x 2 box filter
// of the mip above it as lavapipe read it back (a linear blit halving
// exactly), within one step of rounding.
TEST_F(LavapipeResources, GeneratedMipsOfThreeLayersAreBoxFiltersOfTheMipAbove) {
    // 32 x 16 halves without remainder down to 2 x 1, so each texel below covers whole texels
    // above and a plain average is the right expectation. The chain is 32x16, 16x8, 8x4, 4x2, 2x1,
    // 1x1.
    constexpr uint32_t width = 32, height = 16, layers = 3, mips = 6;
    std::vector<uint8_t> data;
    // Steps of 70 per layer, 20 per channel, 3 per column and 1 per row tell the positions apart.
    // Some sums in layer 2 pass 255 and wrap, which does no harm because the expected averages are
    // taken from the stored bytes.
    for (uint32_t layer = 0; layer < layers; ++layer)
        for (uint32_t i = 0; i < width * height * 4; ++i)
            data.push_back(static_cast<uint8_t>(layer * 70 + (i % 4) * 20 + (i / 4 % width) * 3 + (i / 4 / width)));
    const QVRInitialDataExtension initial{{CreateExtension_InitialData, nullptr}, data.data(), data.size(),
                                          readableAfterCopies};
    // Asks for 20 mips although this size has only 6; the mipCount check below expects the number
    // to be cut down to the full chain.
    const QVRTextureDesc desc{QVRTextureDimension_2D, width, height, 1, layers, 20, 1, 1, rgba8, 0x1,
                              &initial.header};
    QVRResourceContext* context = newContext();
    const QVRResourceHandle handle = createTexture(desc, context);
    submit(context);

    const QVRVulkanTexture& texture = texturePayload(handle);
    ASSERT_NE(texture.image, VK_NULL_HANDLE);
    ASSERT_EQ(texture.mipCount, mips);
    EXPECT_EQ(texture.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    for (uint32_t layer = 0; layer < layers; ++layer) {
        std::vector<uint8_t> above = readBack(handle, 0, layer);
        // The averages below start from mip 0, so it must first be shown to hold the given data.
        // Each layer takes 32 * 16 * 4 = 2048 bytes of it.
        ASSERT_TRUE(std::equal(above.begin(), above.end(), data.begin() + layer * width * height * 4));
        for (uint32_t mip = 1; mip < mips; ++mip) {
            const uint32_t w = std::max(width >> mip, 1u), h = std::max(height >> mip, 1u);
            const uint32_t aboveWidth = std::max(width >> (mip - 1), 1u);
            const uint32_t aboveHeight = std::max(height >> (mip - 1), 1u);
            const std::vector<uint8_t> level = readBack(handle, mip, layer);
            ASSERT_EQ(level.size(), uint64_t{w} * h * 4);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    for (uint32_t c = 0; c < 4; ++c) {
                        // A dimension already at 1 texel is not halved.
                        const uint32_t x0 = aboveWidth > 1 ? 2 * x : x, y0 = aboveHeight > 1 ? 2 * y : y;
                        // For mip 5 the level above is 2 x 1, so y1 equals y0 and both texels are
                        // counted twice. Dividing by 4 then still gives the mean of the two.
                        const uint32_t x1 = aboveWidth > 1 ? x0 + 1 : x0, y1 = aboveHeight > 1 ? y0 + 1 : y0;
                        auto at = [&](uint32_t px, uint32_t py) { return above[(py * aboveWidth + px) * 4 + c]; };
                        // The bytes are promoted to int before they are added, so the sum cannot
                        // wrap. For layer 0, mip 1, texel (0, 0), channel 0 the four texels are 0,
                        // 3, 1 and 4, with mean 2.
                        const double mean = (at(x0, y0) + at(x1, y0) + at(x0, y1) + at(x1, y1)) / 4.0;
                        EXPECT_NEAR(level[(y * w + x) * 4 + c], mean, 1.0)
                            << "layer " << layer << " mip " << mip << " at " << x << "," << y << " channel " << c;
                    }
            // The next mip is compared with this level as it was read back, not with a computed
            // one, so rounding differences do not add up along the chain.
            above = level;
        }
    }
    EXPECT_EQ(countLogged("unexpected texture data size"), 0u);
}


// A host-mapped buffer shows what the copy of its initial data wrote.
struct MappedBuffer {
    void* mapped[QVRMaxDevices] = {};
    QVRHostAccessExtension access{};
    // Puts the host access entry in front of next, so one extension chain carries both the mapping
    // request and any initial data. The entry holds the address of this object's own mapped array,
    // so the object has to stay where it was built and outlive the creation.
    MappedBuffer(const QVRCreateExtension* next) {
        access.header = {CreateExtension_HostAccess, next};
        access.mode = 2; // read back by the host
        access.mapped[0] = &mapped[0];
    }
};

// The buffer asks for 100 bytes and gets 40 in one case and 300 in the other. Neither length is
// logged as unexpected, whereas a texture refuses data of the wrong size.
TEST_F(LavapipeResources, AUniformBufferIsRoundedUpAndItsInitialDataCopyStopsAtTheShorterOfBoth) {
    const uint64_t alignment = stateOf(device).adapter->properties.properties.limits.minUniformBufferOffsetAlignment;
    // Exactly as long as it says: a copy of the buffer's 100 bytes would read
    // past it (AddressSanitizer) and past the staging range's data.
    std::vector<uint8_t> shortData(40);
    std::iota(shortData.begin(), shortData.end(), uint8_t{1});
    std::vector<uint8_t> longData(300);
    std::iota(longData.begin(), longData.end(), uint8_t{7});
    const uint64_t after = QVRResourceState_FragmentShader | QVRResourceState_UniformRead;
    const QVRInitialDataExtension shortEntry{{CreateExtension_InitialData, nullptr}, shortData.data(),
                                             shortData.size(), after};
    const QVRInitialDataExtension longEntry{{CreateExtension_InitialData, nullptr}, longData.data(),
                                            longData.size(), after};
    MappedBuffer shortMapped(&shortEntry.header), longMapped(&longEntry.header);
    // Both buffers share this description, and only the extensions pointer changes between the two
    // calls. If the first creation read the description later, at submit, it would find
    // longMapped, and shortMapped would stay null.
    QVRBufferDesc desc{{0x4}, 100, &shortMapped.access.header};
    QVRResourceContext* context = newContext();
    QVRResourceHandle shortBuffer = 0, longBuffer = 0;
    context->createBuffer(context->userData, &desc, &shortBuffer);
    desc.extensions = &longMapped.access.header;
    context->createBuffer(context->userData, &desc, &longBuffer);
    buffers = {shortBuffer, longBuffer};
    submit(context);

    // Rounds up to the next multiple of the device's limit. With an alignment of 64 this is (100 +
    // 63) / 64 * 64 = 128.
    EXPECT_EQ(bufferPayload(shortBuffer).size, (100 + alignment - 1) / alignment * alignment);
    EXPECT_EQ(bufferPayload(longBuffer).size, bufferPayload(shortBuffer).size);
    EXPECT_TRUE(bufferPayload(shortBuffer).usage & VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    ASSERT_NE(shortMapped.mapped[0], nullptr);
    ASSERT_NE(longMapped.mapped[0], nullptr);
    EXPECT_EQ(std::memcmp(shortMapped.mapped[0], shortData.data(), 40), 0);
    // Only the 100 requested bytes are compared; what lies in the padding added by the rounding is
    // left open.
    EXPECT_EQ(std::memcmp(longMapped.mapped[0], longData.data(), 100), 0);
    EXPECT_EQ(countLogged("unexpected buffer data"), 0u);
}

TEST_F(LavapipeResources, UpdatesCopyStagedBytesIntoBuffersAndTexturesAtTheirOffsets) {
    QVRResourceContext* context = newContext();
    const QVRTextureDesc textureDesc{QVRTextureDimension_2D, 16, 8, 1, 2, 1, 0, 1, rgba8, 0x1, nullptr};
    const QVRResourceHandle texture = createTexture(textureDesc, context);
    MappedBuffer mapped(nullptr);
    const QVRBufferDesc bufferDesc{{0x8}, 256, &mapped.access.header};
    QVRResourceHandle buffer = 0;
    context->createBuffer(context->userData, &bufferDesc, &buffer);
    buffers = {buffer};
    submit(context);

    context = newContext();
    // Bytes 64 to 95 of the buffer are the target, and the returned staging pointer is filled
    // before submit.
    const QVRBufferUpdate bufferUpdate{buffer, 64, 32, 0, QVRResourceState_ComputeShader | QVRResourceState_ShaderRead};
    auto* bytes = static_cast<uint8_t*>(context->updateBufferStaged(context->userData, &bufferUpdate));
    ASSERT_NE(bytes, nullptr);
    std::iota(bytes, bytes + 32, uint8_t{100});
    // A 4 x 3 box at (5, 2) of layer 1, its rows 32 bytes apart in staging.
    QVRStagingAllocation* staging = nullptr;
    auto* rows = static_cast<uint8_t*>(context->allocateStaging(context->userData, 3 * 32, 0, &staging));
    ASSERT_NE(rows, nullptr);
    std::iota(rows, rows + 96, uint8_t{0});
    // Each row of the box uses 4 texels * 4 = 16 bytes of its 32, so the second half of each
    // staging row must be skipped. The size of 96 is the three full rows.
    QVRTextureUpdate textureUpdate{texture, 5, 2, 0, 4, 3, 1, 1, 0, QVRResourceState_None, readableAfterCopies,
                                   96, staging, 0, 32, 0};
    context->updateTexture(context->userData, &textureUpdate);
    submit(context);

    // The expected value is 100 + i, at most 131, so it fits a byte without wrapping.
    for (uint32_t i = 0; i < 32; ++i)
        EXPECT_EQ(static_cast<uint8_t*>(mapped.mapped[0])[64 + i], 100 + i);
    const std::vector<uint8_t> layer = readBack(texture, 0, 1);
    // x counts bytes here, not texels: the 16 bytes of one box row. For y = 1, x = 0 the texel is
    // 3 * 16 + 5 = 53, so byte 212 must hold 32, the first byte of the second staging row.
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            EXPECT_EQ(layer[((2 + y) * 16 + 5) * 4 + x], y * 32 + x) << y << " " << x;
    EXPECT_EQ(countLogged("Texture update outside its texture or staging memory"), 0u);

    // Beyond the buffer, or beyond the staging memory: nothing is recorded.
    context = newContext();
    // 250 + 32 = 282 passes the end at 256. The call still returns memory to write to, so a caller
    // learns of the refusal from the log and not from a null pointer.
    const QVRBufferUpdate beyond{buffer, 250, 32, 0, 0};
    ASSERT_NE(context->updateBufferStaged(context->userData, &beyond), nullptr);
    ASSERT_NE(context->allocateStaging(context->userData, 3 * 32, 0, &staging), nullptr);
    textureUpdate.staging = staging;
    // Rows 2 to 5 still fit the 8 rows of the texture, so only the staging limit is broken: a
    // fourth row would start at byte 96, where the allocation ends.
    textureUpdate.height = 4; // the staging holds three rows
    context->updateTexture(context->userData, &textureUpdate);
    submit(context);
    EXPECT_EQ(countLogged("Buffer update outside its buffer or staging memory"), 1u);
    EXPECT_EQ(countLogged("Texture update outside its texture or staging memory"), 1u);
}

// The third argument of allocateStaging decides who releases the memory: with 1 the caller must do
// it, with 0 it is released automatically and a call to release it is refused.
TEST_F(LavapipeResources, ManuallyReleasedStagingIsDeferredAndAutomaticOnesAreRefusedOnce) {
    // The refusal is logged only once until this reset, so without it an earlier refusal in the
    // same process could make the count 0.
    resetStagingLogOnce();
    QVRResourceContext* context = newContext();
    QVRStagingAllocation* manual = nullptr;
    QVRStagingAllocation* automatic = nullptr;
    ASSERT_NE(context->allocateStaging(context->userData, 64, 1, &manual), nullptr);
    ASSERT_NE(context->allocateStaging(context->userData, 64, 0, &automatic), nullptr);
    context->releaseStagingAllocation(context->userData, automatic);
    context->releaseStagingAllocation(context->userData, automatic);
    submit(context);
    EXPECT_EQ(countLogged("trying to delete an auto released staging allocation"), 1u);
    context = newContext();
    context->releaseStagingAllocation(context->userData, manual);
    submit(context); // LeakSanitizer and the allocator's statistics see the rest
    VmaTotalStatistics statistics;
    vmaCalculateStatistics(stateOf(device).allocator, &statistics);
    // This counts every allocation in the device's allocator, not just staging, so the test must
    // not create buffers or textures of its own.
    EXPECT_EQ(statistics.total.statistics.allocationCount, 0u);
}

// The first wait is met by the initial value alone. A timeline value may only grow, so the signal
// has to be above 5. An unknown handle gives an error code and a log entry instead of blocking.
TEST_F(LavapipeResources, TimelineSemaphoresAreSignalledAndWaitedOnTheHost) {
    QVRResourceContext* context = newContext();
    const QVRSemaphoreDesc desc{{5}, nullptr}; // initial value 5
    QVRResourceHandle semaphore = 0;
    context->createSemaphore(context->userData, &desc, &semaphore);
    submit(context);
    EXPECT_EQ(waitSemaphoreValue(device->userData, semaphore, 5), VK_SUCCESS);
    EXPECT_EQ(signalSemaphoreValue(device->userData, semaphore, 9), VK_SUCCESS);
    EXPECT_EQ(waitSemaphoreValue(device->userData, semaphore, 9), VK_SUCCESS);
    EXPECT_EQ(waitSemaphoreValue(device->userData, 0x7777, 1), VK_ERROR_UNKNOWN);
    EXPECT_EQ(countLogged("Access to an invalid Semaphore handle"), 1u);
    context = newContext();
    context->destroySemaphore(context->userData, semaphore);
    submit(context);
}

// Destruction goes through its own submission, after the payload has been checked; once it has
// run, the payload must not be used.
TEST_F(LavapipeResources, SamplersAreMadeAndDestroyedAfterTheirSubmission) {
    QVRResourceContext* context = newContext();
    const QVRSamplerDesc desc{1, 1, 1, 2, 2, 2, 4, 0, 1, 0, 4, 0};
    QVRResourceHandle sampler = 0;
    context->createSampler(context->userData, &desc, &sampler);
    submit(context);
    auto* payload = static_cast<QVRVulkanSampler*>(
        backendServices().resourceTable->getResourcePayload(sampler, QVRLayeredResourceType_Sampler, 0));
    ASSERT_NE(payload, nullptr);
    EXPECT_NE(payload->sampler, VK_NULL_HANDLE);
    context = newContext();
    context->destroySampler(context->userData, sampler);
    submit(context); // the validation run reports a sampler left alive at device destruction
}

// The validation run reports any view left alive when the device goes.
TEST_F(LavapipeResources, ViewsAreMadeOnceAndDestroyedWithTheirResource) {
    QVRResourceContext* context = newContext();
    const QVRTextureDesc textureDesc{QVRTextureDimension_2D, 16, 16, 1, 3, 4, 0, 1, rgba8, 0x1, nullptr};
    const QVRResourceHandle texture = createTexture(textureDesc, context);
    const QVRBufferDesc bufferDesc{{0x1}, 256, nullptr}; // a uniform texel buffer
    QVRResourceHandle buffer = 0;
    context->createBuffer(context->userData, &bufferDesc, &buffer);
    buffers = {buffer};
    submit(context);

    const QVRVulkanDeviceState& state = stateOf(device);
    // The first view spans all 4 mips and 3 layers as an array, the second only mip 2 of layer 1.
    // They differ in type and range, so they cannot share one view.
    const QVRVulkanTextureViewDesc layers{{0, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 0, 0, 4, 0, 3}};
    const QVRVulkanTextureViewDesc mip{{0, VK_IMAGE_VIEW_TYPE_2D, 0, 2, 1, 1, 1}};
    const VkImageView all = getTextureView(state, texture, layers);
    ASSERT_NE(all, VK_NULL_HANDLE);
    EXPECT_EQ(getTextureView(state, texture, layers), all);
    const VkImageView one = getTextureView(state, texture, mip);
    ASSERT_NE(one, VK_NULL_HANDLE);
    EXPECT_NE(one, all);
    const QVRVulkanBufferViewDesc texels{formats->formatFromName("R32_SFLOAT"), 0, 128};
    const VkBufferView view = getBufferView(state, buffer, texels);
    ASSERT_NE(view, VK_NULL_HANDLE);
    EXPECT_EQ(getBufferView(state, buffer, texels), view);
    // Three requests leave two views, because the repeated description was answered with the
    // stored one. Comparing handles alone would not show a duplicate that was made and kept
    // unused.
    EXPECT_EQ(arrayCount(texturePayload(texture).views), 2u);
    EXPECT_EQ(arrayCount(bufferPayload(buffer).views), 1u);
}

// The Vulkan entry point is a plain function pointer with no user data, so the recorder can only
// reach its list and the real function through globals.
std::vector<std::pair<uint64_t, std::string>> namedObjects;
PFN_vkSetDebugUtilsObjectNameEXT realSetName = nullptr;

// Copies the name up to its terminator, since the pointer need not stay valid after the call, then
// forwards so that the object really is named.
VKAPI_ATTR VkResult VKAPI_CALL recordName(VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
    namedObjects.emplace_back(info->objectHandle, info->pObjectName);
    return realSetName(device, info);
}

// A name of all 64 bytes has no terminator of its own.
TEST_F(LavapipeResources, ADebugNameEntryNamesTheImage) {
    ASSERT_NE(vkSetDebugUtilsObjectNameEXT, nullptr);
    // Saved before the swap, because recordName calls through it.
    realSetName = vkSetDebugUtilsObjectNameEXT;
    vkSetDebugUtilsObjectNameEXT = recordName;
    namedObjects.clear();
    QVRDebugNameExtension shortName{{CreateExtension_DebugName, nullptr}, {}};
    std::strcpy(shortName.name, "node 12 result");
    QVRDebugNameExtension longName{{CreateExtension_DebugName, nullptr}, {}};
    // Fills the whole array, so reading it as a C string would run past its end. The check for
    // exactly 64 characters shows that the name was ended at the array's length.
    std::memset(longName.name, 'x', sizeof longName.name);
    QVRResourceContext* context = newContext();
    QVRTextureDesc desc{QVRTextureDimension_2D, 8, 8, 1, 1, 1, 0, 1, rgba8, 0x1, &shortName.header};
    const QVRResourceHandle first = createTexture(desc, context);
    desc.extensions = &longName.header;
    const QVRResourceHandle second = createTexture(desc, context);
    submit(context);
    // Put back before the first check that can leave the test early, so a failure does not leave
    // the recorder installed for later tests.
    vkSetDebugUtilsObjectNameEXT = realSetName;
    ASSERT_EQ(namedObjects.size(), 2u);
    EXPECT_EQ(namedObjects[0].first, reinterpret_cast<uint64_t>(texturePayload(first).image));
    EXPECT_EQ(namedObjects[0].second, "node 12 result");
    EXPECT_EQ(namedObjects[1].first, reinterpret_cast<uint64_t>(texturePayload(second).image));
    EXPECT_EQ(namedObjects[1].second, std::string(64, 'x'));
}

TEST_F(LavapipeResources, EachSubmissionSignalsTheNextTimelineValue) {
    // Held by reference, so the last line reads the value after both submissions. The contexts are
    // empty, which shows that a submission without commands still advances the timeline by one.
    const QVRVulkanQueue& queue = stateOf(device).queueKinds[QueueKind_Graphics].queues[0];
    const uint64_t first = queue.lastSignalledValue;
    for (int i = 0; i < 2; ++i) {
        QVRResourceContext* context = newContext();
        submit(context);
    }
    EXPECT_EQ(queue.lastSignalledValue, first + 2);
}

} // namespace
} // namespace korvalith::render::vulkan::test
