// The pattern node's walk over its tree, without a device: trees written
// into a byte image, constant parameter blocks, and a sink that keeps every
// instance with the slot that wrote it and checks that batches are drawn
// on the render thread only. The walk on 1 to 8 workers must give the
// instances of the walk on the render thread alone.
#include "engine/core/native_code.h"
#include "engine/core/worker_pool.h"
#include "engine/gpu/nodes/pattern_walk.h"
#include "korvalith/engine_binary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <future>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

namespace korvalith::engine::gpu {
namespace {

// A byte image of pattern records; offset 0 holds none.
class TreeImage {
public:
    TreeImage() : bytes_(16, 0) {}

    uint32_t parameters(const std::array<float, 16>& words) {
        const uint32_t at = grow(64);
        std::memcpy(bytes_.data() + at, words.data(), 64);
        return at;
    }
    // flags: bits 0-1 instance kind, bit 2 image from parameters, bit 3
    // single child, bits 4-7 variant.
    uint32_t placement(uint8_t flags, uint8_t index, uint32_t parameterBlock, std::array<uint32_t, 4> children = {}) {
        const uint32_t at = grow(24);
        bytes_[at] = 1u << 2; // constant parameters
        bytes_[at + 2] = flags;
        bytes_[at + 3] = index;
        put(at + 4, parameterBlock);
        for (uint32_t q = 0; q < 4; ++q) put(at + 8 + 4 * q, children[q]);
        return at;
    }
    uint32_t repetition(uint8_t count, uint32_t first, uint32_t repeated) {
        const uint32_t at = grow(16);
        bytes_[at] = 3u << 5;
        bytes_[at + 3] = count;
        put(at + 4, first);
        put(at + 8, repeated);
        return at;
    }
    void setChild(uint32_t placement, uint32_t quadrant, uint32_t child) { put(placement + 8 + 4 * quadrant, child); }
    uint32_t size() const { return uint32_t(bytes_.size()); }
    const uint8_t* data() const { return bytes_.data(); }

private:
    uint32_t grow(uint32_t count) {
        const auto at = uint32_t(bytes_.size());
        bytes_.resize(at + count, 0);
        return at;
    }
    void put(uint32_t at, uint32_t value) { std::memcpy(bytes_.data() + at, &value, 4); }
    std::vector<uint8_t> bytes_;
};

constexpr uint8_t kShape = 1, kImage = 2, kSingleChild = 8;

// Intensity 1, scale (0.5, 0.5) of the cell, no offset, no rotation.
std::array<float, 16> plainParameters(float intensity = 1.0f, float shapeParameter = 0.0f) {
    std::array<float, 16> p{};
    p[0] = 0.25f, p[1] = 0.5f, p[2] = 0.75f, p[3] = intensity;
    p[8] = p[9] = 0.5f;
    p[11] = shapeParameter;
    return p;
}

struct Emitted {
    uint32_t slot, kind, key;
    PatternInstance instance;

    auto order() const {
        const PatternInstance& i = instance;
        return std::make_tuple(kind, key, i.centre[0], i.centre[1], i.extent[0], i.extent[1], i.intensity, i.scale[0]);
    }
};

// Every slot's batches hold `capacity` instances; a full batch must be
// drawn, on the owner thread, before its slot writes again.
class RecordingSink : public PatternInstanceSink {
public:
    explicit RecordingSink(uint32_t capacity) : capacity_(capacity), owner_(std::this_thread::get_id()) {}

    bool append(uint32_t slot, uint32_t kind, uint32_t key, const PatternInstance& instance) override {
        if (slot >= kBatcherThreadSlots) {
            ++faults_;
            return false;
        }
        if (slotsWriting != nullptr) slotsWriting->fetch_or(1u << slot);
        if (workCount != nullptr && workCount->load() != lastWork_.exchange(workCount->load())) ++workChanges;
        std::vector<Emitted>& batch = batches_[slot][uint64_t(kind) << 32 | key];
        if (batch.size() >= capacity_) ++faults_; // written while full
        batch.push_back({slot, kind, key, instance});
        return batch.size() == capacity_;
    }
    void drawFull(uint32_t slot, uint32_t kind, uint32_t key) override {
        if (std::this_thread::get_id() != owner_) ++faults_;
        std::vector<Emitted>& batch = batches_[slot][uint64_t(kind) << 32 | key];
        if (batch.size() != capacity_) ++faults_;
        drawn_.insert(drawn_.end(), batch.begin(), batch.end());
        batch.clear();
        ++fullDraws_;
    }
    // Every instance, the partial batches last, sorted.
    std::vector<Emitted> finish() {
        for (auto& slot : batches_)
            for (auto& [key, batch] : slot) drawn_.insert(drawn_.end(), batch.begin(), batch.end());
        std::vector<Emitted> all = drawn_;
        std::sort(all.begin(), all.end(), [](const Emitted& a, const Emitted& b) { return a.order() < b.order(); });
        return all;
    }
    uint32_t faults() const { return faults_; }
    uint32_t fullDraws() const { return fullDraws_; }
    // When set, gains bit k as slot k writes its first instance.
    std::atomic<uint32_t>* slotsWriting = nullptr;
    // When set, workChanges counts the instances before which the count
    // was not what the previous instance saw.
    const std::atomic<uint64_t>* workCount = nullptr;
    std::atomic<uint32_t> workChanges{0};

private:
    std::atomic<uint64_t> lastWork_{0};
    uint32_t capacity_;
    std::thread::id owner_;
    std::map<uint64_t, std::vector<Emitted>> batches_[kBatcherThreadSlots];
    std::vector<Emitted> drawn_;
    uint32_t faults_ = 0, fullDraws_ = 0;
};

// With an owner, the owner counts the records the pool may still allocate.
void* poolAlloc(void* owner, size_t size, size_t alignment) {
    if (owner != nullptr) {
        auto& left = *static_cast<std::atomic<uint32_t>*>(owner);
        if (left.load() == 0) return nullptr;
        left.fetch_sub(1);
    }
    void* memory = nullptr;
    return posix_memalign(&memory, std::max<size_t>(alignment, 8), size) == 0 ? memory : nullptr;
}
void poolFree(void*, void* pointer) { free(pointer); }

// The render thread's native state, one per worker slot, a pool of
// `workers` threads and the mailbox; runs one walk of the tree.
class WalkRig {
public:
    static constexpr uint32_t kValueWords = 64;

    static constexpr uint32_t kAnyJobRecords = ~0u;

    WalkRig(const TreeImage& tree, uint32_t workers, uint32_t capacity = 5460, uint32_t jobRecords = kAnyJobRecords)
        : sink(capacity), jobRecordsLeft_(jobRecords) {
        states_.resize(kBatcherThreadSlots + 1);
        values_.resize((kBatcherThreadSlots + 1) * kValueWords, 0);
        for (uint32_t k = 0; k <= kBatcherThreadSlots; ++k) {
            NativeStateBlock& state = states_[k];
            state.view.base = tree.data();
            state.view.end = tree.data() + tree.size();
            state.call.valueBlock = values_.data() + k * kValueWords;
        }
        pool_ = std::make_unique<WorkerPool>();
        startWorkerPool(*pool_, workers + 1, poolAlloc, poolFree,
                        jobRecords == kAnyJobRecords ? nullptr : &jobRecordsLeft_);
        EXPECT_TRUE(initRenderThreadMailbox(mailbox_, nullptr));
        walk.binary = ByteReader(tree.data(), tree.size());
        walk.sink = &sink;
        walk.mailbox = &mailbox_;
        walk.pool = pool_.get();
        walk.renderState = &states_[kBatcherThreadSlots];
        walk.workerStates = states_.data();
        walk.valueBlockBytes = kValueWords * 4;
        walk.imageVariants = imageVariants_;
        requestedWorkers_ = workers;
    }
    ~WalkRig() {
        stopWorkerPool(*pool_);
        destroyRenderThreadMailbox(mailbox_);
    }

    PatternTreeCheck scan(uint32_t root, uint32_t& depth) {
        std::fill(std::begin(imageVariants_), std::end(imageVariants_), 0u);
        return scanPatternInputs(walk, root, depth);
    }
    // Scan, plan and walk with intensity 1 and no falloff.
    std::vector<Emitted> run(uint32_t root, uint32_t seed = 1234) {
        uint32_t depth = 0;
        EXPECT_EQ(scan(root, depth), PatternTreeCheck::Walkable);
        setPatternLevelIntensities(walk, 0.0f, 1.0f, depth);
        planPatternWorkers(walk, requestedWorkers_, depth);
        generatePatternInstances(walk, root, initPatternRootState(walk, seed));
        EXPECT_EQ(sink.faults(), 0u);
        return sink.finish();
    }

    WorkerPool& pool() { return *pool_; }

    PatternWalkContext walk;
    RecordingSink sink;

private:
    std::atomic<uint32_t> jobRecordsLeft_;
    std::vector<NativeStateBlock> states_;
    std::vector<uint32_t> values_;
    std::unique_ptr<WorkerPool> pool_;
    RenderThreadMailbox mailbox_;
    uint32_t imageVariants_[8] = {};
    uint32_t requestedWorkers_ = 0;
};

// A full quad tree of shape placements, `levels` placement levels deep,
// every record its own.
uint32_t quadTree(TreeImage& tree, uint32_t parameters, uint32_t levels, uint8_t shape = 1, uint8_t variant = 0) {
    if (levels == 0) return 0;
    std::array<uint32_t, 4> children{};
    for (uint32_t& child : children) child = quadTree(tree, parameters, levels - 1, shape, variant);
    return tree.placement(uint8_t(kShape | variant << 4), shape, parameters, children);
}

// The cell centres of such a tree, in pattern space, by level.
void expectedCentres(double x, double y, double size, uint32_t levels, std::vector<std::array<double, 3>>& out) {
    if (levels == 0) return;
    out.push_back({x, y, size});
    const double s = size / 4;
    const double offsets[4][2] = {{-s, -s}, {s, -s}, {-s, s}, {s, s}};
    for (const auto& offset : offsets) expectedCentres(x + offset[0], y + offset[1], size / 2, levels - 1, out);
}

TEST(PatternWalkTest, AFullTreeGivesOneInstancePerCellWithItsSizeAndColour) {
    TreeImage tree;
    const uint32_t root = quadTree(tree, tree.parameters(plainParameters()), 3);
    WalkRig rig(tree, 0);
    const std::vector<Emitted> emitted = rig.run(root);
    std::vector<std::array<double, 3>> cells;
    expectedCentres(0.5, 0.5, 1.0, 3, cells);
    ASSERT_EQ(emitted.size(), cells.size());
    for (const auto& cell : cells) {
        const auto found = std::find_if(emitted.begin(), emitted.end(), [&](const Emitted& e) {
            return std::fabs(e.instance.centre[0] - cell[0]) < 1e-6 && std::fabs(e.instance.centre[1] - cell[1]) < 1e-6;
        });
        ASSERT_NE(found, emitted.end()) << cell[0] << ", " << cell[1];
        EXPECT_NEAR(found->instance.extent[0], 0.5 * cell[2], 1e-6);
        EXPECT_NEAR(found->instance.extent[1], 0.5 * cell[2], 1e-6);
        EXPECT_FLOAT_EQ(found->instance.scale[0], float(0.5 * cell[2]));
        EXPECT_EQ(found->kind, uint32_t(PatternInstanceKind_Shape));
        EXPECT_EQ(found->key, 2u); // shape 1, variant 0
        EXPECT_FLOAT_EQ(found->instance.intensity, 1.0f);
        EXPECT_FLOAT_EQ(found->instance.colour[0], 1.0f); // grey output: white times the intensity
    }
}

TEST(PatternWalkTest, ScanRecordsUsedVariantsAndImagesAndSkipsIndicesOutOfRange) {
    TreeImage tree;
    const uint32_t p = tree.parameters(plainParameters());
    const uint32_t children[] = {
        tree.placement(kShape | 1 << 4, 3, p), // shape 3, variant 1
        tree.placement(kShape, 17, p), // no shape 17
        tree.placement(kImage | 5 << 4, 1, p), // image 1, variant 5
        tree.placement(kImage | 13 << 4, 0, p), // no image variant 13
    };
    const uint32_t inner = tree.placement(kImage | 2 << 4, 7, p); // image 7 of 2: nothing
    const uint32_t picked = tree.placement(kImage | 4 | 3 << 4, 0, p); // picked per instance, variant 3
    const uint32_t root = tree.placement(kShape, 0, p, {children[0], children[1], children[2], children[3]});
    tree.setChild(children[0], 0, inner);
    tree.setChild(children[2], 1, picked);
    WalkRig rig(tree, 0);
    rig.walk.imageCount = 2;
    uint32_t depth = 0;
    ASSERT_EQ(rig.scan(root, depth), PatternTreeCheck::Walkable);
    EXPECT_EQ(depth, 2u);
    EXPECT_EQ(rig.walk.shapeVariants, (uint64_t(1) << 0) | (uint64_t(1) << 7));
    EXPECT_EQ(rig.walk.blendVariants, 3u);
    EXPECT_EQ(rig.walk.perInstanceImageVariants, 1u << 3);
    EXPECT_EQ(rig.walk.usedImages, 2u);

    // The walk emits nothing for what the scan skipped, and a computed
    // image index (0 here) beyond the count is held to the last image.
    setPatternLevelIntensities(rig.walk, 0.0f, 1.0f, depth);
    generatePatternInstances(rig.walk, root, initPatternRootState(rig.walk, 7));
    const std::vector<Emitted> emitted = rig.sink.finish();
    std::vector<std::pair<uint32_t, uint32_t>> keys;
    for (const Emitted& e : emitted) keys.emplace_back(e.kind, e.key);
    std::sort(keys.begin(), keys.end());
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{1, 0}, {1, 7}, {2, 0 * 16 + 3}, {2, 1 * 16 + 5}};
    EXPECT_EQ(keys, expected);

    // No image at all: image placements emit nothing.
    WalkRig none(tree, 0);
    ASSERT_EQ(none.scan(root, depth), PatternTreeCheck::Walkable);
    EXPECT_EQ(none.walk.usedImages, 0u);
    EXPECT_EQ(none.walk.perInstanceImageVariants, 0u);
    generatePatternInstances(none.walk, root, initPatternRootState(none.walk, 7));
    for (const Emitted& e : none.sink.finish()) EXPECT_EQ(e.kind, uint32_t(PatternInstanceKind_Shape));
}

TEST(PatternWalkTest, TreesTooDeepOrTooLargeAreRefused) {
    TreeImage tree;
    const uint32_t p = tree.parameters(plainParameters());
    // A chain of 70 single-child placements.
    uint32_t chain = 0;
    for (uint32_t i = 0; i < 70; ++i) chain = tree.placement(kShape | kSingleChild, 0, p, {chain});
    // A record that is its own child.
    const uint32_t loop = tree.placement(kShape, 0, p);
    tree.setChild(loop, 2, loop);
    // 20 levels of one shared child for all four quadrants: 4^20 cells.
    uint32_t shared = tree.placement(kShape, 0, p);
    for (uint32_t i = 0; i < 20; ++i) shared = tree.placement(kShape | kSingleChild, 0, p, {shared});
    // 60 levels are walkable.
    uint32_t walkable = 0;
    for (uint32_t i = 0; i < 60; ++i) walkable = tree.placement(kShape, 0, p, {walkable});

    WalkRig rig(tree, 0);
    uint32_t depth = 0;
    EXPECT_EQ(rig.scan(chain, depth), PatternTreeCheck::TooDeep);
    EXPECT_EQ(rig.scan(loop, depth), PatternTreeCheck::TooDeep);
    EXPECT_EQ(rig.scan(shared, depth), PatternTreeCheck::TooMuchWork);
    EXPECT_EQ(rig.scan(walkable, depth), PatternTreeCheck::Walkable);
    EXPECT_EQ(depth, 59u);
}

TEST(PatternWalkTest, OffsetsOutsideTheBinaryEndTheirBranch) {
    TreeImage tree;
    const uint32_t p = tree.parameters(plainParameters());
    const uint32_t badParameters = tree.placement(kShape, 0, 0xFFFFFF00u);
    const uint32_t root = tree.placement(kShape, 0, p, {0xFFFFFFF0u, badParameters, 100000u, 0});
    WalkRig rig(tree, 0);
    const std::vector<Emitted> emitted = rig.run(root);
    ASSERT_EQ(emitted.size(), 1u); // the root alone
    EXPECT_FLOAT_EQ(emitted[0].instance.centre[0], 0.5f);
}

TEST(PatternWalkTest, LevelIntensitiesSumToTheNodesIntensity) {
    PatternWalkContext walk;
    setPatternLevelIntensities(walk, 1.0f, 2.0f, 3);
    EXPECT_FLOAT_EQ(walk.rootIntensity, 0.5f); // each of 4 levels a quarter
    EXPECT_FLOAT_EQ(walk.levelFactor, 1.0f);
    setPatternLevelIntensities(walk, 0.0f, 2.0f, 3);
    EXPECT_FLOAT_EQ(walk.rootIntensity, 2.0f);
    EXPECT_FLOAT_EQ(walk.levelFactor, 1.0f);
    setPatternLevelIntensities(walk, 0.5f, 1.0f, 2);
    EXPECT_FLOAT_EQ(walk.levelFactor, 0.5f);
    EXPECT_NEAR(walk.rootIntensity * (1 + 0.5 + 0.25), 1.0, 1e-6);
}

TEST(PatternWalkTest, WorkersOnlyWhereTheDrawingOrderCannotMatter) {
    struct Case {
        const char* what;
        bool colour;
        uint32_t blendVariants, workers, depth;
        uint32_t count, limit;
    };
    const Case cases[] = {
        {"deep grey add", false, 1, 8, 9, 8, 4},
        {"grey maximum", false, 2, 8, 6, 8, 1},
        {"five levels walk alone", false, 1, 8, 5, 0, 0},
        {"add and maximum together", false, 3, 8, 9, 0, 0},
        {"colour over", true, 2, 8, 9, 0, 0},
        {"colour add", true, 1, 4, 9, 4, 4},
        {"one worker is none", false, 1, 1, 9, 0, 0},
        {"at most 32 slots", false, 1, 64, 9, 32, 4},
    };
    for (const Case& c : cases) {
        PatternWalkContext walk;
        walk.colour = c.colour;
        walk.blendVariants = c.blendVariants;
        planPatternWorkers(walk, c.workers, c.depth);
        EXPECT_EQ(walk.workerCount, c.count) << c.what;
        EXPECT_EQ(walk.splitLimit, c.limit) << c.what;
    }
}

TEST(PatternWalkTest, WrappingCopiesAndCropping) {
    TreeImage tree;
    // Centre (0.95, 0.5) with extent 0.2: offset 0.45 from the root's centre.
    std::array<float, 16> wide = plainParameters();
    wide[4] = 0.2f, wide[5] = 0.2f, wide[6] = 0.45f;
    const uint32_t wrapped = tree.placement(kShape, 0, tree.parameters(wide));
    WalkRig rig(tree, 0);
    rig.walk.tileX = true;
    std::vector<Emitted> emitted = rig.run(wrapped);
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_NEAR(emitted[0].instance.centre[0], -0.05f, 1e-6);
    EXPECT_NEAR(emitted[1].instance.centre[0], 0.95f, 1e-6);

    // Cropping keeps a centre on the domain's left edge and drops one on
    // its right edge (both placed from the root's centre 0.5).
    TreeImage edges;
    std::array<float, 16> left = plainParameters(), right = plainParameters();
    left[6] = -0.5f;
    right[6] = 0.5f;
    const uint32_t root = edges.repetition(1, edges.placement(kShape, 0, edges.parameters(left)),
                                           edges.placement(kShape, 0, edges.parameters(right)));
    WalkRig cropped(edges, 0);
    cropped.walk.crop = true;
    emitted = cropped.run(root);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_FLOAT_EQ(emitted[0].instance.centre[0], 0.0f);
    WalkRig uncropped(edges, 0);
    EXPECT_EQ(uncropped.run(root).size(), 2u);
}

TEST(PatternWalkTest, ZeroIntensityEmitsOnlyShape15) {
    TreeImage tree;
    const uint32_t dark = tree.parameters(plainParameters(0.0f, 0.25f));
    const uint32_t root = tree.placement(kShape, 2, dark, {tree.placement(kShape, 15, dark), 0, 0, 0});
    WalkRig rig(tree, 0);
    const std::vector<Emitted> emitted = rig.run(root);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].key, 30u);
    EXPECT_FLOAT_EQ(emitted[0].instance.parameter, 0.25f);
}

TEST(PatternWalkTest, ASingleChildIsVisitedInAllFourQuadrantsWithFourSeeds) {
    TreeImage tree;
    const uint32_t p = tree.parameters(plainParameters());
    const uint32_t root = tree.placement(kShape | kSingleChild, 0, p, {tree.placement(kShape, 1, p)});
    WalkRig rig(tree, 0);
    const std::vector<Emitted> emitted = rig.run(root);
    ASSERT_EQ(emitted.size(), 5u);
    std::vector<std::pair<float, float>> quadrants;
    for (const Emitted& e : emitted)
        if (e.key == 2) quadrants.emplace_back(e.instance.centre[0], e.instance.centre[1]);
    std::sort(quadrants.begin(), quadrants.end());
    const std::vector<std::pair<float, float>> expected = {{0.25f, 0.25f}, {0.25f, 0.75f}, {0.75f, 0.25f}, {0.75f, 0.75f}};
    EXPECT_EQ(quadrants, expected);
}

TEST(PatternWalkTest, RepetitionsWalkTheFirstChildOnceThenTheRepeatedOne) {
    TreeImage tree;
    const uint32_t p = tree.parameters(plainParameters());
    const uint32_t root = tree.repetition(3, tree.placement(kShape, 4, p), tree.placement(kShape, 5, p));
    WalkRig rig(tree, 0);
    const std::vector<Emitted> emitted = rig.run(root);
    ASSERT_EQ(emitted.size(), 4u);
    EXPECT_EQ(std::count_if(emitted.begin(), emitted.end(), [](const Emitted& e) { return e.key == 8; }), 1);
    EXPECT_EQ(std::count_if(emitted.begin(), emitted.end(), [](const Emitted& e) { return e.key == 10; }), 3);
}

// The same instances whatever the number of workers, each full batch drawn
// on the render thread; small batches make workers hand many over.
TEST(PatternWalkTest, WorkersEmitTheInstancesOfTheRenderThreadAlone) {
    TreeImage tree;
    std::array<float, 16> varied = plainParameters(0.75f);
    varied[10] = 0.125f; // rotated: the extent comes from the rotation
    const uint32_t root = quadTree(tree, tree.parameters(varied), 8);
    WalkRig alone(tree, 0, 64);
    const std::vector<Emitted> reference = alone.run(root);
    ASSERT_EQ(reference.size(), (65536u - 1) / 3);
    EXPECT_EQ(alone.walk.workerCount, 0u);
    for (uint32_t workers : {1u, 2u, 3u, 4u, 8u}) {
        WalkRig rig(tree, workers, 64);
        const std::vector<Emitted> emitted = rig.run(root);
        EXPECT_EQ(rig.walk.workerCount, workers == 1 ? 0u : workers);
        EXPECT_EQ(rig.walk.splitLimit, workers == 1 ? 0u : 2u);
        ASSERT_EQ(emitted.size(), reference.size()) << workers;
        for (size_t i = 0; i < emitted.size(); ++i)
            ASSERT_EQ(std::memcmp(&emitted[i].instance, &reference[i].instance, sizeof(PatternInstance)), 0)
                << workers << " workers, instance " << i;
        EXPECT_GT(rig.sink.fullDraws(), 0u);
    }
}

// Each slot counts its records and copies and adds them to the walk's
// count a chunk at a time: while a walk runs the count changes seldom, and
// once it is over it holds every record and copy, whichever thread walked
// them.
TEST(PatternWalkTest, SlotsAddTheirWorkToTheWalksCountAChunkAtATime) {
    TreeImage tree;
    const uint32_t root = quadTree(tree, tree.parameters(plainParameters()), 8);
    const uint64_t records = (65536u - 1) / 3; // each a placement writing one instance
    for (uint32_t workers : {0u, 4u}) {
        WalkRig rig(tree, workers, 64);
        rig.sink.workCount = &rig.walk.work;
        ASSERT_EQ(rig.run(root).size(), records);
        EXPECT_EQ(rig.walk.work.load(), 2 * records) << workers << " workers";
        for (const PatternSlotWork& slot : rig.walk.slotWork) EXPECT_EQ(slot.pending, 0u);
        EXPECT_FALSE(rig.walk.overBudget.load());
        if (workers == 0) {
            EXPECT_LE(rig.sink.workChanges.load(), 2 * records / kPatternWorkChunk);
        }
    }
}

// What the thread of a slot writes at every record or instance, its
// batchers, its native state and its work count, lies on cache lines no
// other slot writes.
TEST(PatternWalkTest, ThreadSlotsWriteOnCacheLinesOfTheirOwn) {
    const auto line = [](const void* at) { return reinterpret_cast<uintptr_t>(at) / 64; };
    const auto lastLine = [](const void* at, size_t bytes) { return (reinterpret_cast<uintptr_t>(at) + bytes - 1) / 64; };
    auto shapes = std::make_unique<ShapeVariantBlock>();
    auto images = std::make_unique<ImageBatchBlock>();
    auto walk = std::make_unique<PatternWalkContext>();
    std::vector<NativeStateBlock> states(3);
    for (uint32_t k = 0; k + 1 < 3; ++k) {
        EXPECT_LT(lastLine(&shapes->batchers[k], sizeof(InstanceBatcher)), line(&shapes->batchers[k + 1]));
        EXPECT_LT(lastLine(&images->batchers[5][k], sizeof(InstanceBatcher)), line(&images->batchers[5][k + 1]));
        EXPECT_LT(lastLine(&states[k], sizeof(NativeStateBlock)), line(&states[k + 1]));
        EXPECT_LT(lastLine(&walk->slotWork[k], sizeof(PatternSlotWork)), line(&walk->slotWork[k + 1]));
    }
    EXPECT_LT(lastLine(&walk->slotWork[kBatcherThreadSlots - 1], sizeof(PatternSlotWork)), line(&walk->work));
}

// Slot of the instance of the level-1 cell of each root quadrant: the job
// that took that quadrant writes it before it splits further.
std::array<uint32_t, 4> quadrantSlots(const std::vector<Emitted>& emitted) {
    std::array<uint32_t, 4> slots{99, 99, 99, 99};
    for (const Emitted& e : emitted) {
        if (std::fabs(e.instance.scale[0] - 0.25f) > 1e-6) continue; // level 1: cell size 0.5
        const uint32_t q = (e.instance.centre[0] > 0.5f ? 1 : 0) + (e.instance.centre[1] > 0.5f ? 2 : 0);
        slots[q] = e.slot;
    }
    return slots;
}

TEST(PatternWalkTest, TheRootsChildrenAreSpreadOverTheFreeWorkers) {
    TreeImage tree;
    const uint32_t root = quadTree(tree, tree.parameters(plainParameters()), 7);
    WalkRig four(tree, 4);
    EXPECT_EQ(quadrantSlots(four.run(root)), (std::array<uint32_t, 4>{3, 2, 1, 0}));
    WalkRig two(tree, 2);
    EXPECT_EQ(quadrantSlots(two.run(root)), (std::array<uint32_t, 4>{1, 1, 0, 0}));
}

// A pool that can allocate only a few job records: the children no job
// could take are walked on the render thread, after the jobs it started
// have ended, and the walk gives the instances of the render thread alone.
// The walk runs on a thread of its own so that a walk which never ends
// fails the test instead of holding it up.
TEST(PatternWalkTest, ChildrenNoJobRecordCouldTakeAreWalkedOnTheRenderThread) {
    // Eight levels: placements of levels 0 and 1 split.
    auto tree = std::make_shared<TreeImage>();
    const uint32_t root = quadTree(*tree, tree->parameters(plainParameters()), 8);
    WalkRig alone(*tree, 0);
    const std::vector<Emitted> reference = alone.run(root);
    struct Case {
        uint32_t jobRecords;
        std::array<uint32_t, 4> quadrantSlots;
    };
    for (const Case& c : {Case{0, {0, 0, 0, 0}}, Case{1, {3, 0, 0, 0}}, Case{3, {3, 2, 1, 0}}}) {
        auto walked = std::make_shared<std::promise<std::vector<Emitted>>>();
        std::future<std::vector<Emitted>> result = walked->get_future();
        std::thread renderThread([tree, root, c, walked] {
            WalkRig rig(*tree, 4, 5460, c.jobRecords);
            walked->set_value(rig.run(root));
        });
        if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            renderThread.detach(); // it cannot be joined; the process ends with it
            FAIL() << "the walk with " << c.jobRecords << " job records did not end";
        }
        renderThread.join();
        const std::vector<Emitted> emitted = result.get();
        EXPECT_EQ(quadrantSlots(emitted), c.quadrantSlots) << c.jobRecords << " job records";
        ASSERT_EQ(emitted.size(), reference.size()) << c.jobRecords << " job records";
        for (size_t i = 0; i < emitted.size(); ++i)
            ASSERT_EQ(std::memcmp(&emitted[i].instance, &reference[i].instance, sizeof(PatternInstance)), 0)
                << c.jobRecords << " job records, instance " << i;
    }
}

// A small tree repeated beside a deep one, as a pattern of two repeated
// motifs: the deep tree's root hands its quadrants out, while the small
// tree, no deeper than the split margin, stays on the render thread's
// slot although its placements lie above the node's split limit.
TEST(PatternWalkTest, AShallowTreeBesideADeepOneIsNotCutIntoJobs) {
    TreeImage tree;
    const uint32_t p = tree.parameters(plainParameters());
    constexpr uint8_t kDeepShape = 1, kShallowShape = 4;
    const uint32_t root = tree.repetition(3, quadTree(tree, p, 8, kDeepShape), quadTree(tree, p, 6, kShallowShape));
    WalkRig alone(tree, 0);
    const std::vector<Emitted> reference = alone.run(root);
    WalkRig four(tree, 4);
    const std::vector<Emitted> emitted = four.run(root);
    EXPECT_EQ(four.walk.splitLimit, 2u);
    ASSERT_EQ(emitted.size(), reference.size());
    for (size_t i = 0; i < emitted.size(); ++i)
        ASSERT_EQ(std::memcmp(&emitted[i].instance, &reference[i].instance, sizeof(PatternInstance)), 0) << i;
    std::vector<Emitted> deep, shallowElsewhere;
    for (const Emitted& e : emitted) {
        if (e.key == 2u * kDeepShape) deep.push_back(e);
        else if (e.slot != 0) shallowElsewhere.push_back(e);
    }
    EXPECT_EQ(quadrantSlots(deep), (std::array<uint32_t, 4>{3, 2, 1, 0}));
    EXPECT_EQ(shallowElsewhere.size(), 0u) << "instances of the small tree written by other slots";
}

// The render thread starts every job of a split without waiting for the
// one before to begin: with the worker of the first job (slot 3) held by
// other work, slots 2 and 1 still walk their quadrants (slot 0 is also
// the render thread's, which wrote the root), and the walk ends once that
// worker is let go. The walk runs on a thread of its own.
TEST(PatternWalkTest, AJobWhoseWorkerIsBusyHoldsUpNoOtherJobOfTheSplit) {
    auto tree = std::make_shared<TreeImage>();
    const uint32_t root = quadTree(*tree, tree->parameters(plainParameters()), 7);
    WalkRig alone(*tree, 0);
    const std::vector<Emitted> reference = alone.run(root);
    auto slotsWriting = std::make_shared<std::atomic<uint32_t>>(0);
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto walked = std::make_shared<std::promise<std::vector<Emitted>>>();
    std::future<std::vector<Emitted>> result = walked->get_future();
    std::thread renderThread([tree, root, slotsWriting, released, walked] {
        WalkRig rig(*tree, 4);
        rig.sink.slotsWriting = slotsWriting.get();
        // Worker 4 runs slot 3's jobs.
        WorkerJob* hold = newWorkerJob(rig.pool(), 4);
        ASSERT_NE(hold, nullptr);
        hold->function = [](WorkerJob* job) { static_cast<const std::shared_future<void>*>(job->payload)->wait(); };
        hold->payload = const_cast<std::shared_future<void>*>(&released);
        submitWorkerJob(hold);
        walked->set_value(rig.run(root));
    });
    constexpr uint32_t kOtherSlots = 0b0110;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((slotsWriting->load() & kOtherSlots) != kOtherSlots && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(slotsWriting->load() & kOtherSlots, kOtherSlots) << "slots 2 and 1 waited for slot 3's job";
    release->set_value();
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        renderThread.detach(); // it cannot be joined; the process ends with it
        FAIL() << "the walk did not end";
    }
    renderThread.join();
    const std::vector<Emitted> emitted = result.get();
    EXPECT_EQ(quadrantSlots(emitted), (std::array<uint32_t, 4>{3, 2, 1, 0}));
    ASSERT_EQ(emitted.size(), reference.size());
    for (size_t i = 0; i < emitted.size(); ++i)
        ASSERT_EQ(std::memcmp(&emitted[i].instance, &reference[i].instance, sizeof(PatternInstance)), 0) << i;
}

// Jobs that no worker starts, every worker held by other work, are walked
// by the render thread itself, as their slots, instead of waiting for the
// workers: the walk ends while the workers are still held.
TEST(PatternWalkTest, TheRenderThreadWalksJobsNoWorkerHasStarted) {
    auto tree = std::make_shared<TreeImage>();
    const uint32_t root = quadTree(*tree, tree->parameters(plainParameters()), 7);
    WalkRig alone(*tree, 0);
    const std::vector<Emitted> reference = alone.run(root);
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto walked = std::make_shared<std::promise<std::vector<Emitted>>>();
    std::future<std::vector<Emitted>> result = walked->get_future();
    std::thread renderThread([tree, root, released, walked] {
        WalkRig rig(*tree, 2);
        for (uint32_t worker : {1u, 2u}) {
            WorkerJob* hold = newWorkerJob(rig.pool(), worker);
            ASSERT_NE(hold, nullptr);
            hold->function = [](WorkerJob* job) { static_cast<const std::shared_future<void>*>(job->payload)->wait(); };
            hold->payload = const_cast<std::shared_future<void>*>(&released);
            submitWorkerJob(hold);
        }
        walked->set_value(rig.run(root));
    });
    const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the walk waited for the held workers";
    release->set_value();
    if (!ended && result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        renderThread.detach(); // it cannot be joined; the process ends with it
        FAIL() << "the walk did not end";
    }
    renderThread.join();
    const std::vector<Emitted> emitted = result.get();
    EXPECT_EQ(quadrantSlots(emitted), (std::array<uint32_t, 4>{1, 1, 0, 0}));
    ASSERT_EQ(emitted.size(), reference.size());
    for (size_t i = 0; i < emitted.size(); ++i)
        ASSERT_EQ(std::memcmp(&emitted[i].instance, &reference[i].instance, sizeof(PatternInstance)), 0) << i;
}

} // namespace
} // namespace korvalith::engine::gpu
