// Tiled images and image jobs: one ImageJob applies one image kernel to an
// output TiledImage with up to three input images. Kernels see nothing but
// the TileCursor they are called with.
#pragma once

#include <xmmintrin.h>

#include <atomic>
#include <bit>
#include <cstdint>

struct KorvalithContext_;
struct KorvalithHandle_;

namespace korvalith::engine {

// ImageFormat byte: bits 0-4 the code, bit 5 linear row order. Bits 6-7
// have no meaning of their own and are carried when an image is recreated
// in another code.
enum ImageFormat : uint8_t {
    ImageFormat_L8 = 0,
    ImageFormat_L16 = 1, // tiled: 15-bit fixed point, 0x7FFF = 1.0; linear: 0xFFFF = 1.0
    ImageFormat_Rgba8 = 2,
    ImageFormat_Rgba16 = 3,
    ImageFormat_L16F = 4,
    ImageFormat_L32F = 5,
    ImageFormat_Rgba16F = 6,
    ImageFormat_Rgba32F = 7,
    ImageFormat_BC1 = 8,
    ImageFormat_BC2 = 9,
    ImageFormat_BC3 = 10,
    ImageFormat_BC4 = 11,
    ImageFormat_BC5 = 12,
    ImageFormat_Empty = 31,
    ImageFormat_CodeMask = 0x1F,
    ImageFormat_Linear = 0x20,
};

// log2 of the bits per pixel of a format code (32 entries).
uint32_t log2BitsPerPixel(uint32_t formatByte);
inline uint32_t formatCode(uint32_t formatByte) { return formatByte & ImageFormat_CodeMask; }
inline bool isLinear(uint32_t formatByte) { return (formatByte & ImageFormat_Linear) != 0; }

// Width and height are powers of two. Tiled layout: 16x16-pixel tiles, tile
// rows top to bottom, tiles left to right; inside a tile four strips 4
// pixels wide, strip after strip, each strip 16 rows of 4 pixels. Generated
// sampling code relies on this order.
struct TiledImage {
    void* pixels = nullptr;
    uint8_t ownsPixels = 0; // 1: pixels came from the handle's BlockCache
    uint8_t log2Width = 0;
    uint8_t log2Height = 0;
    uint8_t format = ImageFormat_Empty;
    uint32_t refCount = 1;
};

// Index of pixel (x, y) in a tiled image of width 2^log2Width.
inline uint64_t tiledPixelIndex(uint32_t x, uint32_t y, uint32_t log2Width) {
    return (uint64_t(y >> 4) << (log2Width + 4)) + uint64_t(x >> 4) * 256 + ((x >> 2) & 3) * 64 + (y & 15) * 4 +
           (x & 3);
}

// Bytes of pixel data: no padding in either layout.
inline uint64_t imageByteSize(const TiledImage& image) {
    const uint32_t log2Bits = log2BitsPerPixel(image.format);
    const uint32_t shift = image.log2Width + image.log2Height + log2Bits;
    return shift >= 3 ? uint64_t(1) << (shift - 3) : 1;
}

// Bytes of one 16x16 tile of the image.
inline uint32_t tileByteSize(const TiledImage& image) { return (256u << log2BitsPerPixel(image.format)) >> 3; }

// Byte offset of the tile a kernel reads in `image` at tile (x, y) of an
// output 2^outputLog2Width pixels wide: every image of a job is read at
// the output's pixel index.
inline uint64_t tileByteOffset(const TiledImage& image, uint32_t outputLog2Width, uint32_t x, uint32_t y) {
    const uint64_t first = (uint64_t(y) << (outputLog2Width + 4)) + uint64_t(x) * 256;
    const uint32_t log2Bits = log2BitsPerPixel(image.format);
    return log2Bits >= 3 ? first << (log2Bits - 3) : first >> (3 - log2Bits);
}

// The shared image every missing job input points at, so kernels never test
// inputs for null.
TiledImage* emptyImage();

struct TileCursor;
using ImageKernelFn = void (*)(TileCursor* cursor);

// ImageKernelId: kind in bits 8-14, slot in bits 0-7.
enum ImageKernelKind : uint32_t {
    ImageKernelKind_BoxBlur = 1,
    ImageKernelKind_Emboss = 2,
    ImageKernelKind_ShearedBoxBlur = 4,
    ImageKernelKind_BlockCodec = 5,
    ImageKernelKind_Convert = 6,
    ImageKernelKind_GradientMap = 7,
    ImageKernelKind_Grayscale = 8,
    ImageKernelKind_Hsl = 9,
    ImageKernelKind_Levels = 10,
    ImageKernelKind_Blend = 11,
    ImageKernelKind_Pattern = 12,
    ImageKernelKind_NormalMap = 13,
    ImageKernelKind_ChannelShuffle = 14,
    ImageKernelKind_Resample = 15,
    ImageKernelKind_Warp = 16,
    ImageKernelKind_DirectionalWarp = 17,
    ImageKernelKind_Sharpen = 19,
    ImageKernelKind_SlopeBlur = 20,
    ImageKernelKind_Reserved21 = 21,
    ImageKernelKind_Reserved22 = 22,
    ImageKernelKind_JpegDecode = 23,
    ImageKernelKind_VectorRaster = 24,
    ImageKernelKind_Shear = 25,
    ImageKernelKind_AxisLookup = 26,
    ImageKernelKind_DistanceField = 27,
    ImageKernelKind_Curves = 28,
    ImageKernelKind_GlyphComposite = 29,
    ImageKernelKind_Count = 30,
};

using ImageKernelId = uint32_t;
constexpr ImageKernelId imageKernelId(uint32_t kind, uint32_t slot) { return (kind << 8) | slot; }
// Marks the absence of a kernel in the engine's own tables (kind 29 slot 9,
// beyond that table).
constexpr ImageKernelId kNoImageKernel = 0x1D09;

// Slot count of a kind; 0 for kinds that do not exist (0, 3, 18, above 29).
uint32_t imageKernelSlotCount(uint32_t kind);

// What one output tile of a kernel costs, in tiles of the cheapest
// streaming kernel (a format cast): the inline threshold weighs a chain's
// tile-jobs by it, so a short chain of dear kernels still spreads.
constexpr uint8_t kCheapTileCost = 1;

// One entry per slot; written with the same value by every context
// initialisation while others may be rendering, hence atomic.
struct ImageKernelEntry {
    std::atomic<ImageKernelFn> kernel{nullptr};
    std::atomic<uint8_t> tileCost{kCheapTileCost};
};

// Null for a kind that does not exist or a slot beyond its table.
ImageKernelEntry* findImageKernel(ImageKernelId id);
void setImageKernel(uint32_t kind, uint32_t slot, ImageKernelFn kernel);
void setImageKernelGroup(uint32_t kind, uint32_t firstSlot, const ImageKernelFn (&variants)[4]);
void fillImageKernelKind(uint32_t kind, ImageKernelFn kernel);
// Sets the tile cost of count slots from first on (kCheapTileCost unless set).
void setImageKernelTileCost(ImageKernelId first, uint32_t count, uint8_t cost);
// Sets the tile costs of four slots from firstSlot on, one per FormatVariant
// (as setImageKernelGroup lays out their kernels).
void setImageKernelGroupTileCosts(uint32_t kind, uint32_t firstSlot, const uint8_t (&costs)[4]);

void noopImageKernel(TileCursor* cursor);

// Fills every table: the kinds every engine shares (21, 22, 23) here, the
// others through the backend's fillers. Process-wide; filling again writes
// the same entries.
void registerImageKernels(uint32_t cpuFeatures);

// Working format of an output format code: 0 L16 (L8, L16), 1 L32F (L16F,
// L32F), 2 RGBA8 (RGBA8, RGBA16), 3 RGBA32F (RGBA16F, RGBA32F).
enum FormatVariant : uint32_t {
    FormatVariant_L16 = 0,
    FormatVariant_L32F = 1,
    FormatVariant_Rgba8 = 2,
    FormatVariant_Rgba32F = 3,
};
inline uint32_t formatVariant(uint32_t formatByte) {
    const uint32_t code = formatCode(formatByte);
    return (code & 2) + ((code >> 2) & 1);
}

enum DispatchFlag : uint8_t {
    DispatchFlag_TileWise = 1,
    DispatchFlag_Fusable = 2,
    DispatchFlag_SplitRows = 4,
    DispatchFlag_SplitColumns = 8,
    // A tile-wise chain whose tiles cost unevenly enough that its last
    // bands are cut finer (see the dispatcher).
    DispatchFlag_FineTail = 16,
};

constexpr uint32_t kImageJobParamWords = 208;

// Most workers that share one chain: one a record of a worker pool.
constexpr uint32_t kMaxChainShares = 33;

struct ImageJob {
    uint32_t params[kImageJobParamWords]; // layout is the kernel's
    uint32_t edgeMode;                    // builders store the node's inverted tiling bits here
    ImageKernelId kernelId;
    uint8_t dispatchFlags;
    uint8_t tileCost; // the kernel's table entry's; raised where a tile's work grows with the job's words
    ImageKernelFn kernel;
    TiledImage* output;
    TiledImage* inputs[3]; // never null: missing inputs are emptyImage()
    ImageJob* next;        // next job of a fused chain
    ImageJob* pendingNext; // the engine's list of chains to reap
    uint64_t pieceCount;                   // workers that share the chain (head job)
    std::atomic<uint64_t> completedPieces; // incremented by each of them when it is done (head job)
    std::atomic<uint32_t> nextChunk;       // the next tail chunk of the chain to claim (head job)
    // Head job: the next band to claim in each sharing worker's region.
    std::atomic<uint32_t> regionNext[kMaxChainShares];
    KorvalithHandle_* owner;               // CPU engine: the handle whose BlockCache holds the images' pixels

    float paramFloat(uint32_t word) const { return std::bit_cast<float>(params[word]); }
    void setParamFloat(uint32_t word, float value) { params[word] = std::bit_cast<uint32_t>(value); }
};

enum TilePhase : uint32_t {
    TilePhase_Setup = 1,
    TilePhase_Range = 2,
    TilePhase_SetupAndRange = 3,
    TilePhase_Tile = 4,
};

struct TileCursor {
    ImageJob* job;
    uint32_t phase;
    uint32_t rangeX0, rangeY0, rangeX1, rangeY1; // in tiles, end exclusive
    uint32_t tileX, tileY;
    uint8_t* outputTile;
    uint8_t* inputTiles[3];
};

constexpr uint32_t kScratchTileBytes = 4096; // one 16x16 tile of four floats

// A worker piece's cursor with the two scratch tiles that carry a tile
// through a fused chain.
struct PieceCursor {
    TileCursor cursor;
    alignas(64) uint8_t scratch[2][kScratchTileBytes];
};

constexpr uint32_t kMaxFusedJobs = 16;

// The chain of submitted, not yet dispatched jobs, linked through next.
// Only count says whether it holds jobs: head and tail are stale at 0.
struct ImageJobQueue {
    ImageJob* head = nullptr;
    ImageJob* tail = nullptr;
    uint32_t count = 0; // at most kMaxFusedJobs
    TiledImage* lastOutput = nullptr;
};

struct WorkerPool;
struct JobDispatcher;

// Chains of fewer tile-jobs than this (tiles of the output times the sum of
// the chain's jobs' tile costs) run on the dispatching thread alone: waking the workers would
// cost more than they save. Measured with bench_bandwidth's threshold sweep
// on an 8-core machine loaded by other builds, where waking seven sleeping
// workers costs 30-90 us: the cheapest job swept, a cast of RGBA8 to
// RGBA32F, takes 26 us over 256 tiles on one worker (41-84 us on all) and
// 145 us over 1024 tiles (161-223 us on all), and only from 4096 tiles runs
// faster on all workers (0.66 of one); blend add takes 63-89 us over 256
// tiles on one worker (51-91 us on all) and at 1024 tiles 0.46-0.71 of it.
// 2048 tile-jobs of the cheapest kernel are about three times the dearest
// wake-up measured.
constexpr uint64_t kInlineChainTileJobs = 2048;

// What the engine's beginJobDispatch hook gives a dispatch: the pool that
// runs the pieces and how many of its workers to use.
struct ImageJobDispatch {
    WorkerPool* pool = nullptr;
    uint32_t workerCount = 0;
    // The chain may touch an image that an earlier, still running chain
    // reads or writes (or the engine cannot tell): the dispatch waits for
    // the pool first. Otherwise the chain starts beside the running ones.
    bool waitForRunningChains = true;
    // Chains of fewer tile-jobs than this run on the dispatching thread.
    uint64_t inlineTileJobs = kInlineChainTileJobs;
};

// Kernels may write a large output with non-temporal stores, which are not
// ordered with the stores and atomics that publish finished work; a piece
// or an inline run fences them when it ends.
inline void fenceStreamedStores() { _mm_sfence(); }

// log2 of the tile count along each axis of an image.
inline uint32_t log2TilesX(const TiledImage& image) { return image.log2Width - (image.log2Width < 4 ? image.log2Width : 4); }
inline uint32_t log2TilesY(const TiledImage& image) {
    return image.log2Height - (image.log2Height < 4 ? image.log2Height : 4);
}

void initImageJob(ImageJob& job, ImageKernelId id, TiledImage* output, TiledImage* input0, TiledImage* input1,
                  TiledImage* input2);
void computeDispatchFlags(ImageJob& job);
void computeTileAddresses(TileCursor& cursor);

// Runs a job completely on the calling thread: a whole-image job in one
// phase-3 call, a tile-wise job as phase 1 then phase 4 per tile.
void runImageJobInline(ImageJob& job);

void resetImageJobQueue(ImageJobQueue& queue);
void releaseImageJobQueue(ImageJobQueue& queue);

// The dispatcher names who submits (backend_hooks.h): the handle in the CPU
// engine, only the engine context in the GPU engines. All of these run on
// the one thread that submits jobs.
//
// Runs the job's setup (phase 1) on the calling thread, then chains it
// behind the pending jobs when it can be fused there, else dispatches the
// pending chain first. A whole-image job is dispatched alone at once; a
// chain of kMaxFusedJobs jobs is dispatched when it is full.
void submitImageJob(ImageJobQueue& queue, const JobDispatcher& dispatcher, ImageJob& job);
// Dispatches the pending chain, if any.
void flushImageJobs(ImageJobQueue& queue, const JobDispatcher& dispatcher);
// Shares the pending chain out to the workers and works on it on the
// calling thread too (the thread of worker 0) until every part is taken;
// it does not wait for the other workers. The chain is cut into chunks of
// even size (bands of whole tile rows or columns: along the longer axis for
// a tile-wise chain, along its split axis for a whole-image job); each
// sharing worker claims the bands of its own region of neighbouring bands
// one after another, then those left in the other regions, so they finish
// together whatever else delays one of them. A chain of fewer cost-weighted
// tile-jobs than the dispatch's inlineTileJobs runs on the calling thread
// alone. Shares whose workers have not started when every part is taken are
// withdrawn: they count as done at once. The queue is empty after.
void dispatchImageJobs(ImageJobQueue& queue, const JobDispatcher& dispatcher);

struct WorkerJob;
// The worker callback of one worker's share of a chain: payload the chain's
// head job, arguments the chunking and the share's region; it claims and
// runs chunks until none is left, then counts itself done.
void runImageJobRange(WorkerJob* piece);

// Writes value into every 32-bit word of the pixels (L16: the 16-bit value
// in both halves of half as many words). Images of 16 or 32 bits a pixel.
void fillImage(TiledImage& image, uint32_t value);

} // namespace korvalith::engine
