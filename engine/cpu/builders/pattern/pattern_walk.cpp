// The pattern tree: the scan for used shapes, images and the deepest
// placement level, and the walk that places instances. Records are read
// through the binary's reader; a record, word or function that is not
// inside the binary ends its branch.
#include "engine/core/handle.h"
#include "engine/core/native_code.h"
#include "engine/cpu/builders/pattern/pattern_renderer.h"
#include "engine/cpu/builders/pattern/pattern_workers.h"
#include "engine/cpu/kernels/scalar_lane_ops.h"

#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>

namespace korvalith::engine {

namespace {

using namespace binary;

// Child seeds: seed x multiplier + addend of row (child level & 15).
constexpr uint32_t kChildMultipliers[16] = {0x63DC7A18, 0x4019CF16, 0x6454A406, 0x7F13AC69, 0x5CA1EBE2, 0x7527BAB1,
                                            0x6AC690C5, 0x5CDCFAA7, 0x7549D83B, 0x613B9CA8, 0x7A3FFD4B, 0x56470DA9,
                                            0x6A364C22, 0x5A76F899, 0x7C3448BE, 0x62AFDC7A};
constexpr uint32_t kChildAddends[16] = {52571, 52627, 52673, 52711, 52747, 52807, 52859, 52249,
                                        52289, 52321, 52379, 52453, 52511, 52543, 52189, 51929};
constexpr uint32_t kRepeatMultiplier = 1501704889;
constexpr uint32_t kRepeatAddend = 14533;

uint32_t recordClass(const PatternTreeHead& head) { return PatternTreeHead::recordClass.get(head); }

// Word w of the record at offset; 0 (no record, no function) outside the binary.
uint32_t recordWord(const PatternRenderState& state, uint32_t offset, uint32_t word) {
    return state.binary.u32(uint64_t(offset) + 4 * uint64_t(word)).value_or(0);
}

// The children a record names, in order, at most 255 (a pick's count).
struct Children {
    uint32_t offsets[255];
    uint32_t count = 0;
};

// A tree record's bit fields read from its head alone.
template <typename Record, typename Field> uint32_t headBits(const PatternTreeHead& head) {
    Record record{};
    record.head = head;
    return Field::get(record);
}
template <typename Field> uint32_t placementBits(const PatternTreeHead& head) {
    return headBits<PatternPlacementRecord, Field>(head);
}

Children childrenOf(const PatternRenderState& state, uint32_t offset, const PatternTreeHead& head) {
    Children children;
    const auto add = [&](uint32_t word) { children.offsets[children.count++] = recordWord(state, offset, word); };
    switch (recordClass(head)) {
    case PatternRecordClass_Placement:
        if (placementBits<decltype(PatternPlacementRecord::singleChild)>(head)) add(2);
        else
            for (uint32_t q = 0; q < 4; ++q) add(2 + q);
        break;
    case PatternRecordClass_Choice:
    case PatternRecordClass_Repeat:
        add(1);
        add(2);
        break;
    case PatternRecordClass_Pick:
        for (uint32_t i = 0; i < head.count; ++i) add(2 + i);
        break;
    default: break;
    }
    return children;
}


void notePlacement(PatternRenderState& state, const PatternTreeHead& head) {
    const uint32_t emission = placementBits<decltype(PatternPlacementRecord::emission)>(head);
    const uint32_t group = placementBits<decltype(PatternPlacementRecord::group)>(head);
    if (emission == PatternEmission_Shape) {
        if (head.count < kPatternShapeCount) state.usedShapeKinds |= uint64_t(1) << (2 * head.count + (group & 1));
    } else if (emission == PatternEmission_Image && group < kPatternImageGroupCount) {
        const uint32_t images = state.params->pattern.tableBCount;
        if (placementBits<decltype(PatternPlacementRecord::indexFromParameters)>(head)) {
            state.allImagesGroups |= 1u << group;
            state.imageCount = images;
        } else if (head.count < images) {
            state.images[head.count].groupMask |= 1u << group;
            state.imageCount = std::max<uint32_t>(state.imageCount, head.count + 1u);
        }
    }
}

// Records are shared between parents (a placement's single child stands
// for four quadrants), so both passes below visit each record once.

// Records on the longest path the walk can take from the record, following
// every child the walk may visit (classes 4-7 as repeats); 0 for a record
// outside the binary. kPatternMaxDepth + 1 means too deep, a cycle among
// such paths.
class DepthCheck {
public:
    explicit DepthCheck(const PatternRenderState& state) : state_(state) {}

    uint32_t height(uint32_t offset) {
        const auto [entry, fresh] = heights_.try_emplace(offset, kTooDeep);
        if (!fresh) return entry->second; // kTooDeep while on the current path: a cycle
        const std::optional<PatternTreeHead> head = state_.binary.read<PatternTreeHead>(offset);
        uint32_t below = 0;
        if (head && ++depth_ <= kPatternMaxDepth) {
            const Children children = walkedChildren(offset, *head);
            for (uint32_t i = 0; i < children.count && below < kTooDeep; ++i)
                if (children.offsets[i] != 0) below = std::max(below, height(children.offsets[i]));
        }
        if (head) --depth_;
        const uint32_t result = !head ? 0 : depth_ + 1 > kPatternMaxDepth ? kTooDeep : std::min(below + 1, kTooDeep);
        heights_[offset] = result;
        return result;
    }

private:
    static constexpr uint32_t kTooDeep = kPatternMaxDepth + 1;

    Children walkedChildren(uint32_t offset, const PatternTreeHead& head) const {
        if (recordClass(head) <= PatternRecordClass_Repeat) return childrenOf(state_, offset, head);
        Children children;
        children.offsets[children.count++] = recordWord(state_, offset, 1);
        children.offsets[children.count++] = recordWord(state_, offset, 2);
        return children;
    }

    const PatternRenderState& state_;
    std::unordered_map<uint32_t, uint32_t> heights_;
    uint32_t depth_ = 0;
};

// The used-pattern scan: deepest placement level below each record and the
// combine modes of its placements; classes 4-7 add nothing.
class UsedPatternScan {
public:
    explicit UsedPatternScan(PatternRenderState& state) : state_(state) {}

    struct Result {
        uint32_t deepest = 0;
        uint32_t modes = 0; // bit 1 << placement flags bit 4
    };

    Result scan(uint32_t offset) {
        if (const auto found = results_.find(offset); found != results_.end()) return found->second;
        Result result;
        const std::optional<PatternTreeHead> head = state_.binary.read<PatternTreeHead>(offset);
        if (head && recordClass(*head) <= PatternRecordClass_Repeat) {
            const bool placement = recordClass(*head) == PatternRecordClass_Placement;
            if (placement) {
                notePlacement(state_, *head);
                result.modes = 1u << (placementBits<decltype(PatternPlacementRecord::group)>(*head) & 1);
            }
            const Children children = childrenOf(state_, offset, *head);
            for (uint32_t i = 0; i < children.count; ++i) {
                if (children.offsets[i] == 0) continue;
                const Result below = scan(children.offsets[i]);
                result.deepest = std::max(result.deepest, below.deepest + (placement ? 1u : 0u));
                result.modes |= below.modes;
            }
        }
        results_[offset] = result;
        return result;
    }

private:
    PatternRenderState& state_;
    std::unordered_map<uint32_t, Result> results_;
};

// The least work of each record (pattern_renderer.h): the record, every
// child of a placement whose parameters can be read and of a repeat with a
// constant count, the cheaper child of a choice or pick and the leading
// child of a computed repeat, whose count may be 0; nothing beyond a function
// outside the native code, which ends the branch. Saturated at the budget.
class LeastWork {
public:
    LeastWork(PatternRenderState& state, const NativeStateBlock& native) : state_(state), native_(native) {}

    uint64_t of(uint32_t offset) {
        if (offset == 0) return 0;
        if (const auto found = state_.leastWork.find(offset); found != state_.leastWork.end()) return found->second;
        const std::optional<PatternTreeHead> head = state_.binary.read<PatternTreeHead>(offset);
        const uint64_t work = head ? saturated(1 + below(offset, *head)) : 1;
        state_.leastWork[offset] = work;
        return work;
    }

private:
    static uint64_t saturated(uint64_t units) { return std::min(units, kPatternWorkBudget); }

    bool hasFunction(uint32_t offset, uint32_t word) const {
        return hasNativeFunction(native_, recordWord(state_, offset, word));
    }

    uint64_t below(uint32_t offset, const PatternTreeHead& head) {
        const Children children = childrenOf(state_, offset, head);
        uint64_t sum = 0, least = kPatternWorkBudget;
        for (uint32_t i = 0; i < children.count; ++i) {
            const uint64_t work = of(children.offsets[i]);
            sum = saturated(sum + work);
            least = std::min(least, work);
        }
        switch (recordClass(head)) {
        case PatternRecordClass_Placement:
            // A single child stands for all four quadrants.
            if (!patternQuadParamsReadable(native_, offset)) return 0;
            return placementBits<decltype(PatternPlacementRecord::singleChild)>(head) ? saturated(4 * sum) : sum;
        case PatternRecordClass_Choice: return hasFunction(offset, 3) ? least : 0;
        case PatternRecordClass_Pick: return children.count != 0 && hasFunction(offset, 1) ? least : 0;
        default: break;
        }
        // Repeats and classes 4-7: the leading child once, the repeated one
        // a constant count of times.
        const uint64_t leading = of(recordWord(state_, offset, 1)), repeated = of(recordWord(state_, offset, 2));
        if (headBits<PatternRepeatRecord, decltype(PatternRepeatRecord::countComputed)>(head))
            return hasFunction(offset, 3) ? leading : 0;
        return saturated(leading + std::min(uint64_t(head.count) * repeated, kPatternWorkBudget));
    }

    PatternRenderState& state_;
    const NativeStateBlock& native_;
};

// --- The walk --------------------------------------------------------------

void walkRecord(PatternRenderState& state, uint32_t offset, const PatternWalkFrame& frame);

// The frame's position, size and level where generated code reads them,
// and its seed.
void publishFrame(NativeStateBlock& native, const PatternWalkFrame& frame) {
    uint32_t* words = native.call.valueBlock;
    const float values[5] = {frame.x, frame.y, frame.repeatIndex, frame.size, frame.depth};
    std::memcpy(words + native::DynamicValueWord_PixelX, values, sizeof(values));
    words[native::DynamicValueWord_Level] = frame.level;
    native.call.seed = frame.seed;
}

PatternWalkFrame childOf(const PatternWalkFrame& frame) {
    PatternWalkFrame child = frame;
    child.records = frame.records + 1;
    return child;
}

// A choice's or pick's least work holds its cheaper child's; the child
// taken adds the rest of its own before it is walked.
bool spendChosenChild(PatternRenderState& state, uint32_t offset, uint32_t child, uint32_t slot) {
    const uint64_t counted = leastPatternWork(state, offset) - 1;
    const uint64_t work = leastPatternWork(state, child);
    return spendPatternWork(state, slot, work > counted ? work - counted : 0);
}

void walkPick(PatternRenderState& state, uint32_t offset, const PatternTreeHead& head, const PatternWalkFrame& frame) {
    if (head.count == 0) return;
    const float* result = evalNativeFunction(*frame.native, recordWord(state, offset, 1));
    if (result == nullptr) return;
    // The 64-bit truncation taken modulo 2^32: past the last (negative
    // ones too) the last. NaN and positions beyond 64 bits truncate to
    // INT64_MIN, whose low word, 0, picks the first, as does 2^32.
    const float position = result[0] + 0.5f;
    const auto picked = uint32_t(_mm_cvttss_si64(_mm_set_ss(position)));
    const uint32_t index = std::min<uint32_t>(picked, head.count - 1u);
    const uint32_t child = recordWord(state, offset, 2 + index);
    if (child == 0 || !spendChosenChild(state, offset, child, frame.slot)) return;
    PatternWalkFrame next = childOf(frame);
    next.seed = frame.native->call.seed;
    walkRecord(state, child, next);
}

void walkChoice(PatternRenderState& state, uint32_t offset, const PatternWalkFrame& frame) {
    const float* result = evalNativeFunction(*frame.native, recordWord(state, offset, 3));
    if (result == nullptr) return;
    const uint32_t child = recordWord(state, offset, std::bit_cast<uint32_t>(result[0]) == 0 ? 1 : 2);
    if (child == 0 || !spendChosenChild(state, offset, child, frame.slot)) return;
    PatternWalkFrame next = childOf(frame);
    next.seed = frame.native->call.seed;
    walkRecord(state, child, next);
}

void walkRepeat(PatternRenderState& state, uint32_t offset, const PatternTreeHead& head, const PatternWalkFrame& frame) {
    PatternWalkFrame local = childOf(frame);
    uint32_t count = head.count, seed = frame.seed;
    // A computed count's repetitions are not in the repeat's least work:
    // they count once the count is known.
    const bool computed = headBits<PatternRepeatRecord, decltype(PatternRepeatRecord::countComputed)>(head) != 0;
    if (computed) {
        const float* result = evalNativeFunction(*frame.native, recordWord(state, offset, 3));
        if (result == nullptr) return;
        const float value = std::isfinite(result[0]) && result[0] >= 0.0f ? result[0] : 0.0f;
        const float rounded = value + 0.5f;
        count = rounded >= float(kPatternMaxRepeats) ? kPatternMaxRepeats : uint32_t(laneTruncate(rounded));
        seed = frame.native->call.seed;
    }
    const uint32_t repeated = recordWord(state, offset, 2);
    if (computed && repeated != 0) {
        const uint64_t repetitions = std::min(uint64_t(count) * leastPatternWork(state, repeated), kPatternWorkBudget);
        if (!spendPatternWork(state, frame.slot, repetitions)) return;
    }
    if (const uint32_t leading = recordWord(state, offset, 1)) walkRecord(state, leading, local);
    if (repeated == 0) return;
    local.repeatIndex = 0.0f;
    for (uint32_t i = 0; i < count && !state.overBudget.load(std::memory_order_relaxed); ++i) {
        seed = seed * kRepeatMultiplier + kRepeatAddend;
        local.seed = seed;
        walkRecord(state, repeated, local);
        local.repeatIndex += 1.0f;
    }
}

bool allFinite(const float* words, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (!std::isfinite(words[i])) return false;
    return true;
}

// The kind word of a placement's instance; false when it emits nothing (no
// emission, an index or group without a bin). Whether a kind has a bin is
// read from what the scan and the bins' setup fixed, never from the bins,
// which the thread holding the head of the walk's order changes meanwhile.
bool placementKind(const PatternRenderState& state, const PatternTreeHead& head, float (&p)[16], uint32_t& kind) {
    const uint32_t emission = placementBits<decltype(PatternPlacementRecord::emission)>(head);
    const uint32_t group = placementBits<decltype(PatternPlacementRecord::group)>(head);
    if (emission == PatternEmission_Shape) {
        if (head.count >= kPatternShapeCount) return false;
        if (p[PatternParameter_ShapeParameter] < 0.0f && head.count != 15 && head.count != 16)
            p[PatternParameter_ShapeParameter] = 0.0f;
        kind = 2 * head.count + (group & 1);
        return (state.usedShapeKinds >> kind) & 1;
    }
    if (emission != PatternEmission_Image || state.imageCount == 0 || group >= kPatternImageGroupCount) return false;
    uint32_t index = head.count;
    if (placementBits<decltype(PatternPlacementRecord::indexFromParameters)>(head))
        index = std::bit_cast<uint32_t>(p[PatternParameter_ImageIndex]);
    index = std::min(index, state.imageCount - 1);
    kind = index << 4 | group | kPatternImageKindBit;
    const PatternImageRecord& image = state.images[index];
    return image.levels[0] != nullptr && ((image.groupMask >> group) & 1);
}

bool insideClip(const PatternRenderState& state, const float (&p)[16]) {
    const float px = p[PatternParameter_PositionOffset] + p[PatternParameter_BoxOffset];
    const float py = p[PatternParameter_PositionOffset + 1] + p[PatternParameter_BoxOffset + 1];
    return !std::signbit(px - state.clip[0]) && !std::signbit(py - state.clip[1]) && std::signbit(px - state.clip[2]) &&
           std::signbit(py - state.clip[3]);
}

void emitPlacement(PatternRenderState& state, const PatternTreeHead& head, float (&p)[16], const PatternWalkFrame& frame) {
    uint32_t kind = 0;
    if (!placementKind(state, head, p, kind)) return;
    if (!allFinite(p + PatternParameter_BoxOffset, 8)) return;
    if (p[PatternParameter_Scale] == 0.0f || p[PatternParameter_Scale + 1] == 0.0f) return;
    if (p[3] == 0.0f && head.count != PatternShape_OffsetRampSquare) return;
    if (!insideClip(state, p)) return;
    p[3] = p[3] * frame.weight;
    p[PatternParameter_ImageIndex] = frame.size;
    p[15] = 1.0f;
    emitPatternInstance(state, p, frame, kind);
}

// Quadrants after q that have a child.
uint32_t laterChildren(const PatternRenderState& state, uint32_t offset, bool single, uint32_t q) {
    if (single) return 3 - q;
    uint32_t later = 0;
    for (uint32_t r = q + 1; r < 4; ++r) later += recordWord(state, offset, 2 + r) != 0 ? 1 : 0;
    return later;
}

// Hands quadrant q's subtree to another slot: one the record reserved
// before, or, while some slot is free and later quadrants have children,
// one of those it reserves now (one per later child, so the walker keeps
// the last child for itself). With no slot to hand it to, the walker that
// has walked an earlier quadrant of the record itself, or that is far
// behind the head of the walk's order, leaves the subtree pending for the
// next slot that is free (pattern_walk_order.h): so the slots go on with
// the subtrees nearest the head while the walker goes on with its own.
// False when the walker walks it.
bool handSubtree(PatternRenderState& state, uint32_t offset, bool single, uint32_t q, uint32_t record,
                 const PatternWalkFrame& child, bool walkedOne, uint64_t& reserved) {
    PatternWorkers& workers = *state.workers;
    if (workers.slots[child.slot].nested) return false;
    if (reserved == 0 && q != 3 && workers.allocator.hasFree.load(std::memory_order_relaxed)) {
        const uint32_t later = laterChildren(state, offset, single, q);
        if (later != 0) reserved = acquirePatternSlots(workers, later);
    }
    if (reserved != 0) {
        const uint32_t slot = 63 - uint32_t(std::countl_zero(reserved));
        reserved &= ~(uint64_t(1) << slot);
        return dispatchPatternSubtree(workers, record, child, slot);
    }
    return (walkedOne || patternOrderIsCrowded(workers, child.slot)) && leavePatternSubtree(workers, record, child);
}

void walkPlacement(PatternRenderState& state, uint32_t offset, const PatternTreeHead& head,
                   const PatternWalkFrame& frame) {
    if (!decodePatternQuadParams(*frame.native, offset)) return;
    float p[16];
    std::memcpy(p, frame.native->call.results, sizeof(p));
    p[PatternParameter_PositionOffset] += frame.x;
    p[PatternParameter_PositionOffset + 1] += frame.y;
    uint32_t seed = frame.native->call.seed; // as the parameter source left it
    emitPlacement(state, head, p, frame);

    const bool single = placementBits<decltype(PatternPlacementRecord::singleChild)>(head) != 0;
    if (single && recordWord(state, offset, 2) == 0) return;
    PatternWalkFrame child = childOf(frame);
    child.x = p[PatternParameter_PositionOffset] - frame.size / 4;
    child.y = p[PatternParameter_PositionOffset + 1] - frame.size / 4;
    child.size = frame.size * 0.5f;
    child.depth = frame.depth + 1.0f;
    child.level = frame.level + 1;
    child.weight = frame.weight * state.levelFactor;
    const uint32_t row = (frame.level + 1) & 15;
    const bool handing = frame.level < state.asyncDepthLimit;
    uint64_t reserved = 0; // slots this record has reserved for its later quadrants
    bool walkedOne = false; // a quadrant walked here
    for (uint32_t q = 0; q < 4; ++q) {
        // Every quadrant draws its seed, empty ones too.
        seed = seed * kChildMultipliers[row] + kChildAddends[row];
        child.seed = seed;
        if (const uint32_t record = recordWord(state, offset, single ? 2 : 2 + q))
            if (!handing || !handSubtree(state, offset, single, q, record, child, walkedOne, reserved)) {
                walkRecord(state, record, child);
                walkedOne = true;
            }
        if (q == 1) {
            child.x -= frame.size / 2;
            child.y += frame.size / 2;
        } else {
            child.x += frame.size / 2;
        }
    }
    if (reserved != 0) releaseReservedPatternSlots(*state.workers, reserved);
}

void walkRecord(PatternRenderState& state, uint32_t offset, const PatternWalkFrame& frame) {
    // The record's least work was counted before it was entered.
    if (frame.records >= kPatternMaxDepth || state.overBudget.load(std::memory_order_relaxed)) return;
    const std::optional<PatternTreeHead> head = state.binary.read<PatternTreeHead>(offset);
    if (!head) return;
    publishFrame(*frame.native, frame);
    switch (recordClass(*head)) {
    case PatternRecordClass_Placement: walkPlacement(state, offset, *head, frame); break;
    case PatternRecordClass_Choice: walkChoice(state, offset, frame); break;
    case PatternRecordClass_Pick: walkPick(state, offset, *head, frame); break;
    default: walkRepeat(state, offset, *head, frame); break;
    }
}

} // namespace

bool scanPatternTree(PatternRenderState& state, uint32_t root, uint32_t& deepest, bool& singleMode) {
    if (DepthCheck(state).height(root) > kPatternMaxDepth) {
        state.tooDeep = true;
        return false;
    }
    const UsedPatternScan::Result result = UsedPatternScan(state).scan(root);
    LeastWork(state, state.handle->graph.mainState).of(root);
    deepest = result.deepest;
    singleMode = std::popcount(result.modes) == 1;
    return true;
}

uint64_t leastPatternWork(const PatternRenderState& state, uint32_t record) {
    const auto found = state.leastWork.find(record);
    return found != state.leastWork.end() ? found->second : 1;
}

void walkPatternTree(PatternRenderState& state, uint32_t record, const PatternWalkFrame& frame) {
    if (record != 0) walkRecord(state, record, frame);
}

} // namespace korvalith::engine
