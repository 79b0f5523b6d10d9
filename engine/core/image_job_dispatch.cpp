// Dispatch of a chain of image jobs over the worker pool. The chain is cut
// into bands of even size (and, for a fine-tailed chain, smaller chunks at
// the end). The bands make one region of neighbouring bands a sharing
// worker; each worker claims the bands of its own region one after another
// from the region's counter, then those left in the regions after it, then
// the tail's chunks from the head job's counter: a worker the system
// delays takes fewer chunks instead of holding the others up, and a worker
// mostly streams through one contiguous part of the images. Each sharing
// worker counts itself done once it has claimed past the last chunk, so
// the chain counts as finished (and may be reaped) only when no worker
// will touch it again; a share its worker has not started by the time
// every chunk is claimed is withdrawn and counted done by the dispatching
// thread.
#include "engine/core/backend_hooks.h"
#include "engine/core/image_job.h"
#include "engine/core/worker_pool.h"

#include <algorithm>

namespace korvalith::engine {

namespace {

// How a chain is cut: into bands of whole tile columns (alongX) or tile
// rows, `units` of them along that axis. The first units - tailUnits units
// make bands 0 to bands - 1: band k covers units k * mainUnits / bands up to
// (k + 1) * mainUnits / bands, so bands differ by at most one unit. Each of
// the last tailUnits units is then cut across into tailPieces chunks.
struct ChainChunks {
    bool tileWise = false;
    bool alongX = false;
    uint32_t log2TilesX = 0, log2TilesY = 0;
    uint32_t units = 0;
    uint32_t bands = 0;
    uint32_t tailUnits = 0, tailPieces = 1;

    uint32_t count() const { return bands + tailUnits * tailPieces; }
};

static_assert(kMaxChainShares >= kMaxWorkerRecords);

// Bands a sharing worker of a tile-wise chain claims on average: enough
// that workers finish within a small band of each other. A worker the
// system delays leaves the others idle for up to one band at the end, so
// on a shared machine sixteen (a 4096-pixel image on eight workers: bands
// of two tile rows, still long sequential streams) finish 4096 x 4096
// casts and blends on all workers about a tenth sooner than four
// (bench_bandwidth); 32 gains nothing more.
constexpr uint32_t kChunksPerWorker = 16;

// A fine-tailed chain (DispatchFlag_FineTail) ends in two units a worker,
// each cut across into four: workers that reach the tail at different times
// (up to a band apart) then finish within about an eighth of a band of each
// other instead of up to a whole band.
constexpr uint32_t kTailUnitsPerWorker = 2;
constexpr uint32_t kTailPieces = 4;

ChainChunks chunksOf(const ImageJob& head, const TiledImage& output, uint32_t workers) {
    ChainChunks chunks;
    chunks.tileWise = (head.dispatchFlags & DispatchFlag_TileWise) != 0;
    chunks.log2TilesX = log2TilesX(output);
    chunks.log2TilesY = log2TilesY(output);
    chunks.alongX = chunks.tileWise ? chunks.log2TilesX > chunks.log2TilesY
                                    : (head.dispatchFlags & DispatchFlag_SplitColumns) != 0;
    chunks.units = 1u << (chunks.alongX ? chunks.log2TilesX : chunks.log2TilesY);
    // A whole-image kernel may pay a start-up cost a band: one band a
    // worker; so does a chain one worker runs alone.
    const bool shared = chunks.tileWise && workers > 1;
    const uint32_t bands = shared ? workers * kChunksPerWorker : workers;
    const uint32_t across = 1u << (chunks.alongX ? chunks.log2TilesY : chunks.log2TilesX);
    // A tail only where the bands are more than a unit each and every piece
    // holds at least one tile.
    if (shared && (head.dispatchFlags & DispatchFlag_FineTail) != 0 && chunks.units > bands &&
        across >= kTailPieces) {
        chunks.tailUnits = std::min(workers * kTailUnitsPerWorker, chunks.units - bands);
        chunks.tailPieces = kTailPieces;
    }
    chunks.bands = std::min(chunks.units - chunks.tailUnits, bands);
    return chunks;
}

// The tiles of chunk k: rangeX0 .. rangeX1 by rangeY0 .. rangeY1.
void setChunkRange(const ChainChunks& chunks, uint32_t k, TileCursor& cursor) {
    cursor.rangeX0 = cursor.rangeY0 = 0;
    cursor.rangeX1 = 1u << chunks.log2TilesX;
    cursor.rangeY1 = 1u << chunks.log2TilesY;
    uint32_t& first = chunks.alongX ? cursor.rangeX0 : cursor.rangeY0;
    uint32_t& end = chunks.alongX ? cursor.rangeX1 : cursor.rangeY1;
    const uint32_t mainUnits = chunks.units - chunks.tailUnits;
    if (k < chunks.bands) {
        first = uint32_t(uint64_t(k) * mainUnits / chunks.bands);
        end = uint32_t(uint64_t(k + 1) * mainUnits / chunks.bands);
        return;
    }
    const uint32_t piece = (k - chunks.bands) % chunks.tailPieces;
    first = mainUnits + (k - chunks.bands) / chunks.tailPieces;
    end = first + 1;
    uint32_t& acrossFirst = chunks.alongX ? cursor.rangeY0 : cursor.rangeX0;
    uint32_t& acrossEnd = chunks.alongX ? cursor.rangeY1 : cursor.rangeX1;
    const uint32_t across = acrossEnd;
    acrossFirst = piece * across / chunks.tailPieces;
    acrossEnd = (piece + 1) * across / chunks.tailPieces;
}

// The first band of region `region` of `sharing` (region `sharing`: the
// end of the last). Regions differ by at most one band.
uint32_t regionStart(const ChainChunks& chunks, uint32_t sharing, uint32_t region) {
    return uint32_t(uint64_t(chunks.bands) * region / sharing);
}

// The chunking and the share's region travel in the two arguments of a
// worker job.
void packChunks(const ChainChunks& chunks, uint32_t region, WorkerJob& job) {
    job.argument[0] = uint64_t(chunks.units) | uint64_t(chunks.log2TilesX) << 32 | uint64_t(chunks.log2TilesY) << 40 |
                      uint64_t(chunks.tileWise) << 48 | uint64_t(chunks.alongX) << 49 | uint64_t(region) << 56;
    job.argument[1] = uint64_t(chunks.bands) | uint64_t(chunks.tailUnits) << 32 | uint64_t(chunks.tailPieces) << 56;
}

uint32_t unpackRegion(const WorkerJob& job) { return uint32_t(job.argument[0] >> 56); }

ChainChunks unpackChunks(const WorkerJob& job) {
    ChainChunks chunks;
    chunks.units = uint32_t(job.argument[0]);
    chunks.log2TilesX = uint32_t(job.argument[0] >> 32) & 0xFF;
    chunks.log2TilesY = uint32_t(job.argument[0] >> 40) & 0xFF;
    chunks.tileWise = ((job.argument[0] >> 48) & 1) != 0;
    chunks.alongX = ((job.argument[0] >> 49) & 1) != 0;
    chunks.bands = uint32_t(job.argument[1]);
    chunks.tailUnits = uint32_t(job.argument[1] >> 32) & 0xFFFFFF;
    chunks.tailPieces = uint32_t(job.argument[1] >> 56);
    return chunks;
}

// Passes tile (x, y) through every job of a tile-wise chain: every job but
// the last writes into one of the two scratch tiles, which the next job
// reads as its first input; the last writes its output tile.
void runChainOnTile(ImageJob& head, PieceCursor& piece, uint32_t x, uint32_t y) {
    TileCursor& cursor = piece.cursor;
    ImageJob* job = &head;
    cursor.job = job;
    cursor.phase = TilePhase_Tile;
    cursor.tileX = x;
    cursor.tileY = y;
    computeTileAddresses(cursor);
    uint32_t scratch = 1;
    while (job->next != nullptr) {
        cursor.outputTile = piece.scratch[scratch];
        job->kernel(&cursor);
        job = job->next;
        cursor.job = job;
        cursor.phase = TilePhase_Tile;
        computeTileAddresses(cursor);
        cursor.inputTiles[0] = piece.scratch[scratch];
        scratch ^= 1;
    }
    job->kernel(&cursor);
}

// Runs band k on the calling thread.
void runChunk(ImageJob& head, const ChainChunks& chunks, uint32_t k) {
    PieceCursor piece;
    TileCursor& cursor = piece.cursor;
    cursor = TileCursor{};
    setChunkRange(chunks, k, cursor);
    if (chunks.tileWise) {
        const TileCursor band = cursor;
        for (uint32_t y = band.rangeY0; y < band.rangeY1; ++y)
            for (uint32_t x = band.rangeX0; x < band.rangeX1; ++x) runChainOnTile(head, piece, x, y);
    } else {
        cursor.job = &head;
        cursor.phase = TilePhase_Range;
        head.kernel(&cursor);
    }
    fenceStreamedStores();
}

// One worker's share: claims the bands of its own region in order, then
// those left in the regions after it, then the tail's chunks, until none
// is left. A region's counter only grows, so a band is claimed once and a
// region read as used up stays so. The claims past the last chunk come
// before the count of done workers, so a worker that has counted itself
// done never touches the chain again.
//
// Measured (bench_bandwidth, 4096 x 4096 on eight workers of a shared
// machine, alternating in one process in both orders with bands claimed one
// after another from one counter, so that neighbouring bands ran on
// different workers at the same time): about 0.85 of the time for the RGBA8
// to RGBA16F cast, 0.96 for the affine RGBA8 resampling, the RGBA32F
// halving and blend add.
void shareChain(ImageJob& head, const ChainChunks& chunks, uint32_t ownRegion) {
    const auto sharing = uint32_t(head.pieceCount);
    for (uint32_t step = 0; step < sharing; ++step) {
        const uint32_t region = (ownRegion + step) % sharing;
        std::atomic<uint32_t>& next = head.regionNext[region];
        const uint32_t end = regionStart(chunks, sharing, region + 1);
        if (next.load(std::memory_order_relaxed) >= end) continue;
        for (uint32_t k = next.fetch_add(1, std::memory_order_relaxed); k < end;
             k = next.fetch_add(1, std::memory_order_relaxed))
            runChunk(head, chunks, k);
    }
    const uint32_t count = chunks.count();
    for (uint32_t k = head.nextChunk.fetch_add(1, std::memory_order_relaxed); k < count;
         k = head.nextChunk.fetch_add(1, std::memory_order_relaxed))
        runChunk(head, chunks, k);
    head.completedPieces.fetch_add(1, std::memory_order_release);
}

// Inputs come from earlier chains (with pixels), are the empty image, or
// are outputs of jobs ahead in the same chain (carried in scratch tiles).
bool inputsHavePixels(const ImageJob& head) {
    for (const ImageJob* job = &head; job != nullptr; job = job->next) {
        for (const TiledImage* input : job->inputs) {
            if (input == emptyImage() || input->pixels != nullptr) continue;
            bool producedAhead = false;
            for (const ImageJob* earlier = &head; earlier != job; earlier = earlier->next)
                producedAhead |= earlier->output == input;
            if (!producedAhead) return false;
        }
    }
    return true;
}

uint64_t weightedTileJobs(const ImageJob& head, const TiledImage& output) {
    uint64_t cost = 0;
    for (const ImageJob* job = &head; job != nullptr; job = job->next) cost += job->tileCost;
    return cost << (log2TilesX(output) + log2TilesY(output));
}

} // namespace

void dispatchImageJobs(ImageJobQueue& queue, const JobDispatcher& dispatcher) {
    if (queue.count == 0) return;
    ImageJob& head = *queue.head;
    const TiledImage& output = *queue.lastOutput;
    // A chain that reads an image without pixels (one whose own chain could
    // not run) does not run, and its output gets no pixels either; nor does
    // a chain whose output could not be given pixels. Such a chain counts as
    // finished with no pieces.
    const bool inputsReady = inputsHavePixels(head);
    ImageJobDispatch target;
    beginJobDispatch(queue, dispatcher, inputsReady, target);
    queue.count = 0;
    head.completedPieces.store(0, std::memory_order_relaxed);
    head.nextChunk.store(0, std::memory_order_relaxed);
    if (!inputsReady || output.pixels == nullptr) {
        head.pieceCount = 0;
        return;
    }
    const bool pooled = target.pool != nullptr && target.pool->recordCount != 0;
    uint32_t workers = pooled ? std::clamp<uint32_t>(target.workerCount, 1, target.pool->recordCount) : 1;
    if (pooled && target.waitForRunningChains) waitWorkerPool(*target.pool);
    if (weightedTileJobs(head, output) < target.inlineTileJobs) workers = 1;
    const ChainChunks chunks = chunksOf(head, output, workers);
    const uint32_t sharing = std::min(workers, chunks.count());
    head.pieceCount = sharing;
    for (uint32_t region = 0; region < sharing; ++region)
        head.regionNext[region].store(regionStart(chunks, sharing, region), std::memory_order_relaxed);
    head.nextChunk.store(chunks.bands, std::memory_order_relaxed);
    // Workers 1 and up get one share each; a worker whose thread did not
    // start or that has no job record leaves its share to this thread (a
    // share queued for this thread would wait for the next pool wait).
    uint32_t ownShares = 1;
    WorkerJob* shares[kMaxWorkerRecords];
    uint32_t submitted = 0;
    for (uint32_t worker = 1; worker < sharing; ++worker) {
        if (!target.pool->workers[worker].threadStarted) {
            ++ownShares;
            continue;
        }
        WorkerJob* share = newWorkerJob(*target.pool, worker);
        if (share == nullptr) {
            ++ownShares;
            continue;
        }
        share->function = runImageJobRange;
        share->payload = &head;
        packChunks(chunks, worker, *share);
        shares[submitted++] = share;
    }
    submitWorkerJobs(shares, submitted);
    // Its own region first; the regions of workers without a thread or a
    // record are left to it too, and taken after it.
    for (uint32_t share = 0; share < ownShares; ++share) shareChain(head, chunks, 0);
    // Every chunk is claimed now: a share whose worker has not started it
    // (a thread the system has not run yet) would find none, so it is taken
    // back and counted done instead of waited for.
    for (uint32_t i = 0; i < submitted; ++i)
        if (withdrawWorkerJob(shares[i])) head.completedPieces.fetch_add(1, std::memory_order_release);
}

void runImageJobRange(WorkerJob* piece) {
    shareChain(*static_cast<ImageJob*>(piece->payload), unpackChunks(*piece), unpackRegion(*piece));
}

} // namespace korvalith::engine
