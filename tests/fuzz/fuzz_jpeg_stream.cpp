// libFuzzer target: whatever bytes arrive are a JPEG stream, given to the
// CPU engine both ways it meets JPEG data: as the piece of bitmap nodes in
// an engine binary (one stream for a colour and a grey node, the same
// bytes as colour and alpha stream of a third) and as the pixels of a host
// image input (format 2, the stream's length said in dataLength). Every
// output is rendered and taken. The host's allocator refuses blocks above
// 64 MiB, as a host with little memory would, so hostile frame sizes meet
// failing allocations rather than the fuzzer's memory limit.
#include "korvalith/engine_api.h"
#include "tests/fuzz/fuzz_engine_context.h"
#include "tests/support/engine_binary_builder.h"
#include "tests/support/test_graphs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace korvalith;
using namespace korvalith::testing;

namespace {

constexpr uint64_t kLargestBlock = 64u << 20;

void* boundedMalloc(uint64_t size, uint64_t alignment) {
    if (size > kLargestBlock) return nullptr;
    void* memory = nullptr;
    return posix_memalign(&memory, alignment < 8 ? 8 : alignment, size) == 0 ? memory : nullptr;
}
void release(void* pointer) { std::free(pointer); }

KorvalithContext_* engineContext() { return korvalith::fuzz::engineContext(boundedMalloc, release); }

BuiltBinary jpegGraph(const std::vector<uint8_t>& stream) {
    EngineBinaryBuilder builder;
    const uint32_t jpeg = binary::BitmapRecord::kJpegPieceFormatBit;
    const uint32_t colour = addPieceBitmap(builder, jpegPiece(stream), jpeg, true, 6, 6, 0, 1);
    const uint32_t grey = addPieceBitmap(builder, jpegPiece(stream), jpeg, false, 5, 5, 0, 1);
    const uint32_t both = addPieceBitmap(builder, jpegPiece(stream, &stream), jpeg, true, 6, 5, 0, 2);
    const uint32_t hosted = addHostBitmap(builder, 1, true, 6, 6);
    builder.addImageOutput(1, colour, KorvalithPixelFormat_RGBA8);
    builder.addImageOutput(2, grey, KorvalithPixelFormat_L8);
    builder.addImageOutput(3, both, KorvalithPixelFormat_DXT5, 0);
    builder.addImageOutput(4, hosted, KorvalithPixelFormat_RGBA8);
    return builder.build();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KorvalithContext_* context = engineContext();
    if (context == nullptr || size == 0 || size > (1u << 20)) return 0;
    const std::vector<uint8_t> stream(data, data + size);
    const BuiltBinary binary = jpegGraph(stream);
    KorvalithHandle_* handle = nullptr;
    if (korvalithHandleInit(&handle, context, binary.bytes.data(), binary.bytes.size(), nullptr) != 0) return 0;
    // The host image's pixels: exactly the stream, so a read past it is caught.
    void* pixels = std::malloc(size);
    std::memcpy(pixels, data, size);
    KorvalithInputImageDesc record{};
    KorvalithTexture_ texture{};
    texture.buffer = pixels;
    std::memcpy(record.reserved0, &texture, sizeof texture);
    record.width = 16; // replaced by the frame's
    record.height = 16;
    record.pixelFormat = KorvalithPixelFormat_JpegData;
    record.dataLength = uint32_t(size);
    korvalithHandlePushSetInput(handle, 0, 0, KorvalithIOType_Image, &record, nullptr);
    if (korvalithHandlePushOutputs(handle, 0, nullptr, 0, 1) == 0 && korvalithHandleStart(handle, 0) == 0) {
        for (uint32_t output = 0; output < 4; ++output) {
            KorvalithTexture_ taken{};
            if (korvalithHandleGetOutputs(handle, 0, output, 1, &taken) == 0) korvalithContextTextureRelease(context, &taken);
        }
    }
    korvalithHandleRelease(handle);
    std::free(pixels);
    return 0;
}
