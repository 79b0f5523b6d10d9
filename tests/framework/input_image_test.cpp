// Input images: storage sizes by pixel format, owned and borrowed pixels,
// the dirty flag and the lock the engine's callbacks take.
#include "framework/instance/input_image.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace Vantorel {
namespace {

// Creates images from small texture descriptions and checks the storage behind them, which is
// sized by pixel format, by a given byte count, or borrowed from the caller. Pixels, record and
// size are read through a ScopedAccess, which holds the image's lock for its scope and leaves the
// image dirty. The dirty flag is read and cleared by resolveDirty(). The last tests check the way
// from a texture record back to its token and the exclusion between threads.
KorvalithTexture_ texture(uint8_t format, uint16_t width, uint16_t height, void* buffer = nullptr) {
    KorvalithTexture_ description{};
    description.pixelFormat = format;
    description.width = width;
    description.height = height;
    description.channelOrder = KorvalithChannelOrder_RGBA;
    description.mipCount = 1;
    description.buffer = buffer;
    return description;
}

// The size is read under the lock and returned by value; the access ends with the function, so the
// image is free again for the caller.
uint64_t ownSize(const std::shared_ptr<InputImage>& image) {
    InputImage::ScopedAccess access(image);
    return access.getSize();
}

TEST(InputImageTest, StorageSizeFollowsThePixelFormat) {
    struct Case {
        uint8_t format;
        uint16_t width, height;
        uint64_t size;
    };
    // Plain formats take width times height times bytes per pixel: RGBA8 at 3 by 2 is 6 * 4 = 24.
    // Block formats round up to blocks of 4 by 4, so 5 by 5 needs 2 * 2 blocks: 32 bytes at 8 each
    // for DXT1, 64 at 16 each for DXT5. In the last row the extra bits 0x20 and 0x80 leave the
    // size of L8 unchanged.
    const Case cases[] = {
        {KorvalithPixelFormat_RGBA8, 3, 2, 24},  {KorvalithPixelFormat_L8, 3, 2, 6},
        {KorvalithPixelFormat_L16F, 3, 2, 12},   {KorvalithPixelFormat_RGB8, 3, 2, 18},
        {KorvalithPixelFormat_RGB16, 3, 2, 36},  {KorvalithPixelFormat_RGBA16F, 3, 2, 48},
        {KorvalithPixelFormat_RGB32F, 3, 2, 72}, {KorvalithPixelFormat_RGBA32F, 3, 2, 96},
        {KorvalithPixelFormat_DXT1, 5, 5, 32},   {KorvalithPixelFormat_DXT5, 5, 5, 64},
        {KorvalithPixelFormat_ATI1, 4, 4, 8},    {KorvalithPixelFormat_L8 | 0x20 | 0x80, 3, 2, 6},
    };
    for (const Case& c : cases) {
        auto image = InputImage::create(texture(c.format, c.width, c.height), 0);
        ASSERT_NE(image, nullptr) << int(c.format);
        EXPECT_EQ(ownSize(image), c.size) << int(c.format);
    }
}

TEST(InputImageTest, OwnStorageIsAlignedZeroedAndACopy) {
    auto empty = InputImage::create(texture(KorvalithPixelFormat_RGBA8, 3, 2), 0);
    {
        InputImage::ScopedAccess access(empty);
        const KorvalithTextureInput& record = access.getTextureInput();
        EXPECT_EQ(reinterpret_cast<uintptr_t>(record.texture.buffer) % 16, 0u);
        EXPECT_EQ(record.width, 3u);
        EXPECT_EQ(record.height, 2u);
        EXPECT_EQ(record.pixelFormat, KorvalithPixelFormat_RGBA8);
        const auto* pixels = static_cast<const uint8_t*>(record.texture.buffer);
        for (int i = 0; i < 24; ++i) EXPECT_EQ(pixels[i], 0);
    }
    EXPECT_TRUE(empty->resolveDirty());
    // The call before it returned true and cleared the flag, so one change is reported once.
    EXPECT_FALSE(empty->resolveDirty());

    uint8_t source[24];
    for (int i = 0; i < 24; ++i) source[i] = uint8_t(i + 1);
    auto copied = InputImage::create(texture(KorvalithPixelFormat_RGBA8, 3, 2, source), 0);
    // Altering the caller's buffer after creation must not reach the image, whose first byte stays
    // 1.
    source[0] = 99;
    InputImage::ScopedAccess access(copied);
    const auto* pixels = static_cast<const uint8_t*>(access.getTextureInput().texture.buffer);
    EXPECT_NE(pixels, source);
    EXPECT_EQ(pixels[0], 1);
    EXPECT_EQ(pixels[23], 24);
}

TEST(InputImageTest, UnknownFormatsBorrowOrTakeTheGivenSize) {
    // For this format no size is worked out. With neither a buffer nor a byte count there is
    // nothing to point to, and create returns null.
    EXPECT_EQ(InputImage::create(texture(2, 4, 4), 0), nullptr);
    uint8_t caller[8] = {};
    // With a buffer but no size the image keeps the caller's pointer and reports 0 bytes. The
    // buffer must therefore outlive the image's use.
    auto borrowed = InputImage::create(texture(2, 4, 4, caller), 0);
    ASSERT_NE(borrowed, nullptr);
    {
        InputImage::ScopedAccess access(borrowed);
        EXPECT_EQ(access.getSize(), 0u);
        EXPECT_EQ(access.getTextureInput().texture.buffer, caller);
    }
    auto sized = InputImage::create(texture(2, 4, 4), 40);
    EXPECT_EQ(ownSize(sized), 40u);
    // Only the image with storage of its own has a blend token; the borrowing one gives null.
    EXPECT_EQ(borrowed->getToken()->castToImageInputTokenBlend(), nullptr);
    EXPECT_NE(sized->getToken()->castToImageInputTokenBlend(), nullptr);

    TextureInputAgnostic record;
    record.mTextureInput.texture.buffer = caller;
    auto fromRecord = InputImage::create(record);
    EXPECT_EQ(fromRecord->getToken()->record().mTextureInput.texture.buffer, caller);
    // An image made from a record borrows its pixels as well and starts out dirty.
    EXPECT_TRUE(fromRecord->resolveDirty());
}

TEST(InputImageTest, TheRecordLeadsBackToItsToken) {
    auto image = InputImage::create(texture(KorvalithPixelFormat_L8, 8, 8), 0);
    Details::InputImageToken* token = image->getToken();
    // Has to be the address of the record inside the token. A copy of the record would not lead
    // back to it.
    const KorvalithTextureInput* value = &token->record().mTextureInput;
    EXPECT_EQ(Details::InputImageToken::fromTextureInput(value), token);
}

TEST(InputImageTest, AccessesExcludeEachOther) {
    auto image = InputImage::create(texture(KorvalithPixelFormat_L8, 64, 64), 0);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto writer = [&](uint8_t value) {
        for (int round = 0; round < 200; ++round) {
            // Taken anew in each round, so the two threads have 200 chances each to meet inside
            // the lock.
            InputImage::ScopedAccess access(image);
            // fetch_add returns the count before the addition, so anything but 0 means the other
            // thread is inside at the same time.
            if (inside.fetch_add(1) != 0) overlapped = true;
            std::memset(access.getTextureInput().texture.buffer, value, 64 * 64);
            inside.fetch_sub(1);
        }
    };
    std::thread a(writer, 1), b(writer, 2);
    a.join();
    b.join();
    // Read after both joins, when no thread can still change it.
    EXPECT_FALSE(overlapped.load());
    EXPECT_TRUE(image->resolveDirty());
}

} // namespace
} // namespace Vantorel
