// The pattern node's renderer (FilterKind 8 and 9): the state of one node's
// render, the walk over its pattern tree and the instances the walk emits.
//
// The tree comes from the binary and is checked as it is read: records and
// parameter blocks must lie inside the binary and functions inside its
// native code (a record that does not ends its branch), shape, image and
// group indices are checked before they pick a bin, and repeat counts are at
// most kPatternMaxRepeats. A tree with a path of more than kPatternMaxDepth
// records (a cycle among them) is refused before it is walked. Every record
// visited, copy emitted and 256 pixels it covers count as one unit of work;
// a node whose tree takes kPatternWorkBudget units has no result (the same
// on any number of workers): a guard against trees that share subtrees
// exponentially, far above what any image of the engine's sizes can show.
// The visits a subtree certainly takes (its least work, whatever its
// functions return) are counted before it is walked, so such a tree stops
// as soon as its excess is certain: before the walk when the root's least
// work exceeds the budget, else on entering the child that does.
#pragma once

#include "engine/core/node_params.h"
#include "engine/cpu/builders/pattern/pattern_batch_ring.h"
#include "korvalith/byte_reader.h"
#include "korvalith/engine_binary.h"

#include <atomic>
#include <cstdint>
#include <unordered_map>

struct KorvalithContext_;
struct KorvalithHandle_;

namespace korvalith::engine {

struct NativeStateBlock;
struct NodeEvalFrame;
struct PatternWorkers;
struct TiledImage;

constexpr uint32_t kPatternMaxDepth = 64;
constexpr uint32_t kPatternMaxRepeats = 65536;
constexpr uint64_t kPatternWorkBudget = uint64_t(1) << 30;

constexpr uint32_t kPatternShapeKinds = 2 * binary::kPatternShapeCount; // 2 x shape + combine mode
constexpr uint32_t kPatternImageKindBit = 0x80000000u; // kind word of image stamps: index << 4 | group | bit 31

// One pattern image: its levels (level 0 in the working format, then its
// mip chain), the groups the tree stamps it with and a bin per group.
struct PatternImageRecord {
    TiledImage* levels[kPatternImageLevels];
    uint32_t groupMask;
    uint32_t levelCount; // levels after level 0
    PatternBin bins[binary::kPatternImageGroupCount];
};

// The walk's state at one record, and the thread that walks it: its native
// state (its own value block and call record) and its worker slot. A frame
// handed to another slot takes that slot's native state and slot.
struct PatternWalkFrame {
    float x, y; // cell centre, 0..1 over the unit square
    float repeatIndex;
    float size; // cell size; root 1
    float depth; // placement levels above
    uint32_t level;
    uint32_t seed;
    float weight;
    NativeStateBlock* native;
    uint32_t slot;
    uint32_t record; // the subtree's root, for a frame handed to a slot
    uint32_t records; // records on the path to here
};

struct PatternRenderState {
    KorvalithContext_* context = nullptr;
    KorvalithHandle_* handle = nullptr;
    const NodeParams* params = nullptr;
    ByteReader binary;
    TiledImage* output = nullptr;
    PatternWorkers* workers = nullptr;
    // Subtrees are handed to other slots at placement levels below this.
    uint32_t asyncDepthLimit = 0;
    // Every placement of the tree combines in one mode (add, or the second).
    bool singleMode = false;
    // The bins below are filled in the walk's order, by whichever thread
    // holds the head of that order (pattern_walk_order.h).
    PatternBin shapeBins[kPatternShapeKinds];
    PatternImageRecord* images = nullptr;
    uint32_t imageCount = 0; // in use: records at images
    uint32_t allImagesGroups = 0; // groups of placements that pick their image per instance
    uint64_t usedShapeKinds = 0;
    float levelFactor = 1.0f;
    float clip[4] = {}; // xmin, ymin, xmax, ymax
    uint32_t width = 0, height = 0;
    float rectangle[4] = {}; // l, m, o, r: the rectangle in output units
    float pixelScale[4] = {}; // (x1 - x0) / width, its negation, (y1 - y0) / height twice
    float windowInverse[2] = {}; // 1 / (x1 - x0), 1 / (y1 - y0)
    float windowOrigin[2] = {}; // -x0, -y0
    float periodInverse[2] = {}; // 1 / (o - l), 1 / (r - m)
    bool colour = false;
    bool wrapX = false, wrapY = false;
    bool clipToRectangle = false;
    // Least work of every record the walk can reach, by offset; read-only
    // while the tree is walked.
    std::unordered_map<uint32_t, uint64_t> leastWork;
    std::atomic<uint64_t> work{0}; // units of work so far, of every slot
    std::atomic<bool> overBudget{false};
    // The tree has a path longer than kPatternMaxDepth records.
    bool tooDeep = false;
};

// Deepest placement level under the record (0 for a placement without
// children), whether every placement combines in one mode, and the kinds,
// images and groups it emits, recorded in the state with the least work of
// every record. Each record is scanned once however many parents share it.
// False, with tooDeep set, when a path of the tree is longer than
// kPatternMaxDepth records.
bool scanPatternTree(PatternRenderState& state, uint32_t root, uint32_t& deepest, bool& singleMode);
// Walks the tree from the record with the frame, on the frame's slot;
// subtrees may be handed to other slots (pattern_workers.h).
void walkPatternTree(PatternRenderState& state, uint32_t record, const PatternWalkFrame& frame);
// Turns the 16 parameter words of a placement into records of the kind, in
// the walk's order from the frame's slot.
void emitPatternInstance(PatternRenderState& state, const float (&parameters)[16], const PatternWalkFrame& frame,
                         uint32_t kind);
// The bin that collects records of the kind word.
PatternBin& patternBinOf(PatternRenderState& state, uint32_t kind);
// The least work of the record the walk is about to enter (1 for an
// offset that names no record).
uint64_t leastPatternWork(const PatternRenderState& state, uint32_t record);
// Counts units of work of the slot; false once the node is over its budget.
bool spendPatternWork(PatternRenderState& state, uint32_t slot, uint64_t units);
// Output size, window, rectangle and clip bounds from the node's parameters.
void setupPatternMapping(PatternRenderState& state);

// Bins of the used kinds and images (pattern images conformed and their
// mip chains built), and their release.
bool setupPatternBins(PatternRenderState& state, const NodeEvalFrame& frame);
// Every bin that holds records, in kind order, then the images', pushed
// from the slot that holds the end of the walk's order.
void flushPatternBins(PatternRenderState& state, uint32_t slot);
void releasePatternBins(PatternRenderState& state);

// Runs records of a batch of the kind on the column band [16 c, 16 c + 16)
// with the kind 12 kernel of the kind, on the calling thread.
void runPatternColumn(const PatternRenderState& state, uint32_t kind, const PatternSplatRecord* first,
                      const PatternSplatRecord* end, int32_t column);

} // namespace korvalith::engine
