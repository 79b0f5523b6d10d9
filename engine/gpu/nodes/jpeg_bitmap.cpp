/*
 * Decodes JPEG streams with the core's image kernel, either into a texture programs can sample or
 * into host memory. Both routes read the frame header, settle power-of-two sides, build a
 * JpegWorkspace for the output height and hand both to decodeJpegBitmap, which runs one job and
 * waits for it. The texture route takes the stream pair splitJpegPiece makes, and decodes alpha
 * over the pixels colour has filled. A stream that cannot be used, or memory that cannot be had,
 * ends in null with the temporary buffers given back.
 */
#include "engine/gpu/nodes/jpeg_bitmap.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/context.h"
#include "engine/core/cpu_features.h"
#include "engine/core/jpeg/jpeg_decode_kernel.h"
#include "engine/core/jpeg/jpeg_stream.h"
#include "engine/core/worker_pool.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "engine/gpu/nodes/host_image.h"
#include "korvalith/byte_reader.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace korvalith::engine::gpu {

namespace {

// Workspace areas as L16 images of at least the bytes the decoder checks:
// the Huffman lookups (512 KiB), the quantisation and fast lookups (18 KiB
// in 32 KiB) and the piece starts (8 bytes per tile row of the output).
constexpr uint8_t kScratchFormat = ImageFormat_L16;
constexpr uint32_t kHuffmanLog2Width = 8, kHuffmanLog2Height = 10;
constexpr uint32_t kTablesLog2Side = 7;
static_assert((uint64_t(2) << (kHuffmanLog2Width + kHuffmanLog2Height)) == kJpegHuffmanScratchBytes);
static_assert((uint64_t(2) << (2 * kTablesLog2Side)) >= kJpegTableScratchBytes);

// The exponent of the smallest power of two not below value: 1000 and 1024 both give 10, 1025
// gives 11. 0 and 1 give 0, which keeps value - 1 from wrapping.
uint32_t ceilLog2(uint32_t value) { return value <= 1 ? 0 : uint32_t(std::bit_width(value - 1)); }
// Decoded sides: the frame's raised to a power of two, at least 16.
uint32_t decodedLog2Side(uint32_t side) { return std::max<uint32_t>(4, ceilLog2(side)); }

constexpr uint8_t kLinearRgba8 = ImageFormat_Rgba8 | ImageFormat_Linear;
constexpr uint8_t kLinearL16 = ImageFormat_L16 | ImageFormat_Linear;

// The decode kernel is the core's; the GPU engines fill their kernel table
// with it once per process, whatever the processor, so that its slot holds
// the decoder (it needs SSE2, which every x86-64 processor has).
void registerDecoder() {
    // A local static is initialised once even when several threads arrive together, so later
    // decodes only pass through here.
    static const bool registered = [] {
        registerImageKernels(cpuFeatureWord() | CpuFeature_Computed);
        return true;
    }();
    (void)registered;
}

// A view only: it allocates nothing and checks no size, so the memory must hold 2^(log2Width +
// log2Height) pixels of the format and outlive the image.
TiledImage linearImage(uint8_t* pixels, uint32_t log2Width, uint32_t log2Height, uint8_t format) {
    TiledImage image;
    image.pixels = pixels;
    image.log2Width = uint8_t(log2Width);
    image.log2Height = uint8_t(log2Height);
    image.format = format;
    return image;
}

} // namespace

// A piece starts with one 32-bit length per stream, then the streams back to back. With two
// streams of 100 and 40 bytes, colour starts at byte 8 and alpha at 108, so the piece needs 148
// bytes; a shorter one gives nullopt.
std::optional<JpegPieceStreams> splitJpegPiece(std::span<const uint8_t> piece, bool twoStreams) {
    const ByteReader reader(piece.data(), piece.size());
    const std::optional<uint32_t> colourLength = reader.u32(0);
    // A single stream gets an alpha length of 0, so its alpha span comes out empty and the texture
    // route skips the second decode.
    const std::optional<uint32_t> alphaLength = twoStreams ? reader.u32(4) : std::optional<uint32_t>(0);
    if (!colourLength || !alphaLength) return std::nullopt;
    // Held in 64 bits so that adding a 32-bit length below cannot wrap round.
    const uint64_t start = twoStreams ? 8 : 4;
    const auto colour = reader.bytes(start, *colourLength);
    const auto alpha = reader.bytes(start + *colourLength, *alphaLength);
    if (!colour || !alpha) return std::nullopt;
    return JpegPieceStreams{*colour, *alpha, twoStreams};
}

// One allocation is cut into three areas. When it fails, memory_ stays null and decodeJpegBitmap
// refuses the workspace, so callers need no check of their own.
JpegWorkspace::JpegWorkspace(KorvalithContext_& context, uint32_t outputLog2Height) : context_(context) {
    // One 8-byte piece start per tile row, as an L16 image of at least
    // 2^8 pixels.
    const uint32_t tileRows = outputLog2Height >= 4 ? outputLog2Height - 4 : 0;
    // Eight bytes are four L16 pixels, hence the + 2. A height of 2^15 has 2^11 tile rows and
    // needs 2^13 pixels, 16 KiB; up to a height of 2^10 the minimum of 2^8 is enough.
    const uint32_t pieceLog2 = std::max<uint32_t>(8, tileRows + 2);
    const uint64_t huffmanBytes = kJpegHuffmanScratchBytes;
    const uint64_t tableBytes = uint64_t(2) << (2 * kTablesLog2Side);
    const uint64_t pieceBytes = uint64_t(2) << pieceLog2;
    memory_ = static_cast<uint8_t*>(hostMalloc(context, huffmanBytes + tableBytes + pieceBytes, 64));
    if (memory_ == nullptr) return;
    areas_[0] = linearImage(memory_, kHuffmanLog2Width, kHuffmanLog2Height, kScratchFormat);
    areas_[1] = linearImage(memory_ + huffmanBytes, kTablesLog2Side, kTablesLog2Side, kScratchFormat);
    // An odd exponent gives the spare bit to the height: 13 becomes 2^6 by 2^7.
    areas_[2] = linearImage(memory_ + huffmanBytes + tableBytes, pieceLog2 / 2, pieceLog2 - pieceLog2 / 2,
                            kScratchFormat);
}

JpegWorkspace::~JpegWorkspace() {
    if (memory_ != nullptr) hostFree(context_, memory_);
}

// Runs one stream through the kernel and returns when the work is done. The result tells whether
// the setup phase accepted the frame. The workspace must have been made for at least the
// destination's height, as its piece starts are counted from it.
bool decodeJpegBitmap(GpuContext& gpu, std::span<const uint8_t> stream, JpegWorkspace& workspace,
                      uint32_t streamIndex, TiledImage& destination, bool swapRedBlue) {
    uint32_t width = 0, height = 0, components = 0;
    if (!workspace.valid() || !jpeg::readJpegFrameHeader(stream, width, height, components)) return false;
    registerDecoder();
    KorvalithContext_& context = *gpu.context;
    ImageJob job{};
    initImageJob(job, kJpegDecodeKernel, &destination, workspace.area(0), workspace.area(1), workspace.area(2));
    // The setup phase, on this thread, reports the frame it accepted: 0 x 0
    // when the decoder refuses the stream.
    uint32_t decodedWidth = 0, decodedHeight = 0;
    writeJpegDecodeRequest(job, {.data = stream.data(),
                                 .length = stream.size(),
                                 .widthOut = &decodedWidth,
                                 .heightOut = &decodedHeight,
                                 .stream = streamIndex,
                                 .swapRedBlue = swapRedBlue ? 1u : 0u});
    ImageJobQueue queue;
    const JobDispatcher dispatcher{&context, gpu.currentHandle};
    submitImageJob(queue, dispatcher, job);
    flushImageJobs(queue, dispatcher);
    // Workers may still be writing to the destination and the workspace, which callers copy from
    // or free as soon as this returns.
    if (context.workers.recordCount != 0) waitWorkerPool(context.workers);
    return decodedWidth != 0 && decodedHeight != 0;
}

// Decodes into a CPU staging texture and commits it; the staging lease goes back to the pool on
// success and failure alike.
GpuTextureRef* decodeBitmapToTexture(GpuContext& gpu, const JpegPieceStreams& streams, uint32_t log2Width,
                                     uint32_t log2Height, bool swapRedBlue) {
    uint32_t width = 0, height = 0, components = 0;
    if (!jpeg::readJpegFrameHeader(streams.colour, width, height, components)) return nullptr;
    // A grey stream decodes into one 16-bit channel: an alpha stream would
    // write four-byte pixels into two-byte ones.
    if (streams.twoStreams && components != 3) return nullptr;
    // Sides below 16 pixels are raised to 16, the height of one tile row, so a log2Width of 3
    // becomes 4.
    log2Width = std::max<uint32_t>(4, log2Width);
    log2Height = std::max<uint32_t>(4, log2Height);
    const bool colour = components == 3;
    const GpuPixelFormat format = colour ? GpuFormat_RGBA8 : GpuFormat_R16;
    const GpuTextureDesc desc{uint8_t(log2Width), uint8_t(log2Height), 2, format, GpuUsage_CpuStaging, 1, 0, 0};
    GpuTextureRef* staged = acquireTexture(gpu.textures, desc, channelCountOf(format) | kExclusiveLease, nullptr, 0);
    if (staged == nullptr) return nullptr;
    GpuTextureRef* result = nullptr;
    PixelLayout layout{};
    uint8_t* pixels = mapTextureLevel(*staged->texture, gpu.backend, TextureAccess_Write, &layout, 0);
    if (pixels != nullptr) {
        // The decoder writes tight rows; a level of another pitch is filled
        // from a tight copy.
        const uint64_t tightPitch = textureRowPitch(format, log2Width);
        const uint64_t pitch = layout.rowPitch != 0 ? layout.rowPitch : tightPitch;
        const bool usable = layout.format == format && layout.log2Width == log2Width &&
                            layout.log2Height == log2Height;
        // Matching pitches let the decoder write straight into the mapped level, with no copy
        // afterwards.
        uint8_t* target = pitch == tightPitch ? pixels
                                              : static_cast<uint8_t*>(hostMalloc(*gpu.context,
                                                                                 tightPitch << log2Height, 64));
        JpegWorkspace workspace(*gpu.context, log2Height);
        TiledImage image = linearImage(target, log2Width, log2Height, colour ? kLinearRgba8 : kLinearL16);
        bool decoded = usable && target != nullptr &&
                       decodeJpegBitmap(gpu, streams.colour, workspace, JpegStream_Colour, image, swapRedBlue);
        // Same image and same workspace as the colour pass, which has finished by now. A failed
        // alpha pass drops the whole bitmap.
        if (decoded && !streams.alpha.empty())
            decoded = decodeJpegBitmap(gpu, streams.alpha, workspace, JpegStream_Alpha, image, swapRedBlue);
        if (target != pixels && target != nullptr) {
            if (decoded)
                for (uint64_t row = 0; row < (uint64_t(1) << log2Height); ++row)
                    std::memcpy(pixels + row * pitch, target + row * tightPitch, tightPitch);
            hostFree(*gpu.context, target);
        }
        // Reached after a failed decode too, since the level was mapped either way; the access has
        // to end before the commit.
        endTextureAccess(*staged->texture, gpu.backend, 0);
        if (decoded) result = commitStagedTexture(gpu.backend, GpuUsage_Sampled | GpuUsage_NodeResult, *staged);
    }
    releaseTexture(gpu.textures, staged);
    return result;
}

// The buffer returned is the caller's to free with hostFree. The layout, width and height are
// written only on success: a 1000 x 500 frame gives a 1024 x 512 layout but reports 1000 and 500.
uint8_t* decodeBitmapToMemory(GpuContext& gpu, std::span<const uint8_t> stream, PixelLayout& layout,
                              uint32_t& width, uint32_t& height, bool swapRedBlue, uint32_t maxLog2Side) {
    uint32_t frameWidth = 0, frameHeight = 0, components = 0;
    if (!jpeg::readJpegFrameHeader(stream, frameWidth, frameHeight, components)) return nullptr;
    if (frameWidth > kMaxHostImageSide || frameHeight > kMaxHostImageSide) return nullptr;
    const uint32_t log2Width = decodedLog2Side(frameWidth), log2Height = decodedLog2Side(frameHeight);
    // Tested on the raised sides: a 5000-pixel width becomes 2^13 and is refused when maxLog2Side
    // is 12.
    if (log2Width > maxLog2Side || log2Height > maxLog2Side) return nullptr;
    const uint64_t pitch = textureRowPitch(GpuFormat_RGBA8, log2Width);
    auto* pixels = static_cast<uint8_t*>(hostMalloc(*gpu.context, pitch << log2Height, 64));
    if (pixels == nullptr) return nullptr;
    JpegWorkspace workspace(*gpu.context, log2Height);
    TiledImage image = linearImage(pixels, log2Width, log2Height, kLinearRgba8);
    if (!decodeJpegBitmap(gpu, stream, workspace, JpegStream_Colour, image, swapRedBlue)) {
        hostFree(*gpu.context, pixels);
        return nullptr;
    }
    layout = PixelLayout{};
    layout.log2Width = uint8_t(log2Width);
    layout.log2Height = uint8_t(log2Height);
    layout.format = GpuFormat_RGBA8;
    layout.rowPitch = pitch;
    // The decoder has already swapped red and blue when asked to, so the layout names the order
    // the bytes now have.
    layout.channelOrder = swapRedBlue ? ChannelOrder_BGRA : ChannelOrder_RGBA;
    width = frameWidth;
    height = frameHeight;
    return pixels;
}

} // namespace korvalith::engine::gpu
