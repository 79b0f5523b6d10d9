/*
 * Keeps a texture record and the address of its token side by side, so that the record's address
 * alone leads back to the token and its mutex. Creation copies the description into such a record,
 * sizes the pixels from the format table, and picks a token that owns storage or one that refers
 * to the caller's buffer. A scoped access then holds that token's mutex for its whole life and
 * marks the image dirty.
 */
#include "framework/instance/input_image.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace Vantorel {

namespace Details {

InputImageToken::InputImageToken(const TextureInputAgnostic& record) : mCell{record, this} {}

InputImageToken* InputImageToken::fromTextureInput(const KorvalithTextureInput* textureInput) {
    // The texture input must come first: its address then equals the cell's, which the offset
    // added below counts from.
    static_assert(offsetof(TextureInputAgnostic, mTextureInput) == 0);
    InputImageToken* token;
    std::memcpy(&token, reinterpret_cast<const unsigned char*>(textureInput) + offsetof(Cell, self), sizeof token);
    return token;
}

InputImageTokenBlend::InputImageTokenBlend(const TextureInputAgnostic& record, uint64_t size)
    : InputImageToken(record), mSize(size) {
    // Without this check `size + 15` could wrap around and give a block far smaller than the
    // pixels.
    if (size > SIZE_MAX - 15) throw std::bad_alloc();
    mStorage = static_cast<unsigned char*>(alignedAllocate(size_t(size) + 15, kFrameworkAlignment));
    std::memset(mStorage, 0, size_t(size) + 15);
    // Rounds up to a multiple of 16. Storage at 0x1008 gives 0x1017, masked to 0x1010, so 8 of the
    // 15 spare bytes are skipped.
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(mStorage) + 15) & ~uintptr_t(15);
    this->record().mTextureInput.texture.buffer = reinterpret_cast<void*>(aligned);
}

InputImageTokenBlend::~InputImageTokenBlend() {
    // Frees the block as allocated; the record's buffer may point several bytes into it.
    alignedFree(mStorage);
}

} // namespace Details

namespace {

TextureInputAgnostic recordOf(const KorvalithTexture_& texture) {
    TextureInputAgnostic record;
    record.mTextureInput.texture = texture;
    record.mTextureInput.width = texture.width;
    record.mTextureInput.height = texture.height;
    record.mTextureInput.pixelFormat = texture.pixelFormat;
    record.mTextureInput.mipCount = texture.mipCount;
    return record;
}

} // namespace

uint64_t InputImage::pixelDataSize(KorvalithPixelFormat format, uint32_t width, uint32_t height) {
    // Widened before multiplying: 65536 by 65536 would wrap to 0 in 32 bits.
    const uint64_t pixels = uint64_t(width) * height;
    // Blocks cover 4 by 4 pixels and partial ones count whole: 5 by 3 pixels take 2 blocks, 16
    // bytes in DXT1.
    const uint64_t blocks = uint64_t((width + 3) / 4) * ((height + 3) / 4);
    switch (format & 0x5F) {
    case KorvalithPixelFormat_L8:
        return pixels;
    case KorvalithPixelFormat_L16:
    case KorvalithPixelFormat_L16F:
        return 2 * pixels;
    case KorvalithPixelFormat_RGB8:
        return 3 * pixels;
    case KorvalithPixelFormat_RGBA8:
    case 4:
    case KorvalithPixelFormat_L32F:
        return 4 * pixels;
    case KorvalithPixelFormat_RGB16:
    case KorvalithPixelFormat_RGB16F:
        return 6 * pixels;
    case KorvalithPixelFormat_RGBA16:
    case 20:
    case KorvalithPixelFormat_RGBA16F:
    case 84:
        return 8 * pixels;
    case KorvalithPixelFormat_RGB32F:
        return 12 * pixels;
    case KorvalithPixelFormat_RGBA32F:
    case 68:
        return 16 * pixels;
    case KorvalithPixelFormat_DXT1:
    case KorvalithPixelFormat_ATI1:
        return 8 * blocks;
    case KorvalithPixelFormat_DXT2:
    case KorvalithPixelFormat_DXT3:
    case KorvalithPixelFormat_DXT4:
    case KorvalithPixelFormat_DXT5:
    case KorvalithPixelFormat_ATI2:
        return 16 * blocks;
    default:
        return 0;
    }
}

InputImage::InputImage(UniquePtr<Details::InputImageToken> token) : mToken(std::move(token)) {}

InputImage::~InputImage() = default;

std::shared_ptr<InputImage> InputImage::create(const KorvalithTexture_& texture, size_t bufferSize) {
    const TextureInputAgnostic record = recordOf(texture);
    uint64_t size = pixelDataSize(texture.pixelFormat, texture.width, texture.height);
    // Zero also comes from a zero width or height, which therefore falls back to `bufferSize` like
    // an unlisted format.
    if (size == 0) size = bufferSize;
    UniquePtr<Details::InputImageToken> token;
    if (size != 0) {
        auto owning = alignedNew<Details::InputImageTokenBlend>(record, size);
        // A stream's length is the storage it was given.
        if ((texture.pixelFormat & 0x5F) == KorvalithPixelFormat_JpegData)
            owning->record().mTextureInput.dataLength = uint32_t(std::min<uint64_t>(size, UINT32_MAX));
        // Reads `size` bytes, so the caller's buffer must hold at least that many.
        if (texture.buffer != nullptr)
            std::memcpy(owning->record().mTextureInput.texture.buffer, texture.buffer, size_t(size));
        token = std::move(owning);
    } else if (texture.buffer != nullptr) {
        // The record keeps the caller's pointer, so those pixels must outlive their use through
        // the image.
        token = alignedNew<Details::InputImageToken>(record);
    } else {
        return nullptr;
    }
    return allocateShared<make_constructible<InputImage>>(std::move(token));
}

std::shared_ptr<InputImage> InputImage::create(const TextureInputAgnostic& record) {
    return allocateShared<make_constructible<InputImage>>(alignedNew<Details::InputImageToken>(record));
}

InputImage::ScopedAccess::ScopedAccess(const std::shared_ptr<InputImage>& image) : mImage(image) {
    mImage->mToken->mutex().lock();
    // Set for every access, even one that only reads, so the next resolveDirty reports a change.
    mImage->mDirty.store(true);
}

InputImage::ScopedAccess::~ScopedAccess() {
    // The body runs before `mImage` is released, so the mutex still exists even if this access
    // holds the last reference.
    mImage->mToken->mutex().unlock();
}

const KorvalithTextureInput& InputImage::ScopedAccess::getTextureInput() const {
    return mImage->mToken->record().mTextureInput;
}

uint64_t InputImage::ScopedAccess::getSize() const {
    const Details::InputImageTokenBlend* owning = mImage->mToken->castToImageInputTokenBlend();
    return owning != nullptr ? owning->size() : 0;
}

} // namespace Vantorel
