// The pattern node's walk over its tree (kinds 8 and 9): every placement
// record emits at most one instance (a rotated, scaled quad in pattern
// space), written as a 48-byte PatternInstance into the batch of its shape
// or image variant. The walk runs on the handle's render-loop thread and,
// below the root of deep trees, on the context's worker threads, which
// never touch the device: a worker whose batch is full, or that gives
// children away, asks the render thread through the context's
// RenderThreadMailbox.
//
// The tree comes from the engine binary and is checked as it is read:
// every record, child and parameter block must lie inside the binary and
// every function inside its native code (a record that does not ends its
// branch); shape indices above 16, image indices at or above the node's
// image count and image variants above 11 emit nothing. A tree with a path
// of more than kPatternTreeMaxDepth records (a cycle among its records) is
// refused before it is walked, and so is one whose least work reaches
// kPatternTreeWorkBudget records and copies: a guard against trees sharing
// subtrees exponentially.
#pragma once

#include "engine/core/render_thread_mailbox.h"
#include "engine/gpu/gpu_instance_batcher.h"
#include "korvalith/byte_reader.h"

#include <atomic>
#include <cstdint>
#include <unordered_map>

namespace korvalith::engine {
struct NativeStateBlock;
struct WorkerJob;
struct WorkerPool;
} // namespace korvalith::engine

namespace korvalith::engine::gpu {

constexpr uint32_t kPatternTreeMaxDepth = 64;
constexpr uint64_t kPatternTreeWorkBudget = uint64_t(1) << 30;
// Subtrees are handed to workers only above the last levels of the tree.
constexpr uint32_t kPatternSplitMargin = 5;

enum PatternInstanceKind : uint32_t {
    PatternInstanceKind_Shape = 1, // key: shape variant 2 x shape + variant bit
    PatternInstanceKind_Image = 2, // key: image index x 16 + image variant
};

// Where walking threads put their instances: one batch per (kind, key) and
// thread slot, written by that slot's thread only.
class PatternInstanceSink {
public:
    virtual ~PatternInstanceSink() = default;
    // Adds the instance to the slot's batch of (kind, key); true when the
    // batch is full and must be drawn before the slot writes again.
    virtual bool append(uint32_t slot, uint32_t kind, uint32_t key, const PatternInstance& instance) = 0;
    // Draws the slot's full batch of (kind, key) and makes room; render
    // thread only.
    virtual void drawFull(uint32_t slot, uint32_t kind, uint32_t key) = 0;
};

// Passed down the recursion: the first six fields are what generated code
// reads at words 8-13 of the value block.
struct PatternWalkFrame {
    float x, y; // node centre before the node's own offset
    float repeatIndex;
    float size;
    float depth;
    uint32_t level;
    uint32_t seed;
    float intensity; // factor of this level's instances
    NativeStateBlock* state; // of the thread that walks
    uint64_t slot; // the thread slot whose batches it writes
    uint32_t records; // records on the path to here
};

struct PatternWalkContext;

// The children of one placement a job walks. A poster fills one on its
// stack; the render thread copies it into the record of the job's slot
// when it starts the job, so the poster goes on at once.
struct PatternWalkJob {
    uint32_t placement; // offset of the placement record
    uint32_t singleChild; // 1: one child record for all four quadrants
    PatternWalkFrame frame; // of the first child the job walks
    PatternWalkContext* walk;
    uint64_t childIndex; // quadrant of that child, 0-3
    uint64_t count; // non-empty children the job walks
    uint32_t taken; // set when a job took the record over; else the poster walks its children
};

// A slot's records and copies not yet added to the walk's count, written
// by the thread walking the slot only.
struct alignas(64) PatternSlotWork {
    uint64_t pending = 0;
};
constexpr uint64_t kPatternWorkChunk = 4096;

// Placement depth below each record the scan reached, by offset.
using PatternDepths = std::unordered_map<uint32_t, uint32_t>;

struct PatternWalkContext {
    ByteReader binary; // the engine binary; tree offsets are from its first byte
    PatternInstanceSink* sink = nullptr;
    RenderThreadMailbox* mailbox = nullptr; // null: the walk stays on the render thread
    WorkerPool* pool = nullptr;
    NativeStateBlock* renderState = nullptr; // the handle's own
    NativeStateBlock* workerStates = nullptr; // slot k's at k
    uint32_t valueBlockBytes = 0;
    uint32_t workerCount = 0; // thread slots of workers; 0: the render thread alone
    uint32_t splitLimit = 0; // placements at levels below it hand children out
    bool colour = false;
    bool tileX = false, tileY = false;
    bool crop = false;
    float domain[4] = {0, 0, 1, 1}; // x0, y0, x1, y1
    float domainInverse[2] = {1, 1};
    float levelFactor = 1.0f;
    float rootIntensity = 1.0f;
    uint32_t imageCount = 0;
    // Filled by scanPatternInputs.
    uint64_t shapeVariants = 0; // bit 2 x shape + variant
    uint32_t blendVariants = 0; // bit 0 variant 0, bit 1 variant 1
    uint32_t perInstanceImageVariants = 0; // variants of placements that pick their image
    uint32_t* imageVariants = nullptr; // imageCount masks, owned by the caller
    uint32_t usedImages = 0; // images 0 .. usedImages - 1 may be drawn
    // Filled by scanPatternInputs: a placement hands its children out only
    // when more than kPatternSplitMargin levels lie below it, so that a
    // shallow branch of a deep tree is never cut into jobs smaller than
    // what a thread hand-off costs.
    PatternDepths depths;
    // Slot k's job record, written by the render thread as it starts the
    // job and read by that job; the slot is busy until the job has ended.
    PatternWalkJob jobs[kBatcherThreadSlots];
    // The worker job started for slot k while no worker has taken it; the
    // render thread may withdraw it and walk it itself. Render thread only.
    WorkerJob* startedJobs[kBatcherThreadSlots] = {};
    // Records and copies walked so far, of every slot: each slot counts its
    // own on a line of its own and adds them here kPatternWorkChunk at a
    // time, so that the threads walking do not write one line at every
    // instance. The budget then stops a walk at most a chunk per slot late.
    PatternSlotWork slotWork[kBatcherThreadSlots];
    alignas(64) std::atomic<uint64_t> work{0};
    std::atomic<bool> overBudget{false};
};

// Adds the slot's counted records and copies to the walk's; the thread
// walking the slot calls it when it stops walking the slot.
void flushPatternWork(PatternWalkContext& walk, uint64_t slot);

enum class PatternTreeCheck {
    Walkable,
    TooDeep, // a path of more than kPatternTreeMaxDepth records
    TooMuchWork, // at least kPatternTreeWorkBudget records and copies, whatever its functions give
};

// Records the used shape variants, blend variants and images of the tree
// (walk.imageVariants must hold imageCount zeroed masks) and returns its
// placement depth in `depth`; refuses trees that are too deep or too large.
PatternTreeCheck scanPatternInputs(PatternWalkContext& walk, uint32_t root, uint32_t& depth);

// The level factor and root intensity of a tree of the placement depth,
// so that the levels' intensities sum to the node's intensity.
void setPatternLevelIntensities(PatternWalkContext& walk, float falloffBase, float intensity, uint32_t depth);

// Worker count and split limit of a walk of the placement depth: no
// workers when the drawing order matters (two blend variants, or the over
// variant on a colour output) or the tree is shallow.
void planPatternWorkers(PatternWalkContext& walk, uint32_t workers, uint32_t depth);

// The root frame: centre (0.5, 0.5), size 1, the node seed, the root
// intensity, the render thread's state, slot 0.
PatternWalkFrame initPatternRootState(const PatternWalkContext& walk, uint32_t seed);

// Walks the tree from the record; with workers, subtrees near the root are
// handed to them and the render thread serves the mailbox until every job
// has ended. Returns when every instance is in the sink.
void generatePatternInstances(PatternWalkContext& walk, uint32_t record, const PatternWalkFrame& frame);

// The render thread's service of the mailbox during a split.
void serveRenderThreadMailbox(PatternWalkContext& walk);

} // namespace korvalith::engine::gpu
