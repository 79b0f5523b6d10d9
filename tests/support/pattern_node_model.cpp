/*
 * Works out in scalar code what a pattern node should draw, as the reference for tests. The start
 * image or background is laid down first. Then the record tree is walked from its root with a
 * Frame that carries position, size, seed and weight, and each visible placement becomes one or
 * more splat records in the bin of its shape or image. A bin goes to the reference kernels when it
 * is full, and what is left goes at the end in order of kind. That order is part of the result, so
 * batch sizes and flush order must not change. deliveredRows turns the tiled result into plain
 * rows.
 */
#include "tests/support/pattern_node_model.h"

#include "engine/cpu/kernels/pattern/pattern_kernels.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace korvalith::testing {

using namespace engine;
using namespace binary;

namespace {

// Each row holds the factor and addend that step a seed from one child quadrant to the next, in
// wrapping 32-bit arithmetic. The row is the child's level modulo 16.
constexpr uint32_t kMultipliers[16] = {0x63DC7A18, 0x4019CF16, 0x6454A406, 0x7F13AC69, 0x5CA1EBE2, 0x7527BAB1,
                                       0x6AC690C5, 0x5CDCFAA7, 0x7549D83B, 0x613B9CA8, 0x7A3FFD4B, 0x56470DA9,
                                       0x6A364C22, 0x5A76F899, 0x7C3448BE, 0x62AFDC7A};
constexpr uint32_t kAddends[16] = {52571, 52627, 52673, 52711, 52747, 52807, 52859, 52249,
                                   52289, 52321, 52379, 52453, 52511, 52543, 52189, 51929};

// What the walk hands down to a record. It is passed by value, so what one branch changes does not
// reach its siblings.
struct Frame {
    float x, y, repeat, size, depth;
    uint32_t level, seed;
    float weight;
};

// Records waiting for one kernel run, with the range of x they cover, from which flush finds the
// columns to draw.
struct Bin {
    std::vector<PatternSplatRecord> records;
    size_t capacity = 1024; // the first batch holds half a buffer
    // Start values that the first record's bounds replace.
    int32_t largestX1 = -32768, smallestX0 = 32767;
};

float truncated(float v) { return std::trunc(v); }

// sin(2 pi (t - 1/4)) by the node's polynomial.
float polynomial(float t) {
    const float a = std::fabs(t);
    const float f = a - truncated(a);
    // The argument is folded into -0.25 to 0.25, where the series is accurate. For t = 0.5, g is
    // 0.25 and the result is about 1.
    const float g = std::min(f, 1.0f - f) - 0.25f;
    const float g2 = g * g, g3 = g * g2, g5 = g2 * g3, g7 = g2 * g5;
    return g * 6.2831855f - g3 * 41.3417f + g5 * 81.60525f - g7 * 74.137184f;
}

int32_t edge(float v) {
    // NaN and values outside the int32 range become 0, as converting them would be undefined.
    // Others are cut toward zero.
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return 0;
    return int32_t(v);
}

// Good for one run, since the result is moved out at the end. The node, tree and images are only
// referenced and must outlive it.
class Model {
public:
    Model(const PatternTestNode& node, const PatternTestTree* tree, const std::vector<const TiledImage*>& images)
        : node_(node), tree_(tree), images_(images), imageBins_(images.size()) {}

    PatternModelResult run(const TiledImage* start) {
        const uint8_t format = node_.colour ? (node_.bitDepth == 0 ? ImageFormat_Rgba8 : ImageFormat_Rgba32F)
                                            : (node_.bitDepth == 0 || node_.bitDepth == 1 ? ImageFormat_L32F
                                                                                          : ImageFormat_L32F);
        result_.image = std::make_unique<test::OwnedImage>(node_.log2Width, node_.log2Height, format);
        fillStart(start);
        if (tree_ == nullptr || tree_->records.empty()) return std::move(result_);
        width_ = 1u << node_.log2Width;
        height_ = 1u << node_.log2Height;
        // Number of placement levels below the root, needed before the walk to share out the
        // weight.
        const uint32_t deepest = depthBelow(tree_->root, 0);
        Frame root{0.5f, 0.5f, 0.0f, 1.0f, 0.0f, 0, node_.seed, 1.0f};
        const float b = node_.falloff;
        if (b == 1.0f) {
            root.weight = 1.0f / float(deepest + 1);
        } else if (b != 0.0f) {
            // First term of a geometric series, so that the weights of all levels add up to 1.
            // Falloff 0.5 with one level below gives 0.667 and then 0.333. Falloff 1 shares
            // equally, and 0 leaves every level at full weight.
            root.weight = (1.0f - b) / (1.0f - std::pow(b, float(deepest + 1)));
            factor_ = b;
        }
        // Children derive their weight from the root's, so scaling it here reaches all of them.
        root.weight *= node_.weightScale;
        walk(tree_->root, root);
        // A shape's kind is twice its number plus the low group bit. An image's kind has the top
        // bit set, its index from bit 4 and its group below.
        for (uint32_t kind = 0; kind < 34; ++kind) flush(shapeBins_[kind], kind);
        for (uint32_t i = 0; i < imageBins_.size(); ++i)
            for (uint32_t g = 0; g < 12; ++g) flush(imageBins_[i][g], i << 4 | g | 0x80000000u);
        return std::move(result_);
    }

private:
    void fillStart(const TiledImage* start) {
        test::OwnedImage& image = *result_.image;
        if (start != nullptr) {
            // The start image must have the result's size and format, as its bytes are taken
            // unchanged.
            std::memcpy(image.bytes(), start->pixels, image.size());
            return;
        }
        const auto& bg = node_.background;
        const uint32_t pixels = image.width() * image.height();
        for (uint32_t i = 0; i < pixels; ++i) {
            if (image.image().format == ImageFormat_Rgba8) {
                uint8_t bytes[4];
                for (int c = 0; c < 4; ++c)
                    bytes[c] = bg[c] < 0.0f ? 0 : bg[c] > 1.0f ? 255 : uint8_t(bg[c] * 255.0f + 0.5f);
                std::memcpy(image.bytes() + 4 * i, bytes, 4);
            } else if (image.image().format == ImageFormat_Rgba32F) {
                std::memcpy(image.bytes() + 16 * i, bg.data(), 16);
            } else {
                std::memcpy(image.bytes() + 4 * i, &bg[0], 4);
            }
        }
    }

    const PatternTestRecord& record(int index) const { return tree_->records[size_t(index)]; }

    // Only steps down from a placement count; choices, picks and repeats pass their child's depth
    // through. The recursion has no other stop than missing children, so the records must not form
    // a cycle.
    uint32_t depthBelow(int index, uint32_t depth) const {
        const PatternTestRecord& r = record(index);
        if (r.recordClass > PatternRecordClass_Repeat) return 0;
        const bool placement = r.recordClass == PatternRecordClass_Placement;
        uint32_t deepest = 0;
        int previous = -1;
        for (int child : r.children) {
            // Skipping a child equal to the one before it saves work and cannot change the
            // maximum.
            if (child >= 0 && child != previous)
                deepest = std::max(deepest, depthBelow(child, depth + 1) + (placement ? 1 : 0));
            previous = child;
        }
        return deepest;
    }

    // Runs a record's function with the frame's words; the seed it leaves.
    void call(const PatternTestFunction& function, const Frame& f, uint32_t& seed, float (&results)[16]) const {
        // The function sees floats as their bit patterns, but the level as an integer.
        const std::array<uint32_t, 6> words = {std::bit_cast<uint32_t>(f.x),    std::bit_cast<uint32_t>(f.y),
                                               std::bit_cast<uint32_t>(f.repeat), std::bit_cast<uint32_t>(f.size),
                                               std::bit_cast<uint32_t>(f.depth), f.level};
        // The function starts from the frame's seed and may advance it. The caller decides whether
        // the new seed is passed on.
        seed = f.seed;
        function.run(words, seed, results);
    }

    void walk(int index, Frame f) {
        const PatternTestRecord& r = record(index);
        float results[16];
        uint32_t seed = f.seed;
        if (r.recordClass == PatternRecordClass_Pick) {
            if (r.count == 0) return;
            call(r.function, f, seed, results);
            const float v = results[0] + 0.5f;
            // Rounds by adding a half and cutting. NaN and values too large for int64 choose the
            // first child. A value of -3.2 is cut to -3, wraps to a huge unsigned number and so
            // ends at the last child.
            const uint32_t i = std::isnan(v) || std::fabs(v) >= 9.2e18f ? 0 : uint32_t(int64_t(v));
            const int child = r.children[std::min<uint32_t>(i, r.count - 1u)];
            if (child < 0) return;
            // The child goes on from the seed the function left, not the one it started with.
            f.seed = seed;
            walk(child, f);
        } else if (r.recordClass == PatternRecordClass_Choice) {
            call(r.function, f, seed, results);
            // The bits are tested, not the number, so -0.0 takes the second child.
            const int child = r.children[std::bit_cast<uint32_t>(results[0]) == 0 ? 0 : 1];
            if (child < 0) return;
            f.seed = seed;
            walk(child, f);
        } else if (r.recordClass == PatternRecordClass_Placement) {
            place(r, f);
        } else {
            repeat(r, f);
        }
    }

    void repeat(const PatternTestRecord& r, Frame f) {
        uint32_t count = r.count, seed = f.seed;
        if (r.countComputed) {
            float results[16];
            call(r.function, f, seed, results);
            // Negative, infinite and NaN counts become 0. Others round half up, so 2.5 runs three
            // times.
            const float v = std::isfinite(results[0]) && results[0] >= 0.0f ? results[0] : 0.0f;
            count = uint32_t(v + 0.5f);
        }
        // The leading child runs once with the frame as it came in, so it sees neither the seed
        // the count function left nor a repeat number of this record.
        if (r.children[0] >= 0) walk(r.children[0], f);
        if (r.children[1] < 0) return;
        f.repeat = 0.0f;
        for (uint32_t i = 0; i < count; ++i) {
            // The seed is stepped before the first turn too, so no turn uses the seed as it
            // arrived. What happens inside a turn does not affect the next.
            seed = seed * 1501704889u + 14533u;
            f.seed = seed;
            walk(r.children[1], f);
            f.repeat += 1.0f;
        }
    }

    void place(const PatternTestRecord& r, const Frame& f) {
        float p[16];
        uint32_t seed = f.seed;
        if (r.source == kPatternQuadSource_Constant) std::memcpy(p, r.constants.data(), 64);
        else if (r.source == kPatternQuadSource_Computed) call(r.function, f, seed, p);
        else {
            const float defaults[16] = {1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0};
            std::memcpy(p, defaults, 64);
        }
        // The offset becomes an absolute centre, which the children below start from. A moved
        // placement therefore moves its whole subtree.
        p[12] += f.x;
        p[13] += f.y;
        // emit may drop the placement, yet the walk goes on: children of an undrawn placement are
        // still visited. It leaves slots 12 and 13 as they are.
        emit(r, p, f);
        // With this flag all four quadrants use the first child.
        const bool single = (r.flags & 0x08) != 0;
        if (single && r.children[0] < 0) return;
        Frame child = f;
        // Centre of the first quadrant. A size of 1 around 0.5 gives 0.25, and the steps lead from
        // there to 0.75.
        child.x = p[12] - f.size / 4;
        child.y = p[13] - f.size / 4;
        child.size = f.size * 0.5f;
        child.depth = f.depth + 1.0f;
        child.level = f.level + 1;
        child.weight = f.weight * factor_;
        const uint32_t row = (f.level + 1) & 15;
        // The quadrant centres are stepped, not recomputed: (-, -), (+, -), (-, +), (+, +).
        const float steps[4][2] = {{f.size / 2, 0}, {-(f.size / 2), f.size / 2}, {f.size / 2, 0}, {0, 0}};
        for (uint32_t q = 0; q < 4; ++q) {
            // Stepped for empty quadrants as well, so a child's seed depends on its quadrant and
            // not on which siblings exist.
            seed = seed * kMultipliers[row] + kAddends[row];
            child.seed = seed;
            const int next = single ? r.children[0] : (q < r.children.size() ? r.children[q] : -1);
            if (next >= 0) walk(next, child);
            child.x += steps[q][0];
            if (steps[q][1] != 0) child.y += steps[q][1];
        }
    }

    void emit(const PatternTestRecord& r, float (&p)[16], const Frame& f) {
        const uint32_t emission = r.flags & 3, group = r.flags >> 4;
        Bin* bin = nullptr;
        uint32_t kind = 0;
        if (emission == 1) {
            // Shapes 15 and 16 alone accept a negative shape parameter.
            if (p[11] < 0.0f && r.count != 15 && r.count != 16) p[11] = 0.0f;
            kind = 2 * r.count + (group & 1);
            bin = &shapeBins_[kind];
        } else if (emission == 2) {
            if (imageBins_.empty()) return;
            // The index is the raw bits of slot 14 or the record's count, limited to the last
            // image. It must be read before slot 14 is reused for the size below.
            uint32_t index = (r.flags & 4) ? std::bit_cast<uint32_t>(p[14]) : r.count;
            index = std::min<uint32_t>(index, uint32_t(imageBins_.size()) - 1);
            if (images_[index] == nullptr) return;
            kind = index << 4 | group | 0x80000000u;
            bin = &imageBins_[index][group];
        } else {
            return;
        }
        for (int i = 6; i < 14; ++i)
            if (!std::isfinite(p[i])) return;
        // A zero scale would be divided by in instance. Zero intensity drops the placement unless
        // its count is 15.
        if (p[8] == 0.0f || p[9] == 0.0f || (p[3] == 0.0f && r.count != 15)) return;
        const float px = p[12] + p[6], py = p[13] + p[7];
        // Clipping tests the centre only. The rectangle is stored as low x, high x, low y, high y,
        // and the high sides are exclusive.
        if (node_.clip && !(px >= node_.rectangle[0] && py >= node_.rectangle[2] && px < node_.rectangle[1] &&
                            py < node_.rectangle[3]))
            return;
        p[3] *= f.weight;
        // From here on slot 14 means the frame's size and slot 15 a factor of 1, as instance
        // expects.
        p[14] = f.size;
        p[15] = 1.0f;
        instance(p, *bin, kind);
    }

    void instance(const float (&parameters)[16], Bin& bin, uint32_t kind) {
        float p[16];
        std::memcpy(p, parameters, 64);
        float c = 1.0f, s = 0.0f;
        // Rotation is in turns. Only +0.0 skips the polynomial; -0.0 goes through it.
        if (p[10] != 0.0f || std::signbit(p[10])) {
            if (std::isfinite(p[10])) {
                // Shifts of a half and a quarter turn make the polynomial yield cosine and sine. A
                // rotation of 0.25 gives c = 0 and s close to 1.
                c = polynomial(p[10] + 0.5f);
                s = polynomial(p[10] + 0.25f);
            }
        }
        // The limit is the largest float below 2^31.
        for (int i : {4, 5, 6, 7, 12, 13, 14, 15}) p[i] = std::clamp(p[i], -2147483520.0f, 2147483520.0f);
        float bw = p[4], bh = p[5];
        // An extent whose bits are all zero means none was given, and both are then derived from
        // scale and rotation.
        if (std::bit_cast<uint32_t>(p[4]) == 0) {
            bw = std::fabs(p[8] * c) + std::fabs(p[9] * s);
            bh = std::fabs(p[8] * s) + std::fabs(p[9] * c);
        }
        const auto& w = node_.window;
        // Factors from window units to the output, where the image runs from 0 to 1.
        const float ix = 1.0f / (w[1] - w[0]), iy = 1.0f / (w[3] - w[2]);
        const float width = bw * ix * p[14], height = bh * iy * p[14];
        float cx = ((p[6] + -w[0]) + p[12]) * ix * p[15];
        float cy = ((p[7] + -w[2]) + p[13]) * iy * p[15];
        const auto& rect = node_.rectangle;
        // The rectangle's sides in output units; its width and height are the periods of wrapping.
        const float l = (rect[0] - w[0]) * ix, o = (rect[1] - w[0]) * ix;
        const float m = (rect[2] - w[2]) * iy, rr = (rect[3] - w[2]) * iy;
        const bool wrapX = node_.tiling & 1, wrapY = node_.tiling & 2;
        uint32_t nx = 1, ny = 1;
        if (wrapX || wrapY) {
            const float dl = wrapX ? (cx - width / 2) - l : 0.0f, dt = wrapY ? (cy - height / 2) - m : 0.0f;
            const float dr = wrapX ? (cx + width / 2) - o : 0.0f, db = wrapY ? (cy + height / 2) - rr : 0.0f;
            // A box wholly inside the rectangle is left alone. A difference of -0.0 at the low
            // sides counts as outside and takes the wrapping path.
            if (!(dl >= 0.0f && dt >= 0.0f && dr <= 0.0f && db <= 0.0f && !std::signbit(dl) && !std::signbit(dt))) {
                const auto axis = [](float& centre, float extent, float low, float high, uint32_t& n) {
                    const float inverse = 1.0f / (high - low);
                    // Shifts the centre by whole periods until the box's low edge lies in the
                    // first one, then counts the periods up to its high edge. Centre -0.1 and
                    // extent 0.4 in 0 to 1 become centre 0.9 and two copies, the second back at
                    // -0.1.
                    const float k = std::floor(((centre - extent / 2) - low) * inverse);
                    centre = centre - k * (high - low);
                    const float v = ((centre + extent / 2) - low) * inverse;
                    n = v > 0.0f ? uint32_t(std::ceil(v)) : 0;
                };
                if (wrapX) axis(cx, width, l, o, nx);
                if (wrapY) axis(cy, height, m, rr, ny);
            }
        }
        const float sx = (w[1] - w[0]) / float(width_), sy = (w[3] - w[2]) / float(height_);
        // Makes u and v run from -1 to 1 across the scaled shape.
        const float a = 2.0f / (p[8] * p[14]), b = 2.0f / (p[9] * p[14]);
        for (uint32_t j = 0; j < ny; ++j) {
            for (uint32_t i = 0; i < nx; ++i) {
                const float x = cx - float(i) * (o - l), y = cy - float(j) * (rr - m);
                int32_t right = std::min(edge((x + width * 0.5f) * float(width_) + 0.5f), int32_t(width_));
                int32_t bottom = std::min(edge((y + height * 0.5f) * float(height_) + 0.5f), int32_t(height_));
                // The low sides are limited to one image size below zero, not to 0, so records may
                // start at negative pixels.
                int32_t left = std::max(edge((x - width * 0.5f) * float(width_) + 0.5f), -int32_t(width_));
                int32_t top = std::max(edge((y - height * 0.5f) * float(height_) + 0.5f), -int32_t(height_));
                if (left >= right || top >= bottom) continue;
                PatternSplatRecord record{};
                std::copy_n(p, 4, record.colour);
                // The box grows to whole blocks of four pixels, and x1 and y1 are inclusive. Left
                // 5 and right 10 give 4 to 11.
                record.x0 = left & ~3;
                record.y0 = top & ~3;
                record.x1 = ((right + 3) & ~3) - 1;
                record.y1 = ((bottom + 3) & ~3) - 1;
                // Distance from the instance's centre to the centre of the box's first pixel. The
                // origins below are thus u and v at that pixel, and the derivatives lead on from
                // it.
                const float fx = float(record.x0) - float(width_) * x + 0.5f;
                const float fy = float(record.y0) - float(height_) * y + 0.5f;
                record.dudx = a * c * sx;
                record.dudy = a * s * sy;
                record.dvdx = b * s * -sx;
                record.dvdy = b * c * sy;
                record.uOrigin = fx * record.dudx + fy * record.dudy;
                record.vOrigin = fx * record.dvdx + fy * record.dvdy;
                record.shapeParameter = p[11] * p[15];
                bin.records.push_back(record);
                bin.largestX1 = std::max(bin.largestX1, record.x1);
                bin.smallestX0 = std::min(bin.smallestX0, record.x0);
                // A full bin is drawn at once, in the middle of the walk, and so comes before
                // other kinds that are still waiting.
                if (bin.records.size() == bin.capacity) {
                    flush(bin, kind);
                    bin.capacity = 2048;
                }
            }
        }
    }

    void flush(Bin& bin, uint32_t kind) {
        if (bin.records.empty()) return;
        TiledImage* levels[kPatternImageLevels] = {};
        ImageKernelId id;
        ImageKernelFn reference;
        uint32_t word6 = 0, variant = 0;
        const uint32_t formatSlot = test::workingFormatSlot(result_.image->image().format);
        if (kind & 0x80000000u) {
            const uint32_t group = kind & 15;
            // Undoes the packing of kind. The index has 16 bits and the group the lowest four.
            levels[0] = const_cast<TiledImage*>(images_[(kind >> 4) & 0xFFFF]);
            id = (((group >> 2) & 3) == 2 ? kPatternImageNearestKernels : kPatternImageKernels) + formatSlot;
            // The low two group bits with the upper one flipped: group 5 gives 1 and then 3.
            variant = (group & 3) ^ 2;
            reference = imagePatternReferenceKernel;
        } else {
            id = kPatternShapeKernels + 4 * (kind & 1) + formatSlot;
            word6 = kind / 2;
            reference = patternShapeReferenceKernel;
        }
        // Columns are 16 pixels wide and the shift rounds down, so negative x falls in negative
        // columns. Bounds of -4 and 35 run columns -1 to 2.
        for (int32_t c = bin.smallestX0 >> 4; c <= bin.largestX1 >> 4; ++c) {
            test::InlineJob job(id, result_.image->get(), nullptr);
            const auto pointer = [&](uint32_t word, const void* address) {
                // An address fills two parameter words and is copied bytewise into them.
                const uint64_t value = reinterpret_cast<uint64_t>(address);
                std::memcpy(job.job().params + word, &value, 8);
            };
            pointer(PatternJobWord_FirstRecord, bin.records.data());
            pointer(PatternJobWord_EndRecord, bin.records.data() + bin.records.size());
            job.word(PatternJobWord_ColumnBegin, uint32_t(16 * c)).word(PatternJobWord_ColumnEnd, uint32_t(16 * c + 16));
            job.word(PatternJobWord_Shape, word6).word(PatternJobWord_Variant, variant);
            pointer(PatternJobWord_Levels, levels);
            // Replaces the kernel chosen by id with the scalar reference, so it must come before
            // the run.
            job.job().kernel = reference;
            job.run();
        }
        // Counts records, so each wrapped copy of a placement counts by itself.
        result_.instances += bin.records.size();
        bin.records.clear();
        // The bounds start afresh for the next batch, while the capacity stays as it is.
        bin.largestX1 = -32768;
        bin.smallestX0 = 32767;
    }

    const PatternTestNode& node_;
    const PatternTestTree* tree_;
    const std::vector<const TiledImage*>& images_;
    PatternModelResult result_;
    uint32_t width_ = 0, height_ = 0;
    // Stays 1 when the falloff is 0 or 1.
    float factor_ = 1.0f;
    Bin shapeBins_[34];
    // Indexed by image and then by group, which must be below 12.
    std::vector<std::array<Bin, 12>> imageBins_;
};

} // namespace

PatternModelResult modelPatternNode(const PatternTestNode& node, const PatternTestTree* tree,
                                    const std::vector<const TiledImage*>& images, const TiledImage* start) {
    Model model(node, tree, images);
    return model.run(start);
}

std::vector<uint8_t> deliveredRows(const test::OwnedImage& image) {
    // Size divided by the number of pixels: 262144 bytes at 256 by 256 are 4 per pixel.
    const uint32_t pixelBytes = uint32_t(image.size() >> (image.image().log2Width + image.image().log2Height));
    std::vector<uint8_t> bytes(image.size());
    for (uint32_t y = 0; y < image.height(); ++y)
        for (uint32_t x = 0; x < image.width(); ++x)
            std::memcpy(bytes.data() + (uint64_t(y) * image.width() + x) * pixelBytes,
                        image.bytes() + engine::tiledPixelIndex(x, y, image.image().log2Width) * pixelBytes,
                        pixelBytes);
    return bytes;
}

} // namespace korvalith::testing
