// The pattern tree: the scan of used variants and images with the checks
// that make a tree walkable, and the walk that emits instances. The hand-off
// of subtrees to worker threads is in pattern_walk_workers.cpp.
#include "engine/gpu/nodes/pattern_walk.h"

#include "engine/core/native_code.h"
#include "engine/core/node_params.h"
#include "engine/gpu/nodes/pattern_walk_workers.h"
#include "korvalith/engine_binary.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <xmmintrin.h>

namespace korvalith::engine::gpu {

namespace {

using binary::PatternPlacementRecord;
using binary::PatternRepeatRecord;
using binary::PatternTreeHead;

enum RecordKind : uint32_t {
    RecordKind_Placement = 0,
    RecordKind_Choice = 1,
    RecordKind_Selection = 2,
    RecordKind_Repetition = 3,
    // 4-7: empty
};

uint32_t kindOf(const PatternTreeHead& head) { return PatternTreeHead::recordClass.get(head); }

template <typename Field> uint32_t placementBits(const PatternTreeHead& head) {
    PatternPlacementRecord record{};
    record.head = head;
    return Field::get(record);
}
bool singleChild(const PatternTreeHead& head) {
    return placementBits<decltype(PatternPlacementRecord::singleChild)>(head) != 0;
}
uint32_t emissionOf(const PatternTreeHead& head) {
    return placementBits<decltype(PatternPlacementRecord::emission)>(head);
}
uint32_t variantOf(const PatternTreeHead& head) { return placementBits<decltype(PatternPlacementRecord::group)>(head); }
bool imageFromParameters(const PatternTreeHead& head) {
    return placementBits<decltype(PatternPlacementRecord::indexFromParameters)>(head) != 0;
}
bool countComputed(const PatternTreeHead& head) {
    PatternRepeatRecord record{};
    record.head = head;
    return PatternRepeatRecord::countComputed.get(record) != 0;
}

std::optional<PatternTreeHead> headAt(const PatternWalkContext& walk, uint32_t offset) {
    return walk.binary.read<PatternTreeHead>(offset);
}

// Byte offset 4 x word of the record; 0 (no child, no function) outside
// the binary.
uint32_t recordWord(const PatternWalkContext& walk, uint32_t offset, uint32_t word) {
    return walk.binary.u32(uint64_t(offset) + 4 * uint64_t(word)).value_or(0);
}

// The children a record names, in order (a selection has at most 255).
struct Children {
    uint32_t offsets[255];
    uint32_t count = 0;
};

Children childrenOf(const PatternWalkContext& walk, uint32_t offset, const PatternTreeHead& head) {
    Children children;
    const auto add = [&](uint32_t word) { children.offsets[children.count++] = recordWord(walk, offset, word); };
    switch (kindOf(head)) {
    case RecordKind_Placement:
        if (singleChild(head)) add(2);
        else
            for (uint32_t q = 0; q < 4; ++q) add(2 + q);
        break;
    case RecordKind_Choice:
    case RecordKind_Repetition:
        add(1);
        add(2);
        break;
    case RecordKind_Selection:
        for (uint32_t i = 0; i < head.count; ++i) add(2 + i);
        break;
    default: break;
    }
    return children;
}

// Per-level seed steps: seed x multiplier + addend of row (level & 15).
constexpr uint32_t kLevelMultipliers[16] = {1675393560, 1075433238, 1683268614, 2131995753, 1554115554, 1965537969,
                                            1791398085, 1557985959, 1967773755, 1631296680, 2051013963, 1447497129,
                                            1781943330, 1517746329, 2083801278, 1655692410};
constexpr uint32_t kLevelAddends[16] = {52571, 52627, 52673, 52711, 52747, 52807, 52859, 52249,
                                        52289, 52321, 52379, 52453, 52511, 52543, 52189, 51929};
constexpr uint32_t kRepeatMultiplier = 1501704889;
constexpr uint32_t kRepeatAddend = 14533;
constexpr uint32_t kMaxRepeats = 65536;

void notePlacement(PatternWalkContext& walk, const PatternTreeHead& head) {
    const uint32_t variant = variantOf(head);
    switch (emissionOf(head)) {
    case binary::PatternEmission_Shape:
        if (head.count >= kPatternShapes) return; // emits nothing
        walk.shapeVariants |= uint64_t(1) << (2 * head.count + (variant & 1));
        walk.blendVariants |= 1u << (variant & 1);
        return;
    case binary::PatternEmission_Image:
        if (variant >= kImageVariants || walk.imageCount == 0) return;
        if (imageFromParameters(head)) {
            walk.perInstanceImageVariants |= 1u << variant;
            walk.usedImages = walk.imageCount;
        } else {
            if (head.count >= walk.imageCount) return;
            walk.imageVariants[head.count] |= 1u << variant;
            walk.usedImages = std::max<uint32_t>(walk.usedImages, head.count + 1u);
        }
        walk.blendVariants |= 1u << (variant & 1);
        return;
    default: return;
    }
}

// Records are shared between parents, so each pass below visits a record
// once. A path longer than the limit (a cycle too) makes the tree too deep.
class TreeScan {
public:
    explicit TreeScan(PatternWalkContext& walk) : walk_(walk), depths_(walk.depths) { depths_.clear(); }

    // Placement depth below the record; nullopt when a path is too deep.
    std::optional<uint32_t> depth(uint32_t offset, uint32_t records) {
        if (records >= kPatternTreeMaxDepth) return std::nullopt;
        if (const auto found = depths_.find(offset); found != depths_.end()) return found->second;
        const std::optional<PatternTreeHead> head = headAt(walk_, offset);
        uint32_t deepest = 0;
        if (head && kindOf(*head) <= RecordKind_Repetition) {
            const bool placement = kindOf(*head) == RecordKind_Placement;
            if (placement) notePlacement(walk_, *head);
            const Children children = childrenOf(walk_, offset, *head);
            for (uint32_t i = 0; i < children.count; ++i) {
                if (children.offsets[i] == 0 || (i > 0 && children.offsets[i] == children.offsets[i - 1])) continue;
                const std::optional<uint32_t> below = depth(children.offsets[i], records + 1);
                if (!below) return std::nullopt;
                deepest = std::max(deepest, *below + (placement ? 1u : 0u));
            }
        }
        depths_.emplace(offset, deepest);
        return deepest;
    }

    // Records the walk certainly visits from the record (every quadrant of
    // a placement, the cheaper branch of a choice or selection, the
    // constant repetitions of a repetition), saturated at the budget.
    uint64_t leastWork(uint32_t offset) {
        if (offset == 0) return 0;
        if (const auto found = work_.find(offset); found != work_.end()) return found->second;
        const std::optional<PatternTreeHead> head = headAt(walk_, offset);
        uint64_t work = 1;
        if (head && kindOf(*head) <= RecordKind_Repetition) {
            const Children children = childrenOf(walk_, offset, *head);
            uint64_t sum = 0, least = kPatternTreeWorkBudget;
            for (uint32_t i = 0; i < children.count; ++i) {
                const uint64_t below = leastWork(children.offsets[i]);
                sum = saturated(sum + below);
                least = std::min(least, below);
            }
            switch (kindOf(*head)) {
            case RecordKind_Placement: work = saturated(1 + (singleChild(*head) ? 4 * sum : sum)); break;
            case RecordKind_Choice:
            case RecordKind_Selection: work = saturated(1 + (children.count != 0 ? least : 0)); break;
            default: {
                const uint64_t leading = leastWork(recordWord(walk_, offset, 1));
                const uint64_t repeated = leastWork(recordWord(walk_, offset, 2));
                const uint64_t repetitions = countComputed(*head) ? 0 : uint64_t(head->count) * repeated;
                work = saturated(1 + leading + repetitions);
                break;
            }
            }
        }
        work_.emplace(offset, work);
        return work;
    }

private:
    static uint64_t saturated(uint64_t units) { return std::min(units, kPatternTreeWorkBudget); }

    PatternWalkContext& walk_;
    PatternDepths& depths_;
    std::unordered_map<uint32_t, uint64_t> work_;
};

PatternSlotWork& slotWorkOf(PatternWalkContext& walk, uint64_t slot) {
    return walk.slotWork[std::min<uint64_t>(slot, kBatcherThreadSlots - 1)];
}

// Counts units of work of the frame's slot; false once the budget is spent.
bool spendWork(PatternWalkContext& walk, const PatternWalkFrame& frame, uint64_t units) {
    PatternSlotWork& slot = slotWorkOf(walk, frame.slot);
    slot.pending += units;
    if (slot.pending >= kPatternWorkChunk) flushPatternWork(walk, frame.slot);
    return !walk.overBudget.load(std::memory_order_relaxed);
}

// --- Instances -----------------------------------------------------------

constexpr float kLargestPosition = 2147483520.0f;
constexpr uint32_t kMaxCopies = 65536;

// sin(2 pi (t - 0.25)) for the fraction f of |t|, by an odd polynomial on
// min(f, 1 - f) - 0.25.
float turnPolynomial(float t) {
    const float magnitude = std::fabs(t);
    const float f = magnitude - std::floor(magnitude);
    const float g = std::min(f, 1.0f - f) - 0.25f;
    const float g2 = g * g;
    const float g3 = g * g2, g5 = g2 * g3, g7 = g2 * g5;
    return ((g * 6.2831855f - g3 * 41.3417f) + g5 * 81.60525f) - g7 * 74.137184f;
}

float clampPosition(float value) { return std::min(std::max(value, -kLargestPosition), kLargestPosition); }

struct AxisCopies {
    float first; // centre of the first copy
    uint32_t count;
};

// Copies along one tiled axis: the centre moved by whole periods towards
// the domain, then as many copies, each one period further down the axis,
// as the moved right edge needs.
AxisCopies wrapAxis(float centre, float extent, float low, float period, float periodInverse) {
    const float left = centre - extent / 2 - low;
    const float moved = centre - std::floor(left * periodInverse) * period;
    const float reach = (moved + extent / 2 - low) * periodInverse;
    if (!(reach > 0.0f)) return {moved, 0};
    const float whole = std::ceil(reach);
    return {moved, whole >= float(kMaxCopies) ? kMaxCopies : uint32_t(whole)};
}

bool allFinite(const float* words, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (!std::isfinite(words[i])) return false;
    return true;
}

void writeInstance(PatternWalkContext& walk, const PatternWalkFrame& frame, uint32_t kind, uint32_t key,
                   const PatternInstance& instance) {
    if (!spendWork(walk, frame, 1)) return;
    if (!walk.sink->append(uint32_t(frame.slot), kind, key, instance)) return;
    if (frame.state == walk.renderState) walk.sink->drawFull(uint32_t(frame.slot), kind, key);
    else requestPatternDraw(walk, uint32_t(frame.slot), kind, key);
}

// The instance's kind and batch key; false when the placement emits none.
bool instanceKey(const PatternWalkContext& walk, const PatternTreeHead& head, float (&p)[16], uint32_t& kind,
                 uint32_t& key) {
    const uint32_t variant = variantOf(head);
    switch (emissionOf(head)) {
    case binary::PatternEmission_Shape:
        if (head.count >= kPatternShapes) return false;
        if (p[binary::PatternParameter_ShapeParameter] < 0.0f && head.count != 15 && head.count != 16)
            p[binary::PatternParameter_ShapeParameter] = 0.0f;
        kind = PatternInstanceKind_Shape;
        key = 2 * head.count + (variant & 1);
        return true;
    case binary::PatternEmission_Image: {
        if (walk.imageCount == 0 || variant >= kImageVariants) return false;
        uint32_t image = head.count;
        if (imageFromParameters(head))
            image = std::min(std::bit_cast<uint32_t>(p[binary::PatternParameter_ImageIndex]), walk.imageCount - 1);
        else if (image >= walk.imageCount)
            return false;
        kind = PatternInstanceKind_Image;
        key = image * 16 + variant;
        return true;
    }
    default: return false;
    }
}

void emitPlacement(PatternWalkContext& walk, const PatternTreeHead& head, float (&p)[16],
                   const PatternWalkFrame& frame) {
    using namespace binary;
    uint32_t kind = 0, key = 0;
    if (!instanceKey(walk, head, p, kind, key)) return;
    const float intensity = p[3];
    if (intensity == 0.0f && head.count != 15) return;
    if (p[PatternParameter_Scale] == 0.0f || p[PatternParameter_Scale + 1] == 0.0f) return;
    // Offset, scale, rotation, shape parameter and node offset.
    if (!allFinite(p + PatternParameter_BoxOffset, 8)) return;
    float cx = p[PatternParameter_PositionOffset] + p[PatternParameter_BoxOffset];
    float cy = p[PatternParameter_PositionOffset + 1] + p[PatternParameter_BoxOffset + 1];
    if (walk.crop && !(walk.domain[0] <= cx && cx < walk.domain[2] && walk.domain[1] <= cy && cy < walk.domain[3]))
        return;

    PatternInstance instance;
    instance.colour[0] = walk.colour ? p[0] : 1.0f;
    instance.colour[1] = walk.colour ? p[1] : 1.0f;
    instance.colour[2] = walk.colour ? p[2] : 1.0f;
    instance.intensity = intensity * frame.intensity;
    float ex = p[PatternParameter_Extent], ey = p[PatternParameter_Extent + 1];
    const float sx = p[PatternParameter_Scale], sy = p[PatternParameter_Scale + 1];
    const float rotation = p[PatternParameter_Rotation];
    if (std::bit_cast<uint32_t>(ex) == 0) {
        // No rotation at all is exactly the unrotated box.
        float c = 1.0f, s = 0.0f;
        if (std::bit_cast<uint32_t>(rotation) != 0) {
            c = turnPolynomial(rotation + 0.5f);
            s = turnPolynomial(rotation + 0.25f);
        }
        ex = std::fabs(sx * c) + std::fabs(sy * s);
        ey = std::fabs(sx * s) + std::fabs(sy * c);
    }
    ex *= frame.size;
    ey *= frame.size;
    instance.scale[0] = sx * frame.size;
    instance.scale[1] = sy * frame.size;
    instance.rotation = rotation;
    instance.parameter = p[PatternParameter_ShapeParameter];

    AxisCopies across{cx, 1}, down{cy, 1};
    if (walk.tileX || walk.tileY) {
        ex = clampPosition(ex);
        ey = clampPosition(ey);
        cx = clampPosition(cx);
        cy = clampPosition(cy);
        const bool insideX = !walk.tileX || (cx - ex / 2 - walk.domain[0] >= 0 && cx + ex / 2 - walk.domain[2] <= 0);
        const bool insideY = !walk.tileY || (cy - ey / 2 - walk.domain[1] >= 0 && cy + ey / 2 - walk.domain[3] <= 0);
        across = {cx, 1};
        down = {cy, 1};
        if (!(insideX && insideY)) {
            if (walk.tileX)
                across = wrapAxis(cx, ex, walk.domain[0], walk.domain[2] - walk.domain[0], walk.domainInverse[0]);
            if (walk.tileY)
                down = wrapAxis(cy, ey, walk.domain[1], walk.domain[3] - walk.domain[1], walk.domainInverse[1]);
        }
    }
    instance.extent[0] = ex;
    instance.extent[1] = ey;
    const float periodX = walk.domain[2] - walk.domain[0], periodY = walk.domain[3] - walk.domain[1];
    for (uint32_t j = 0; j < down.count; ++j)
        for (uint32_t i = 0; i < across.count; ++i) {
            if (walk.overBudget.load(std::memory_order_relaxed)) return;
            instance.centre[0] = across.first - float(i) * periodX;
            instance.centre[1] = down.first - float(j) * periodY;
            writeInstance(walk, frame, kind, key, instance);
        }
}

// --- The walk ------------------------------------------------------------

void publishFrame(const PatternWalkFrame& frame) {
    uint32_t* words = frame.state->call.valueBlock;
    const float values[5] = {frame.x, frame.y, frame.repeatIndex, frame.size, frame.depth};
    std::memcpy(words + native::DynamicValueWord_PixelX, values, sizeof(values));
    words[native::DynamicValueWord_Level] = frame.level;
    frame.state->call.seed = frame.seed;
}

PatternWalkFrame nextRecord(const PatternWalkFrame& frame) {
    PatternWalkFrame next = frame;
    next.records = frame.records + 1;
    return next;
}

void walkChoice(PatternWalkContext& walk, uint32_t offset, const PatternWalkFrame& frame) {
    const float* result = evalNativeFunction(*frame.state, recordWord(walk, offset, 3));
    if (result == nullptr) return;
    const uint32_t child = recordWord(walk, offset, std::bit_cast<uint32_t>(result[0]) != 0 ? 2 : 1);
    if (child == 0) return;
    PatternWalkFrame next = nextRecord(frame);
    next.seed = frame.state->call.seed;
    walkPatternRecord(walk, child, next);
}

void walkSelection(PatternWalkContext& walk, uint32_t offset, const PatternTreeHead& head,
                   const PatternWalkFrame& frame) {
    if (head.count == 0) return;
    const float* result = evalNativeFunction(*frame.state, recordWord(walk, offset, 1));
    if (result == nullptr) return;
    // The 64-bit truncation taken modulo 2^32, then limited to the last
    // child: negative positions take the last; NaN and positions beyond
    // 64 bits truncate to INT64_MIN, whose low word, 0, takes the first.
    const float position = result[0] + 0.5f;
    const auto picked = uint32_t(_mm_cvttss_si64(_mm_set_ss(position)));
    const uint32_t child = recordWord(walk, offset, 2 + std::min<uint32_t>(picked, head.count - 1u));
    if (child == 0) return;
    PatternWalkFrame next = nextRecord(frame);
    next.seed = frame.state->call.seed;
    walkPatternRecord(walk, child, next);
}

void walkRepetition(PatternWalkContext& walk, uint32_t offset, const PatternTreeHead& head,
                    const PatternWalkFrame& frame) {
    PatternWalkFrame local = nextRecord(frame);
    uint32_t count = head.count, seed = frame.seed;
    if (countComputed(head)) {
        const float* result = evalNativeFunction(*frame.state, recordWord(walk, offset, 3));
        if (result == nullptr) return;
        const float value = std::isfinite(result[0]) && result[0] >= 0.0f ? result[0] + 0.5f : 0.0f;
        count = value >= float(kMaxRepeats) ? kMaxRepeats : uint32_t(value);
        seed = frame.state->call.seed;
    }
    if (const uint32_t first = recordWord(walk, offset, 1)) walkPatternRecord(walk, first, local);
    const uint32_t repeated = recordWord(walk, offset, 2);
    if (repeated == 0) return;
    for (uint32_t i = 0; i < count && !walk.overBudget.load(std::memory_order_relaxed); ++i) {
        seed = seed * kRepeatMultiplier + kRepeatAddend;
        local.seed = seed;
        walkPatternRecord(walk, repeated, local);
        local.repeatIndex += 1.0f;
    }
}

// More than the split margin of placement levels below the placement: on
// a full tree this is the node's split limit again, while a shallower
// branch (a repeated small tree beside a deep one) stays with its thread.
bool deepEnoughToSplit(const PatternWalkContext& walk, uint32_t offset) {
    const auto found = walk.depths.find(offset);
    return found != walk.depths.end() && found->second > kPatternSplitMargin;
}

void walkPlacement(PatternWalkContext& walk, uint32_t offset, const PatternTreeHead& head,
                   const PatternWalkFrame& frame) {
    if (!decodePatternQuadParams(*frame.state, offset)) return;
    float p[16];
    std::memcpy(p, frame.state->call.results, sizeof(p));
    p[binary::PatternParameter_PositionOffset] += frame.x;
    p[binary::PatternParameter_PositionOffset + 1] += frame.y;
    const uint32_t seed = frame.state->call.seed; // as the parameters left it
    emitPlacement(walk, head, p, frame);

    PatternChildren children;
    children.placement = offset;
    children.single = singleChild(head);
    if (children.single && recordWord(walk, offset, 2) == 0) return;
    PatternWalkFrame& child = children.first;
    child = nextRecord(frame);
    child.x = p[binary::PatternParameter_PositionOffset] - frame.size / 4;
    child.y = p[binary::PatternParameter_PositionOffset + 1] - frame.size / 4;
    child.size = frame.size * 0.5f;
    child.depth = frame.depth + 1.0f;
    child.level = frame.level + 1;
    child.intensity = frame.intensity * walk.levelFactor;
    children.seed = seed;
    walkPlacementChildren(walk, children, frame.level < walk.splitLimit && deepEnoughToSplit(walk, offset));
}

} // namespace

uint32_t patternChildRecord(const PatternWalkContext& walk, uint32_t placement, bool single, uint32_t quadrant) {
    return recordWord(walk, placement, single ? 2 : 2 + quadrant);
}

uint32_t stepPatternSeed(uint32_t seed, uint32_t childLevel) {
    const uint32_t row = childLevel & 15;
    return seed * kLevelMultipliers[row] + kLevelAddends[row];
}

void movePatternFrameToQuadrant(PatternWalkFrame& child, float parentSize, uint32_t quadrant) {
    // Quadrants in order (-x -y), (+x -y), (-x +y), (+x +y), s = size / 4
    // of the parent: from quadrant q to q + 1.
    if (quadrant == 2) {
        child.x -= parentSize / 2;
        child.y += parentSize / 2;
    } else {
        child.x += parentSize / 2;
    }
}

void walkPatternRecord(PatternWalkContext& walk, uint32_t offset, const PatternWalkFrame& frame) {
    if (frame.records >= kPatternTreeMaxDepth || walk.overBudget.load(std::memory_order_relaxed)) return;
    const std::optional<PatternTreeHead> head = headAt(walk, offset);
    if (!head || !spendWork(walk, frame, 1)) return;
    publishFrame(frame);
    switch (kindOf(*head)) {
    case RecordKind_Placement: walkPlacement(walk, offset, *head, frame); break;
    case RecordKind_Choice: walkChoice(walk, offset, frame); break;
    case RecordKind_Selection: walkSelection(walk, offset, *head, frame); break;
    case RecordKind_Repetition: walkRepetition(walk, offset, *head, frame); break;
    default: break; // empty
    }
}

PatternTreeCheck scanPatternInputs(PatternWalkContext& walk, uint32_t root, uint32_t& depth) {
    TreeScan scan(walk);
    const std::optional<uint32_t> deepest = scan.depth(root, 0);
    if (!deepest) return PatternTreeCheck::TooDeep;
    depth = *deepest;
    if (scan.leastWork(root) >= kPatternTreeWorkBudget) return PatternTreeCheck::TooMuchWork;
    return PatternTreeCheck::Walkable;
}

void setPatternLevelIntensities(PatternWalkContext& walk, float falloffBase, float intensity, uint32_t depth) {
    walk.levelFactor = 1.0f;
    if (falloffBase == 0.0f) {
        walk.rootIntensity = intensity;
    } else if (falloffBase == 1.0f) {
        walk.rootIntensity = intensity / float(depth + 1);
    } else {
        walk.levelFactor = falloffBase;
        walk.rootIntensity = intensity * (1.0f - falloffBase) / (1.0f - std::pow(falloffBase, float(depth + 1)));
    }
}

void planPatternWorkers(PatternWalkContext& walk, uint32_t workers, uint32_t depth) {
    uint32_t count = workers <= 1 ? 0 : std::min(workers, kBatcherThreadSlots);
    // Add and maximum do not depend on the order of drawing; over does.
    if (std::popcount(walk.blendVariants) > 1 || (walk.colour && (walk.blendVariants & 2) != 0)) count = 0;
    uint32_t limit = depth - std::min(depth, kPatternSplitMargin);
    if (count == 0 || depth <= kPatternSplitMargin) count = limit = 0;
    walk.workerCount = count;
    walk.splitLimit = limit;
}

PatternWalkFrame initPatternRootState(const PatternWalkContext& walk, uint32_t seed) {
    PatternWalkFrame frame{};
    frame.x = frame.y = 0.5f;
    frame.repeatIndex = 0.0f;
    frame.size = 1.0f;
    frame.depth = 0.0f;
    frame.level = 0;
    frame.seed = seed;
    frame.intensity = walk.rootIntensity;
    frame.state = walk.renderState;
    frame.slot = 0;
    frame.records = 0;
    return frame;
}

void flushPatternWork(PatternWalkContext& walk, uint64_t slot) {
    PatternSlotWork& counted = slotWorkOf(walk, slot);
    const uint64_t units = counted.pending;
    counted.pending = 0;
    if (walk.work.fetch_add(units, std::memory_order_relaxed) + units >= kPatternTreeWorkBudget)
        walk.overBudget.store(true, std::memory_order_relaxed);
}

void generatePatternInstances(PatternWalkContext& walk, uint32_t record, const PatternWalkFrame& frame) {
    if (walk.mailbox != nullptr && walk.workerCount != 0) startPatternWorkers(walk);
    if (record != 0) walkPatternRecord(walk, record, frame);
    flushPatternWork(walk, frame.slot);
}

} // namespace korvalith::engine::gpu
