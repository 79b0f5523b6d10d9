// Buffers and textures made by the backend's own execution on lavapipe,
// through the renderer (resource contexts, submission, completion), and
// read back outside the backend.
#include "render/vulkan/resources/creation_extensions.h"
#include "render/vulkan/resources/resource_payloads.h"
#include "render/vulkan/resources/resource_states.h"
#include "vulkan/backend_fixture.h"
#include "vulkan/resources/texture_readback.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace korvalith::render::vulkan::test {
namespace {

constexpr uint64_t readableAfterCopies = QVRResourceState_CopySource;

class LavapipeResources : public LavapipeTest {
protected:
    void SetUp() override {
        LavapipeTest::SetUp();
        device = createDevice();
        ASSERT_NE(device, nullptr);
        renderer->registerDevice(0, device);
        formats = acquire<IQVRPixelFormatHelpers>("IQVRPixelFormatHelpers");
        rgba8 = formats->formatFromName("R8G8B8A8_UNORM");
    }

    void TearDown() override {
        if (device) {
            if (!textures.empty()) {
                QVRResourceContext* context = newContext();
                for (QVRResourceHandle handle : textures)
                    context->destroyTexture(context->userData, handle);
                for (QVRResourceHandle handle : buffers)
                    context->destroyBuffer(context->userData, handle);
                renderer->submitAndWait(1, &context, 0, nullptr);
            }
            renderer->unregisterDevice(0);
        }
        LavapipeTest::TearDown();
    }

    QVRVulkanTexture& texturePayload(QVRResourceHandle handle) {
        return *static_cast<QVRVulkanTexture*>(
            backendServices().resourceTable->getResourcePayload(handle, QVRLayeredResourceType_Texture, 0));
    }

    QVRVulkanBuffer& bufferPayload(QVRResourceHandle handle) {
        return *static_cast<QVRVulkanBuffer*>(
            backendServices().resourceTable->getResourcePayload(handle, QVRLayeredResourceType_Buffer, 0));
    }

    QVRResourceHandle createTexture(const QVRTextureDesc& desc, QVRResourceContext* context) {
        QVRResourceHandle handle = 0;
        context->createTexture(context->userData, &desc, &handle);
        textures.push_back(handle);
        return handle;
    }

    void submit(QVRResourceContext* context) { renderer->submitAndWait(1, &context, 0, nullptr); }

    std::vector<uint8_t> readBack(QVRResourceHandle handle, uint32_t mip, uint32_t layer) {
        const QVRVulkanTexture& texture = texturePayload(handle);
        const VkExtent3D extent{std::max(texture.width >> mip, 1u), std::max(texture.height >> mip, 1u), 1};
        return readTextureBytes(stateOf(device), texture.image, mip, layer, extent,
                                uint64_t{extent.width} * extent.height * 4);
    }

    QVRDevice* device = nullptr;
    IQVRPixelFormatHelpers* formats = nullptr;
    uint32_t rgba8 = 0;
    std::vector<QVRResourceHandle> textures;
    std::vector<QVRResourceHandle> buffers;
};

// 37 x 20 has 6 mips; three layers of all of them, each byte telling its
// layer, mip and place.
struct LayeredTexture {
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
    static std::vector<uint8_t> expected(uint32_t layer, uint32_t mip) {
        std::vector<uint8_t> bytes(mipBytes(mip));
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
    static QVRTextureDesc desc(uint32_t format, const QVRCreateExtension* extensions) {
        return {QVRTextureDimension_2D, width, height, 1, layers, mips, 0, 1, format, 0x1, extensions};
    }
};

TEST_F(LavapipeResources, ThreeLayersOfAllMipsReadBackEqualForEveryKindOfInitialData) {
    const std::vector<uint8_t> data = LayeredTexture::upload();
    ASSERT_EQ(data.size(), LayeredTexture::totalBytes());

    const QVRInitialDataExtension plain{{CreateExtension_InitialData, nullptr}, data.data(), data.size(),
                                        readableAfterCopies};
    // Type 1: 64-byte rows, 80 bytes apart in the source.
    const uint32_t rowSize = 64;
    ASSERT_EQ(data.size() % rowSize, 0u);
    const uint32_t rowCount = static_cast<uint32_t>(data.size() / rowSize);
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
    void* host = context->createTextureWithData(context->userData, &stagedDesc, readableAfterCopies, &fromStaging);
    ASSERT_NE(host, nullptr);
    textures.push_back(fromStaging);
    std::memcpy(host, data.data(), data.size());
    submit(context);

    for (QVRResourceHandle handle : {fromPlain, fromRows, fromStaging}) {
        const QVRVulkanTexture& texture = texturePayload(handle);
        ASSERT_NE(texture.image, VK_NULL_HANDLE);
        EXPECT_EQ(texture.mipCount, LayeredTexture::mips);
        EXPECT_EQ(texture.layers, LayeredTexture::layers);
        EXPECT_EQ(texture.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        for (uint32_t layer = 0; layer < LayeredTexture::layers; ++layer)
            for (uint32_t mip = 0; mip < LayeredTexture::mips; ++mip)
                EXPECT_EQ(readBack(handle, mip, layer), LayeredTexture::expected(layer, mip))
                    << "texture " << handle << " layer " << layer << " mip " << mip;
    }
    EXPECT_EQ(countLogged("unexpected texture data size"), 0u);
}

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

} // namespace
} // namespace korvalith::render::vulkan::test
