// The value of an image input: a shared, lockable holder of one texture and,
// as a rule, its own pixels. The host fills the pixels under a ScopedAccess;
// the engine reads them between its input-image lock and unlock callbacks,
// which reach the image's mutex through the texture record whose address is
// the input's value.
#pragma once

#include "framework/core/memory.h"
#include "framework/core/sync.h"
#include "korvalith/engine_api.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace Vantorel {

// The texture record of an input image.
struct TextureInputAgnostic {
    KorvalithTextureInput mTextureInput{};
    uint8_t mReserved[12]{};
    uint32_t mPlatform = 0; // 0 for the images made here
};

namespace Details {

class InputImageTokenBlend;

class InputImageToken {
public:
    explicit InputImageToken(const TextureInputAgnostic& record);
    InputImageToken(const InputImageToken&) = delete;
    InputImageToken& operator=(const InputImageToken&) = delete;
    virtual ~InputImageToken() = default;
    // The token when it owns the pixels; null otherwise.
    virtual InputImageTokenBlend* castToImageInputTokenBlend() const { return nullptr; }

    TextureInputAgnostic& record() { return mCell.record; }
    const TextureInputAgnostic& record() const { return mCell.record; }
    Sync::mutex& mutex() { return mMutex; }
    // The token whose record starts at `textureInput` (a record of a token,
    // as the engine hands it back).
    static InputImageToken* fromTextureInput(const KorvalithTextureInput* textureInput);

private:
    // The token's address sits at a fixed distance after the record.
    struct Cell {
        TextureInputAgnostic record;
        InputImageToken* self;
    };
    Cell mCell;
    Sync::mutex mMutex;
};

// A token that owns its pixel storage.
class InputImageTokenBlend final : public InputImageToken {
public:
    // Zero-filled storage of `size` bytes (plus room to align it to 16).
    InputImageTokenBlend(const TextureInputAgnostic& record, uint64_t size);
    ~InputImageTokenBlend() override;
    InputImageTokenBlend* castToImageInputTokenBlend() const override {
        return const_cast<InputImageTokenBlend*>(this);
    }
    uint64_t size() const { return mSize; }

private:
    unsigned char* mStorage = nullptr;
    uint64_t mSize = 0;
};

} // namespace Details

class InputImage {
public:
    // Locks the image's pixels for one access and marks the image dirty.
    class ScopedAccess {
    public:
        explicit ScopedAccess(const std::shared_ptr<InputImage>& image);
        ScopedAccess(const ScopedAccess&) = delete;
        ScopedAccess& operator=(const ScopedAccess&) = delete;
        ~ScopedAccess();
        // The record whose buffer holds the pixels.
        const KorvalithTextureInput& getTextureInput() const;
        // Bytes of the image's own storage; 0 when it refers to the caller's.
        uint64_t getSize() const;

    private:
        std::shared_ptr<InputImage> mImage;
    };

    // An image with its own zero-filled pixel storage sized from the
    // description (first mip level only), holding a copy of the description's
    // pixels when its buffer is not null. A pixel format outside the size
    // table takes `bufferSize` (JPEG data: the stream's storage, which the
    // record's dataLength then says); when that is 0 too the image refers to
    // the description's buffer, and without one the result is empty.
    static std::shared_ptr<InputImage> create(const KorvalithTexture_& texture, size_t bufferSize);
    // An image that refers to the record's pixels without owning them.
    static std::shared_ptr<InputImage> create(const TextureInputAgnostic& record);

    ~InputImage();
    Details::InputImageToken* getToken() const { return mToken.get(); }
    // Whether the pixels may have changed since the last call; clears it.
    bool resolveDirty() { return mDirty.exchange(false); }

    // Byte size of the first mip level of a texture in `format` (bits 5 and
    // 7 ignored); 0 for a format outside the size table.
    static uint64_t pixelDataSize(KorvalithPixelFormat format, uint32_t width, uint32_t height);

protected:
    explicit InputImage(UniquePtr<Details::InputImageToken> token);

private:
    std::atomic<bool> mDirty{true};
    UniquePtr<Details::InputImageToken> mToken;
};

} // namespace Vantorel
