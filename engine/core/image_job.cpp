/*
 * Keeps one process-wide table of image kernels and turns its entries into jobs that run inline or
 * through a queue of fused chains. The table has to be filled before jobs are set up, since
 * initImageJob copies the kernel pointer and tile cost into the job and later table writes do not
 * reach it. The dispatch flags then choose between calls per tile and one range over the whole
 * image. submitImageJob computes those flags itself, while runImageJobInline uses the ones already
 * in the job.
 */
#include "engine/core/image_job.h"

#include "engine/core/backend_hooks.h"
#include "engine/core/image_kernel_fillers.h"
#include "engine/core/jpeg/jpeg_decode_kernel.h"
#include "engine/core/worker_pool.h"

#include <algorithm>
#include <cstring>

namespace korvalith::engine {

namespace {

// Indexed by the five-bit format code, so its 32 entries cover whatever formatCode returns. RGBA8,
// code 2, gives 5, meaning 32 bits a pixel; BC1, code 8, gives 2, meaning 4 bits.
constexpr uint8_t kLog2BitsPerPixel[32] = {3, 4, 5, 6, 4, 5, 6, 7, 2, 3, 3, 2, 3, 0, 0, 0,
                                           2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

constexpr uint8_t kSlotCounts[ImageKernelKind_Count] = {
    0, 12, 4, 0, 8, 22, 9, 9, 6, 2, 9, 52, 16, 2, 1, 40, 4, 4, 0, 4, 4, 5, 1, 1, 4, 6, 4, 8, 4, 8,
};

struct KernelTables {
    // 52 is the largest count in kSlotCounts (Blend). A kind with more slots needs this dimension
    // raised, because findImageKernel checks slots against kSlotCounts alone.
    ImageKernelEntry entries[ImageKernelKind_Count][52];
};

KernelTables& kernelTables() {
    static KernelTables tables;
    return tables;
}

TiledImage emptyImageRecord{nullptr, 0, 0, 0, ImageFormat_Empty, 1};

} // namespace

uint32_t log2BitsPerPixel(uint32_t formatByte) { return kLog2BitsPerPixel[formatCode(formatByte)]; }

TiledImage* emptyImage() { return &emptyImageRecord; }

uint32_t imageKernelSlotCount(uint32_t kind) { return kind < ImageKernelKind_Count ? kSlotCounts[kind] : 0; }

ImageKernelEntry* findImageKernel(ImageKernelId id) {
    const uint32_t kind = (id >> 8) & 0x7F;
    const uint32_t slot = id & 0xFF;
    // Unknown kinds have a count of 0, so this one test rejects them as well. kNoImageKernel,
    // 0x1D09, splits into kind 29 and slot 9, which is beyond that kind's 8 slots and yields null.
    if (slot >= imageKernelSlotCount(kind)) return nullptr;
    return &kernelTables().entries[kind][slot];
}

void setImageKernel(uint32_t kind, uint32_t slot, ImageKernelFn kernel) {
    if (ImageKernelEntry* entry = findImageKernel(imageKernelId(kind, slot)))
        entry->kernel.store(kernel, std::memory_order_relaxed);
}

void setImageKernelGroup(uint32_t kind, uint32_t firstSlot, const ImageKernelFn (&variants)[4]) {
    for (uint32_t v = 0; v < 4; ++v) setImageKernel(kind, firstSlot + v, variants[v]);
}

void fillImageKernelKind(uint32_t kind, ImageKernelFn kernel) {
    for (uint32_t slot = 0; slot < imageKernelSlotCount(kind); ++slot) setImageKernel(kind, slot, kernel);
}

void setImageKernelTileCost(ImageKernelId first, uint32_t count, uint8_t cost) {
    for (uint32_t i = 0; i < count; ++i)
        if (ImageKernelEntry* entry = findImageKernel(first + i)) entry->tileCost.store(cost, std::memory_order_relaxed);
}

void setImageKernelGroupTileCosts(uint32_t kind, uint32_t firstSlot, const uint8_t (&costs)[4]) {
    for (uint32_t v = 0; v < 4; ++v) setImageKernelTileCost(imageKernelId(kind, firstSlot + v), 1, costs[v]);
}

void noopImageKernel(TileCursor*) {}

void registerImageKernels(uint32_t cpuFeatures) {
    // Kinds 21 and 22 hold no kernels in any engine; kind 23 holds the
    // core's JPEG decoder in every engine (it needs SSE2).
    fillImageKernelKind(ImageKernelKind_Reserved21, noopImageKernel);
    fillImageKernelKind(ImageKernelKind_Reserved22, noopImageKernel);
    fillImageKernelKind(ImageKernelKind_JpegDecode, (cpuFeatures & 8) != 0 ? jpegDecodeKernel : noopImageKernel);
    fillBackendImageKernels(cpuFeatures);
}

// Leaves params, edgeMode and regionNext untouched and does not raise the images' refCount.
// dispatchFlags starts at 0, which runImageJobInline takes for a whole-image job, so
// computeDispatchFlags has to come before an inline run of a tile-wise kernel.
void initImageJob(ImageJob& job, ImageKernelId id, TiledImage* output, TiledImage* input0, TiledImage* input1,
                  TiledImage* input2) {
    const ImageKernelEntry* entry = findImageKernel(id);
    job.kernel = entry != nullptr ? entry->kernel.load(std::memory_order_relaxed) : nullptr;
    // Covers both an id without an entry and an entry not yet filled, so the kernel can be called
    // without a null test.
    if (job.kernel == nullptr) job.kernel = noopImageKernel;
    job.tileCost = entry != nullptr ? entry->tileCost.load(std::memory_order_relaxed) : kCheapTileCost;
    job.kernelId = id;
    job.dispatchFlags = 0;
    job.output = output != nullptr ? output : emptyImage();
    job.inputs[0] = input0 != nullptr ? input0 : emptyImage();
    job.inputs[1] = input1 != nullptr ? input1 : emptyImage();
    job.inputs[2] = input2 != nullptr ? input2 : emptyImage();
    job.next = nullptr;
    job.pendingNext = nullptr;
    job.pieceCount = 0;
    job.completedPieces.store(0, std::memory_order_relaxed);
    job.nextChunk.store(0, std::memory_order_relaxed);
    job.owner = nullptr;
}

void computeDispatchFlags(ImageJob& job) {
    const uint32_t kind = (job.kernelId >> 8) & 0x7F;
    const uint32_t slot = job.kernelId & 0xFF;
    const TiledImage& output = *job.output;
    // Splits along the longer axis: 2048x512 compares 9 with 11 and is cut into columns, while a
    // square image is cut into rows. Kinds not named below keep this choice.
    uint8_t flags = output.log2Height < output.log2Width ? DispatchFlag_SplitColumns : DispatchFlag_SplitRows;
    switch (kind) {
    case ImageKernelKind_BoxBlur:
    case ImageKernelKind_ShearedBoxBlur:
        flags = DispatchFlag_SplitColumns;
        break;
    case ImageKernelKind_GradientMap:
    case ImageKernelKind_Grayscale:
    case ImageKernelKind_Hsl:
    case ImageKernelKind_Levels:
    case ImageKernelKind_Curves:
    case ImageKernelKind_GlyphComposite:
        flags = DispatchFlag_TileWise | DispatchFlag_Fusable;
        break;
    case ImageKernelKind_Blend:
    case ImageKernelKind_ChannelShuffle:
    case ImageKernelKind_DirectionalWarp:
    case ImageKernelKind_Sharpen:
    case ImageKernelKind_VectorRaster:
    case ImageKernelKind_Shear:
    case ImageKernelKind_AxisLookup:
    case ImageKernelKind_DistanceField:
        flags = DispatchFlag_TileWise;
        break;
    case ImageKernelKind_Resample:
        // Slot 33 ends with TileWise and Fusable, slot 2 with TileWise and FineTail. The kind has
        // 40 slots, so every one in its table is tile-wise.
        if (slot >= 32 && slot < 36) flags = DispatchFlag_TileWise | DispatchFlag_Fusable;
        else if (slot < 40) flags = DispatchFlag_TileWise;
        if (slot < 4) flags |= DispatchFlag_FineTail; // affine resampling
        break;
    case ImageKernelKind_Convert:
        if (slot == 8) flags = DispatchFlag_TileWise;
        break;
    case ImageKernelKind_JpegDecode:
        flags = DispatchFlag_SplitRows;
        break;
    default:
        break;
    }
    job.dispatchFlags = flags;
}

// Places each image's tile at the output's pixel index, scaled by that image's own pixel size.
// With an output 256 pixels wide, tile (2, 1) starts at pixel 4096 + 512 = 4608: byte 18432 in
// RGBA8 but byte 4608 in an L8 input. Images without pixels give null.
void computeTileAddresses(TileCursor& cursor) {
    const ImageJob& job = *cursor.job;
    auto tileOf = [&cursor, log2Width = job.output->log2Width](const TiledImage* image) -> uint8_t* {
        if (image->pixels == nullptr) return nullptr;
        return static_cast<uint8_t*>(image->pixels) + tileByteOffset(*image, log2Width, cursor.tileX, cursor.tileY);
    };
    cursor.outputTile = tileOf(job.output);
    for (int i = 0; i < 3; ++i) cursor.inputTiles[i] = tileOf(job.inputs[i]);
}

void runImageJobInline(ImageJob& job) {
    // The destructor fences on both ways out, after the last kernel call has made its stores.
    struct FenceOnExit {
        ~FenceOnExit() { fenceStreamedStores(); }
    } fence;
    TileCursor cursor{};
    cursor.job = &job;
    cursor.rangeX1 = 1u << log2TilesX(*job.output);
    cursor.rangeY1 = 1u << log2TilesY(*job.output);
    if ((job.dispatchFlags & DispatchFlag_TileWise) == 0) {
        cursor.phase = TilePhase_SetupAndRange;
        job.kernel(&cursor);
        return;
    }
    cursor.phase = TilePhase_Setup;
    job.kernel(&cursor);
    cursor.phase = TilePhase_Tile;
    for (uint32_t y = cursor.rangeY0; y < cursor.rangeY1; ++y) {
        for (uint32_t x = cursor.rangeX0; x < cursor.rangeX1; ++x) {
            cursor.tileX = x;
            cursor.tileY = y;
            computeTileAddresses(cursor);
            job.kernel(&cursor);
        }
    }
}

namespace {

bool isChainOutput(const ImageJobQueue& queue, const TiledImage* image) {
    const ImageJob* job = queue.head;
    // Bounded by count because head may still point at a dispatched job when the queue is empty.
    for (uint32_t i = 0; i < queue.count && job != nullptr; ++i, job = job->next)
        if (job->output == image) return true;
    return false;
}

// A fusable job joins the chain when its first input is the chain's last
// output. Outputs inside a fused chain never receive pixels, so a job that
// reads one through its second or third input cannot join.
bool fusesWithChain(const ImageJobQueue& queue, const ImageJob& job) {
    // Only the joining job needs the fusable flag. A Levels job can follow a Blend that feeds it,
    // but a Blend cannot follow a Levels and starts a chain of its own.
    if (queue.count == 0 || (job.dispatchFlags & DispatchFlag_Fusable) == 0) return false;
    if (job.inputs[0] != queue.lastOutput) return false;
    return !isChainOutput(queue, job.inputs[1]) && !isChainOutput(queue, job.inputs[2]);
}

} // namespace

void resetImageJobQueue(ImageJobQueue& queue) {
    queue.count = 0;
    queue.head = queue.tail = nullptr;
    queue.lastOutput = nullptr;
}

void releaseImageJobQueue(ImageJobQueue&) {}

void submitImageJob(ImageJobQueue& queue, const JobDispatcher& dispatcher, ImageJob& job) {
    computeDispatchFlags(job);
    TileCursor setup{};
    setup.job = &job;
    setup.phase = TilePhase_Setup;
    // Setup runs before the pending chain is flushed, so it cannot count on finished pixels in the
    // job's inputs; its cursor has an empty range and null tiles.
    job.kernel(&setup);
    job.next = nullptr;

    if ((job.dispatchFlags & DispatchFlag_TileWise) == 0) {
        flushImageJobs(queue, dispatcher);
        queue.head = queue.tail = &job;
        queue.count = 1;
        queue.lastOutput = job.output;
        dispatchImageJobs(queue, dispatcher);
        return;
    }
    if (fusesWithChain(queue, job)) {
        queue.tail->next = &job;
    } else {
        // Empties the queue, so the count raised below starts again from 1 with this job as head.
        flushImageJobs(queue, dispatcher);
        queue.head = &job;
    }
    queue.tail = &job;
    queue.lastOutput = job.output;
    if (++queue.count >= kMaxFusedJobs) dispatchImageJobs(queue, dispatcher);
}

void flushImageJobs(ImageJobQueue& queue, const JobDispatcher& dispatcher) {
    if (queue.count != 0) dispatchImageJobs(queue, dispatcher);
}

void fillImage(TiledImage& image, uint32_t value) {
    // Starts from one 32-bit word a pixel; 16-bit formats pack two pixels into each word. A
    // 256x256 L16 image filled with 0x7FFF gets 32768 words of 0x7FFF7FFF.
    uint64_t words = uint64_t(1) << (image.log2Width + image.log2Height);
    if (formatCode(image.format) == ImageFormat_L16 || log2BitsPerPixel(image.format) == 4) {
        words >>= 1;
        value = (value & 0xFFFF) * 0x10001u;
    }
    auto* pixels = static_cast<uint32_t*>(image.pixels);
    for (uint64_t i = 0; i < words; ++i) pixels[i] = value;
}

} // namespace korvalith::engine
