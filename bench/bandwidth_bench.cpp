// Streaming operations of the CPU engine on 4096 x 4096 RGBA8 and RGBA32F
// images, whose working sets lie beyond the caches, against the memory
// bandwidth they need and against libvips, all measured in one run:
// - copy bandwidth of 256 MiB with ordinary and with non-temporal stores,
//   on one worker and on all of them (records of the engine's own pool);
// - blend Add, Multiply and Over (straight-alpha compositing of a
//   translucent foreground), format casts, a resize by one half and a
//   bilinear affine rotation, as image jobs on one worker and on all;
// - libvips's counterparts on one thread and on as many threads as the
//   engine has workers, written into preallocated memory as the engine's
//   jobs are (libvips reads and writes plain interleaved rows; its
//   operation cache is off);
// - the same engine jobs from 256 x 256 up, one worker against all;
// - small jobs with the inline threshold off, one worker against all: the
//   tile count from which waking the workers pays;
// - Rounds/<operation>/4096/workers:1 and workers:all: the engine, the
//   copies (memcpy and non-temporal) and the plain stream over the
//   operation's own images in alternating rounds on the same workers, with
//   the cold round apart and the spread of the warm ones (see BM_Rounds;
//   the ratio rows are x_bound, of_copy, of_memcpy and of_stream, each the
//   median of the round-by-round ratios with their minimum and maximum);
// - VsVips/<operation>/4096/threads:1 and threads:all: the engine and
//   libvips in alternating rounds on one thread or all (see BM_VsVips; the
//   ratio row is vs_vips with its round-by-round minimum and maximum).
// The other figures are the fastest of several runs (the machine may be
// shared).
// Counters: *_ms per run; faults_per_run_1w the minor page faults of a
// one-worker run (with the copy runs beside it, which touch no new page);
// bound_* the time the bytes read plus written
// would take at the copy bandwidth of ordinary stores on as many workers,
// measured in turn with the operation's own runs;
// x_bound_* the engine's time over that bound (1 = at the memory limit);
// of_copy_all the bound over the engine's time on all workers (the share
// of the copy bandwidth reached); vs_vips_* libvips's time over the
// engine's (above 1: the engine is faster).
// A copy moves as many bytes in as out; an operation that reads four bytes
// for each it writes (a cast from floats to bytes) meets a lower ceiling,
// since reads alone stream slower than a copy. stream_all_ms is a plain
// loop that reads the operation's own input images and writes its
// output image with non-temporal stores, the same bytes in the same
// proportions, on all workers, which claim its pieces as the engine's
// workers claim bands; of_stream_all that loop's time over the
// engine's (the share of what memory gives this mix of reads and writes).
#include "bench/alternating_runs.h"
#include "bench/bench_support.h"
#include "bench/run_conditions.h"
#include "engine/cpu/builders/node_builder_helpers.h"
#include "engine/cpu/kernels/blend_kernels.h"
#include "engine/cpu/kernels/param_image.h"
#include "engine/cpu/kernels/resample_kernels.h"
#include "engine/cpu/pixel_convert.h"

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <sched.h>
#include <time.h>

using namespace korvalith::engine;
using namespace korvalith::bench;

namespace {

constexpr uint32_t kLog2Size = 12;
constexpr int kRuns = 6;

enum class OpKind { Add, Multiply, Over, Cast, ResizeHalf, AffineBilinear };

struct Op {
    OpKind kind;
    uint8_t format;        // the source's
    uint8_t castTo;        // Cast only
    uint8_t log2Size = 0;  // of the source a side; 0: kLog2Size
    uint32_t blendFlags = 0; // blends: more flags (the background's alpha kept)
};

uint32_t log2SizeOf(const Op& op) { return op.log2Size != 0 ? op.log2Size : kLog2Size; }

uint32_t bytesPerPixel(uint8_t format) { return 1u << (log2BitsPerPixel(format) - 3); }

// Colour channels anywhere in 0..1, alphas translucent (bytes 1..254,
// floats strictly between 0 and 1), so no tile takes a shortcut.
void fillPixels(uint8_t* bytes, size_t size, uint8_t format, uint32_t seed) {
    std::mt19937 random(seed);
    if (formatCode(format) == ImageFormat_Rgba32F) {
        std::uniform_real_distribution<float> unit(0.0f, 1.0f), alpha(0.05f, 0.95f);
        for (size_t i = 0; i < size / 4; ++i) {
            const float value = i % 4 == 3 ? alpha(random) : unit(random);
            std::memcpy(bytes + 4 * i, &value, 4);
        }
        return;
    }
    for (size_t i = 0; i < size; ++i) bytes[i] = i % 4 == 3 ? uint8_t(1 + random() % 254) : uint8_t(random());
}

// --- libvips ---

class VipsImageOf {
public:
    VipsImageOf(uint32_t log2Size, uint8_t format, uint32_t seed) {
        const bool isFloat = formatCode(format) == ImageFormat_Rgba32F;
        const int size = 1 << log2Size;
        pixels_.resize(size_t(size) * size * bytesPerPixel(format));
        fillPixels(pixels_.data(), pixels_.size(), format, seed);
        VipsImage* raw = vips_image_new_from_memory(pixels_.data(), pixels_.size(), size, size, 4,
                                                    isFloat ? VIPS_FORMAT_FLOAT : VIPS_FORMAT_UCHAR);
        // Alpha is 255 in sRGB and 1.0 in scRGB, as in the engine's formats.
        if (raw == nullptr || vips_copy(raw, &image_, "interpretation",
                                        isFloat ? VIPS_INTERPRETATION_scRGB : VIPS_INTERPRETATION_sRGB, nullptr) != 0)
            std::abort();
        g_object_unref(raw);
    }
    ~VipsImageOf() { g_object_unref(image_); }
    VipsImageOf(const VipsImageOf&) = delete;
    VipsImageOf& operator=(const VipsImageOf&) = delete;
    VipsImage* get() const { return image_; }

private:
    std::vector<uint8_t> pixels_;
    VipsImage* image_ = nullptr;
};

// Builds the libvips pipeline of an operation; false when libvips has no
// counterpart.
bool buildVipsOp(const Op& op, VipsImage* a, VipsImage* b, VipsImage** out) {
    const bool isFloat = formatCode(op.format) == ImageFormat_Rgba32F;
    VipsImage* step = nullptr;
    int failed = 0;
    switch (op.kind) {
    case OpKind::Add:
        failed = vips_add(a, b, &step, nullptr);
        if (failed == 0 && !isFloat) {
            failed = vips_cast_uchar(step, out, nullptr);
            g_object_unref(step);
        } else {
            *out = step;
        }
        break;
    case OpKind::Multiply:
        failed = vips_multiply(a, b, &step, nullptr);
        if (failed == 0 && !isFloat) {
            failed = vips_linear1(step, out, 1.0 / 255.0, 0.0, "uchar", TRUE, nullptr);
            g_object_unref(step);
        } else {
            *out = step;
        }
        break;
    case OpKind::Over:
        failed = vips_composite2(a, b, out, VIPS_BLEND_MODE_OVER, "compositing_space",
                                 isFloat ? VIPS_INTERPRETATION_scRGB : VIPS_INTERPRETATION_sRGB, nullptr);
        break;
    case OpKind::Cast:
        if (formatCode(op.castTo) == ImageFormat_Rgba32F)
            failed = vips_linear1(a, out, 1.0 / 255.0, 0.0, nullptr);
        else if (formatCode(op.castTo) == ImageFormat_Rgba8)
            failed = vips_linear1(a, out, 255.0, 0.5, "uchar", TRUE, nullptr);
        else
            return false; // no half floats in libvips
        break;
    case OpKind::ResizeHalf:
        failed = vips_shrink(a, out, 2.0, 2.0, nullptr);
        break;
    case OpKind::AffineBilinear: {
        const int size = a->Xsize;
        const double c = std::cos(0.5235988), s = std::sin(0.5235988), half = size / 2.0;
        VipsArrayInt* area = vips_array_int_newv(4, 0, 0, size, size);
        failed = vips_affine(a, out, c, -s, s, c, "interpolate", vips_interpolate_bilinear_static(), "oarea", area,
                             "idx", -half, "idy", -half, "odx", half, "ody", half, nullptr);
        vips_area_unref(VIPS_AREA(area));
        break;
    }
    }
    if (failed != 0) std::abort();
    return true;
}

// Seconds of one libvips run on `threads` threads, written into target
// memory allocated once; 0 when libvips has no counterpart.
double vipsSeconds(const Op& op, const VipsImageOf& a, const VipsImageOf& b, int threads) {
    VipsImage* probe = nullptr;
    if (!buildVipsOp(op, a.get(), b.get(), &probe)) return 0.0;
    const size_t bytes = VIPS_IMAGE_SIZEOF_IMAGE(probe);
    const int width = probe->Xsize, height = probe->Ysize, bands = probe->Bands;
    const VipsBandFormat format = probe->BandFmt;
    g_object_unref(probe);
    std::vector<uint8_t> target(bytes);
    vips_concurrency_set(threads);
    return fastestSeconds(
        [&] {
            VipsImage* result = nullptr;
            buildVipsOp(op, a.get(), b.get(), &result);
            VipsImage* into = vips_image_new_from_memory(target.data(), bytes, width, height, bands, format);
            if (into == nullptr || vips_image_write(result, into) != 0) std::abort();
            g_object_unref(into);
            g_object_unref(result);
        },
        kRuns);
}

// --- the engine ---

uint8_t outputFormat(const Op& op) { return op.kind == OpKind::Cast ? op.castTo : op.format; }
uint32_t outputLog2(const Op& op, uint32_t log2Size) {
    return op.kind == OpKind::ResizeHalf ? log2Size - 1 : log2Size;
}
// Bytes read plus written by one run.
double bytesMoved(const Op& op, uint32_t log2Size) {
    const double pixels = double(uint64_t(1) << (2 * log2Size));
    const double source = pixels * bytesPerPixel(op.format);
    const double output = pixels * bytesPerPixel(outputFormat(op)) / (op.kind == OpKind::ResizeHalf ? 4.0 : 1.0);
    const bool twoSources = op.kind == OpKind::Add || op.kind == OpKind::Multiply || op.kind == OpKind::Over;
    return source * (twoSources ? 2.0 : 1.0) + output;
}

// Reads `inputs` and writes `output` in `units` matching pieces: per piece,
// its share of each input is loaded and folded into one vector that fills
// the piece's share of the output with non-temporal stores, 32 bytes a
// store where the processor has AVX2 (as the copies' widest, and the
// engine's streaming kernels), else 16. The workers claim runs of
// kUnitsPerClaim pieces as an engine chain's workers claim its bands
// (RegionClaims). Sizes are multiples of 64 bytes a piece.
struct StreamPass {
    static constexpr size_t kUnitsPerClaim = 512;

    std::vector<const uint8_t*> inputs;
    std::vector<size_t> inputBytes;
    uint8_t* output = nullptr;
    size_t outputBytes = 0;
    size_t units = 0;

    void run(WorkerPool& pool, uint32_t workers) const {
        RegionClaims claims((units + kUnitsPerClaim - 1) / kUnitsPerClaim, workers);
        const bool wide = WorkerCopy::wideAvailable();
        runOnWorkers(pool, workers, [&](uint32_t k, uint32_t) {
            claims.run(k, [&](size_t claim) {
                const size_t first = claim * kUnitsPerClaim, last = std::min(units, first + kUnitsPerClaim);
                if (wide) runUnitsWide(first, last);
                else runUnits(first, last);
            });
            _mm_sfence();
        });
    }

private:
    // Pieces first to last - 1, 16 bytes a vector.
    void runUnits(size_t first, size_t last) const {
        __m128i folded = _mm_setzero_si128();
        for (size_t unit = first; unit < last; ++unit) {
            for (size_t i = 0; i < inputs.size(); ++i) {
                const size_t piece = inputBytes[i] / units;
                const auto* in = reinterpret_cast<const __m128i*>(inputs[i] + unit * piece);
                for (size_t v = 0; v < piece / 16; v += 4)
                    folded = _mm_xor_si128(_mm_xor_si128(folded, _mm_load_si128(in + v)),
                                           _mm_xor_si128(_mm_load_si128(in + v + 1),
                                                         _mm_xor_si128(_mm_load_si128(in + v + 2),
                                                                       _mm_load_si128(in + v + 3))));
            }
            const size_t piece = outputBytes / units;
            auto* out = reinterpret_cast<__m128i*>(output + unit * piece);
            for (size_t v = 0; v < piece / 16; ++v) _mm_stream_si128(out + v, folded);
        }
    }

    // The same, 32 bytes a vector.
    __attribute__((target("avx2"))) void runUnitsWide(size_t first, size_t last) const {
        __m256i folded = _mm256_setzero_si256();
        for (size_t unit = first; unit < last; ++unit) {
            for (size_t i = 0; i < inputs.size(); ++i) {
                const size_t piece = inputBytes[i] / units;
                const auto* in = reinterpret_cast<const __m256i*>(inputs[i] + unit * piece);
                for (size_t v = 0; v < piece / 32; v += 2)
                    folded = _mm256_xor_si256(_mm256_xor_si256(folded, _mm256_load_si256(in + v)),
                                              _mm256_load_si256(in + v + 1));
            }
            const size_t piece = outputBytes / units;
            auto* out = reinterpret_cast<__m256i*>(output + unit * piece);
            for (size_t v = 0; v < piece / 32; ++v) _mm256_stream_si256(out + v, folded);
        }
    }
};

// The images and the job maker of one operation at one size.
class EngineOp {
public:
    EngineOp(BenchEngine& engine, const Op& op, uint32_t log2Size) : engine_(engine), op_(op) {
        const uint32_t size = log2Size;
        source_ = engine.image(size, size, op.format);
        fillPixels(static_cast<uint8_t*>(source_->pixels), imageByteSize(*source_), op.format, 1);
        if (op.kind == OpKind::Add || op.kind == OpKind::Multiply || op.kind == OpKind::Over) {
            foreground_ = engine.image(size, size, op.format);
            fillPixels(static_cast<uint8_t*>(foreground_->pixels), imageByteSize(*foreground_), op.format, 2);
        }
        output_ = engine.image(outputLog2(op, size), outputLog2(op, size), outputFormat(op));
        if (op.kind == OpKind::AffineBilinear) {
            params_ = createParamImage(engine.handle());
            // Output pixel (X, Y) samples the source rotated by 30 degrees
            // about the centre.
            const float c = std::cos(0.5235988f), s = std::sin(0.5235988f), half = float(1u << size) / 2.0f;
            writeParamImage(*params_,
                            AffineMatrix{c, -s, half - c * half + s * half, s, c, half - s * half - c * half});
        }
    }
    ~EngineOp() {
        for (TiledImage* image : {source_, foreground_, output_, params_})
            if (image != nullptr) engine_.release(image);
    }
    EngineOp(const EngineOp&) = delete;
    EngineOp& operator=(const EngineOp&) = delete;

    ImageJob* make() {
        const uint32_t variant = formatVariant(op_.format);
        switch (op_.kind) {
        case OpKind::Add:
        case OpKind::Multiply:
        case OpKind::Over: {
            const uint32_t mode = op_.kind == OpKind::Add        ? BlendMode_Add
                                  : op_.kind == OpKind::Multiply ? BlendMode_Multiply
                                                                 : BlendMode_Copy;
            ImageJob* job = createImageJob(engine_.handle(), blendKernelId(mode, variant), output_, source_,
                                           foreground_, nullptr);
            job->params[BlendParam_Opacity16] = 0xFFFFFFFF;
            job->params[BlendParam_Flags] =
                (op_.kind == OpKind::Over ? uint32_t(BlendFlag_Composite) : 0u) | op_.blendFlags;
            job->setParamFloat(BlendParam_OpacityFloat, 1.0f);
            job->params[BlendParam_CropX1] = 1u << output_->log2Width;
            job->params[BlendParam_CropY1] = 1u << output_->log2Height;
            return job;
        }
        case OpKind::Cast:
            return createImageJob(engine_.handle(), kConvertFormatKernel, output_, source_, nullptr, nullptr);
        case OpKind::ResizeHalf:
            return createImageJob(engine_.handle(), kDownsample2xKernels + variant, output_, source_, nullptr,
                                  nullptr);
        case OpKind::AffineBilinear: {
            ImageJob* job = createImageJob(engine_.handle(), kResampleAffineKernels + variant, output_, source_,
                                           nullptr, params_);
            job->edgeMode = TilingBit_ClampX | TilingBit_ClampY | TilingBit_Bilinear;
            return job;
        }
        }
        return nullptr;
    }

    // Fastest run on `workers` workers.
    double seconds(uint32_t workers, int runs = kRuns) {
        engine_.useWorkers(workers);
        poolRun(); // the output's pixels and the job records are in place before timing
        return fastestSeconds([&] { poolRun(); }, runs);
    }

    // Fastest run on `workers` workers and the fastest run of `reference`,
    // their runs taken in turn so that both see the same load.
    std::pair<double, double> secondsBeside(uint32_t workers, const std::function<void()>& reference) {
        engine_.useWorkers(workers);
        poolRun();
        double op = 1e30, referenceSeconds = 1e30;
        for (int run = 0; run < kRuns; ++run) {
            referenceSeconds = std::min(referenceSeconds, secondsOf(reference));
            op = std::min(op, secondsOf([&] { poolRun(); }));
        }
        return {op, referenceSeconds};
    }

    std::pair<double, double> secondsBesideCopy(uint32_t workers, WorkerCopy& copy) {
        return secondsBeside(workers, [&] { copy.run(engine_.context().workers, workers, false); });
    }

    // Beside a plain stream over the operation's own images.
    std::pair<double, double> secondsBesideStream(uint32_t workers) {
        const StreamPass pass = streamPass();
        return secondsBeside(workers, [&] { pass.run(engine_.context().workers, workers); });
    }

    // The plain stream that reads the operation's inputs and writes its
    // output.
    StreamPass streamPass() const {
        StreamPass pass;
        for (const TiledImage* input : {source_, foreground_})
            if (input != nullptr) {
                pass.inputs.push_back(static_cast<const uint8_t*>(input->pixels));
                pass.inputBytes.push_back(imageByteSize(*input));
            }
        pass.output = static_cast<uint8_t*>(output_->pixels);
        pass.outputBytes = imageByteSize(*output_);
        pass.units = pass.outputBytes / 1024;
        return pass;
    }

    // One run on the current worker count.
    void poolRun() {
        ImageJob* job = make();
        if (job == nullptr) std::abort();
        queueImageJob(engine_.handle(), *job);
        finishImageJobs(engine_.handle());
    }

private:

    BenchEngine& engine_;
    Op op_;
    TiledImage* source_ = nullptr;
    TiledImage* foreground_ = nullptr;
    TiledImage* output_ = nullptr;
    TiledImage* params_ = nullptr;
};

BenchEngine& sharedEngine() {
    static BenchEngine engine;
    return engine;
}

WorkerCopy& sharedCopy() {
    static WorkerCopy copy;
    return copy;
}

void BM_Copy(benchmark::State& state) {
    BenchEngine& engine = sharedEngine();
    WorkerPool& pool = engine.context().workers;
    const uint32_t all = engine.workerCount();
    for (auto _ : state) {
        state.counters["copy_gbps_1w"] = sharedCopy().bytesPerSecond(pool, 1, false) / 1e9;
        state.counters["copy_gbps_all"] = sharedCopy().bytesPerSecond(pool, all, false) / 1e9;
        state.counters["nt_copy_gbps_1w"] = sharedCopy().bytesPerSecond(pool, 1, true) / 1e9;
        state.counters["nt_copy_gbps_all"] = sharedCopy().bytesPerSecond(pool, all, true) / 1e9;
    }
    state.counters["workers"] = all;
}

void BM_Operation(benchmark::State& state, Op op) {
    BenchEngine& engine = sharedEngine();
    const uint32_t all = engine.workerCount();
    std::pair<double, double> one{}, every{}, stream{};
    double vipsOne = 0, vipsAll = 0, faultsOne = 0;
    for (auto _ : state) {
        EngineOp engineOp(engine, op, kLog2Size);
        const long faults = minorPageFaults();
        one = engineOp.secondsBesideCopy(1, sharedCopy());
        faultsOne = double(minorPageFaults() - faults) / (kRuns + 1);
        every = engineOp.secondsBesideCopy(all, sharedCopy());
        stream = engineOp.secondsBesideStream(all);
        const VipsImageOf a(kLog2Size, op.format, 1), b(kLog2Size, op.format, 2);
        vipsOne = vipsSeconds(op, a, b, 1);
        vipsAll = vipsSeconds(op, a, b, int(all));
    }
    const double share = bytesMoved(op, kLog2Size) / WorkerCopy::bytesMoved();
    const double boundOne = one.second * share, boundAll = every.second * share;
    state.counters["engine_1w_ms"] = one.first * 1e3;
    state.counters["engine_all_ms"] = every.first * 1e3;
    state.counters["bound_1w_ms"] = boundOne * 1e3;
    state.counters["bound_all_ms"] = boundAll * 1e3;
    state.counters["x_bound_1w"] = one.first / boundOne;
    state.counters["faults_per_run_1w"] = faultsOne;
    state.counters["x_bound_all"] = every.first / boundAll;
    state.counters["of_copy_all"] = boundAll / every.first;
    state.counters["stream_all_ms"] = stream.second * 1e3;
    state.counters["of_stream_all"] = stream.second / stream.first;
    if (vipsOne > 0) {
        state.counters["vips_1t_ms"] = vipsOne * 1e3;
        state.counters["vips_all_ms"] = vipsAll * 1e3;
        state.counters["vs_vips_1t"] = vipsOne / one.first;
        state.counters["vs_vips_all"] = vipsAll / every.first;
    }
}

// The engine's run, the copies of 256 MiB and the plain stream over the
// operation's own images, all on the same workers, in alternating rounds
// (alternating_runs.h: engine_*, memcpy_*, nt_copy_*, stream_* with the
// cold round apart and the warm rounds' median, minimum and maximum). Each
// copy splits its bytes over as many workers of the same pool as the
// engine's run, and its buffers, like the engine's images, are warm and on
// the engine's own large-block pages. The copy of a round (copy_*) is the
// fastest of memcpy and the copies with non-temporal stores of 16 bytes
// (nt_copy) and, where the processor has AVX2, of 32 bytes (nt32_copy,
// the widest the engine's own streaming kernels use), in fixed slices, and
// the widest of them with pieces claimed as an engine chain's workers claim
// its bands, each worker those of its own region of neighbouring pieces
// first (claimed_copy), so that a worker slowed by the system does not hold
// the copy up where it would not hold the engine's run up (64-byte
// non-temporal stores copy no faster than 32-byte ones here): glibc's memcpy
// streams only from a threshold it derives from the last-level cache's
// size (a virtual machine may report one of hundreds of MiB), so the
// slices of eight workers may be copied through the caches, reading every
// destination line before writing it. Ratio rows, each the median of the
// ratios taken round by round (an engine round against the copies and
// stream right after it, so all meet the same load) with the lowest and
// highest of them: x_bound (the engine's time over the bytes it reads plus
// writes at the copy's bandwidth; 1 = at the memory limit), of_copy (its
// inverse, the share of copy bandwidth reached), of_memcpy (the same
// against memcpy alone) and of_stream (the stream's time over the
// engine's). With one worker the engine and the copy run on the
// calling thread: pin the process (taskset) for a one-core figure.
// engine_cpu_ms is the median CPU time of the process over an engine round
// (all workers' time together), which on a loaded machine leaves out the
// time a one-worker run spends descheduled. load_avg (the last minute's at
// the start) and cpus_allowed (1 when pinned) name the run's conditions.
constexpr int kWarmRounds = 15;

// Median, lowest and highest of values.
struct Spread {
    double median, low, high;
};
Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    const double median = values.size() % 2 != 0 ? values[half] : 0.5 * (values[half - 1] + values[half]);
    return {median, values.front(), values.back()};
}

// CPU time of every thread of the process: with one worker, the engine's
// run alone, whatever the time it spends descheduled on a loaded machine.
double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

// The median of the round-by-round ratios, with their lowest and highest.
void reportRatio(benchmark::State& state, const std::string& name, const std::vector<double>& perRound) {
    const Spread spread = spreadOf(perRound);
    state.counters[name] = spread.median;
    state.counters[name + "_min"] = spread.low;
    state.counters[name + "_max"] = spread.high;
}

void BM_Rounds(benchmark::State& state, Op op, bool allWorkers) {
    const double load = lastMinuteLoad();
    BenchEngine& engine = sharedEngine();
    const uint32_t workers = allWorkers ? engine.workerCount() : 1;
    WorkerPool& pool = engine.context().workers;
    const double share = bytesMoved(op, log2SizeOf(op)) / WorkerCopy::bytesMoved();
    for (auto _ : state) {
        EngineOp engineOp(engine, op, log2SizeOf(op));
        engine.useWorkers(workers);
        const StreamPass pass = engineOp.streamPass();
        sharedCopy(); // its buffers are filled before the first round
        AlternatingRuns rounds;
        std::vector<double> engineCpu; // process CPU seconds of each engine round
        const size_t ours = rounds.add("engine", [&] {
            const double before = processCpuSeconds();
            engineOp.poolRun();
            engineCpu.push_back(processCpuSeconds() - before);
        });
        const size_t memcpyCopy = rounds.add("memcpy", [&] { sharedCopy().run(pool, workers, false); });
        const size_t stream = rounds.add("stream", [&] { pass.run(pool, workers); });
        const size_t streamedCopy = rounds.add("nt_copy", [&] { sharedCopy().run(pool, workers, true); });
        const size_t wideCopy = WorkerCopy::wideAvailable()
                                    ? rounds.add("nt32_copy", [&] { sharedCopy().runWide(pool, workers); })
                                    : streamedCopy;
        const size_t claimedCopy = rounds.add("claimed_copy", [&] { sharedCopy().runClaimed(pool, workers); });
        rounds.run(kWarmRounds);
        rounds.report(state, {});
        const std::vector<double> engineSeconds = rounds.warmSeconds(ours);
        const std::vector<double> memcpySeconds = rounds.warmSeconds(memcpyCopy);
        const std::vector<double> streamedSeconds = rounds.warmSeconds(streamedCopy);
        const std::vector<double> streamSeconds = rounds.warmSeconds(stream);
        const std::vector<double> wideSeconds = rounds.warmSeconds(wideCopy);
        const std::vector<double> claimedSeconds = rounds.warmSeconds(claimedCopy);
        std::vector<double> copySeconds, xBound, ofCopy, ofMemcpy, ofStream;
        for (size_t k = 0; k < engineSeconds.size(); ++k) {
            copySeconds.push_back(std::min({memcpySeconds[k], streamedSeconds[k], wideSeconds[k], claimedSeconds[k]}));
            xBound.push_back(engineSeconds[k] / (copySeconds[k] * share));
            ofCopy.push_back(copySeconds[k] * share / engineSeconds[k]);
            ofMemcpy.push_back(memcpySeconds[k] * share / engineSeconds[k]);
            ofStream.push_back(streamSeconds[k] / engineSeconds[k]);
        }
        const Spread copySpread = spreadOf(copySeconds);
        state.counters["copy_ms"] = copySpread.median * 1e3;
        state.counters["copy_min_ms"] = copySpread.low * 1e3;
        state.counters["copy_max_ms"] = copySpread.high * 1e3;
        state.counters["bound_ms"] = copySpread.median * share * 1e3;
        state.counters["engine_cpu_ms"] = spreadOf({engineCpu.begin() + 1, engineCpu.end()}).median * 1e3;
        reportRatio(state, "x_bound", xBound);
        reportRatio(state, "of_copy", ofCopy);
        reportRatio(state, "of_memcpy", ofMemcpy);
        reportRatio(state, "of_stream", ofStream);
    }
    state.counters["workers"] = workers;
    state.counters["size"] = double(1u << log2SizeOf(op));
    state.counters["load_avg"] = load;
    state.counters["cpus_allowed"] = allowedCpus();
}

// The engine against libvips's counterpart in alternating rounds
// (alternating_runs.h: engine_* and vips_* with the cold round apart),
// one engine worker against libvips on one thread (vips_concurrency_set)
// or all workers against as many libvips threads; libvips writes into
// target memory allocated once. vs_vips is libvips's median over the
// engine's (above 1: the engine is faster), with its round-by-round lowest
// and highest. Counters load_avg (the last minute's at the start) and
// cpus_allowed (1 when pinned) name the run's conditions.
void BM_VsVips(benchmark::State& state, Op op, bool allWorkers) {
    const double load = lastMinuteLoad();
    BenchEngine& engine = sharedEngine();
    const uint32_t workers = allWorkers ? engine.workerCount() : 1;
    const VipsImageOf a(kLog2Size, op.format, 1), b(kLog2Size, op.format, 2);
    VipsImage* probe = nullptr;
    if (!buildVipsOp(op, a.get(), b.get(), &probe)) std::abort();
    const size_t bytes = VIPS_IMAGE_SIZEOF_IMAGE(probe);
    const int width = probe->Xsize, height = probe->Ysize, bands = probe->Bands;
    const VipsBandFormat format = probe->BandFmt;
    g_object_unref(probe);
    std::vector<uint8_t> target(bytes, 0);
    for (auto _ : state) {
        EngineOp engineOp(engine, op, kLog2Size);
        engine.useWorkers(workers);
        vips_concurrency_set(int(workers));
        AlternatingRuns rounds;
        const size_t ours = rounds.add("engine", [&] { engineOp.poolRun(); });
        const size_t vips = rounds.add("vips", [&] {
            VipsImage* result = nullptr;
            buildVipsOp(op, a.get(), b.get(), &result);
            VipsImage* into = vips_image_new_from_memory(target.data(), bytes, width, height, bands, format);
            if (into == nullptr || vips_image_write(result, into) != 0) std::abort();
            benchmark::DoNotOptimize(target.data());
            g_object_unref(into);
            g_object_unref(result);
        });
        rounds.run(kWarmRounds);
        rounds.report(state, {{vips, ours}});
    }
    state.counters["workers"] = workers;
    state.counters["vips_threads"] = workers;
    state.counters["size"] = double(1u << kLog2Size);
    state.counters["load_avg"] = load;
    state.counters["cpus_allowed"] = allowedCpus();
}

// One worker against all from 256 x 256 up: all_over_1w below 1 means the
// workers pay for themselves.
void BM_Sizes(benchmark::State& state, Op op) {
    BenchEngine& engine = sharedEngine();
    const auto log2Size = uint32_t(state.range(0));
    const int runs = log2Size <= 9 ? 200 : log2Size <= 10 ? 50 : kRuns;
    double oneWorker = 0, allWorkers = 0;
    for (auto _ : state) {
        EngineOp engineOp(engine, op, log2Size);
        oneWorker = engineOp.seconds(1, runs);
        allWorkers = engineOp.seconds(engine.workerCount(), runs);
    }
    state.counters["engine_1w_us"] = oneWorker * 1e6;
    state.counters["engine_all_us"] = allWorkers * 1e6;
    state.counters["all_over_1w"] = allWorkers / oneWorker;
}

// Where waking the workers starts to pay: one worker against all with the
// inline threshold off, from 32 x 32 (4 tiles) to 512 x 512 (1024 tiles).
// all_over_1w above 1 at a tile count means chains that small run faster on
// the dispatching thread alone.
void BM_InlineThreshold(benchmark::State& state, Op op) {
    BenchEngine& engine = sharedEngine();
    const auto log2Size = uint32_t(state.range(0));
    const uint64_t threshold = engine.cpu().inlineChainTileJobs;
    engine.cpu().inlineChainTileJobs = 0;
    double oneWorker = 0, allWorkers = 0;
    for (auto _ : state) {
        EngineOp engineOp(engine, op, log2Size);
        // Alternate so that both see the same load.
        oneWorker = allWorkers = 1e30;
        for (int round = 0; round < 5; ++round) {
            oneWorker = std::min(oneWorker, engineOp.seconds(1, 100));
            allWorkers = std::min(allWorkers, engineOp.seconds(engine.workerCount(), 100));
        }
    }
    engine.cpu().inlineChainTileJobs = threshold;
    state.counters["tiles"] = double(uint64_t(1) << (2 * (log2Size - 4)));
    state.counters["engine_1w_us"] = oneWorker * 1e6;
    state.counters["engine_all_us"] = allWorkers * 1e6;
    state.counters["all_over_1w"] = allWorkers / oneWorker;
}

int registerBenches() {
    benchmark::RegisterBenchmark("Copy/256MiB", BM_Copy)->Iterations(1)->Unit(benchmark::kMillisecond);
    struct Named {
        const char* name;
        Op op;
    };
    const Named operations[] = {
        {"BlendAdd/Rgba8", {OpKind::Add, ImageFormat_Rgba8, 0}},
        {"BlendAdd/Rgba32F", {OpKind::Add, ImageFormat_Rgba32F, 0}},
        {"BlendMultiply/Rgba8", {OpKind::Multiply, ImageFormat_Rgba8, 0}},
        {"BlendMultiply/Rgba32F", {OpKind::Multiply, ImageFormat_Rgba32F, 0}},
        {"BlendOver/Rgba8", {OpKind::Over, ImageFormat_Rgba8, 0}},
        {"BlendOver/Rgba32F", {OpKind::Over, ImageFormat_Rgba32F, 0}},
        {"Cast/Rgba8ToRgba32F", {OpKind::Cast, ImageFormat_Rgba8, ImageFormat_Rgba32F}},
        {"Cast/Rgba32FToRgba8", {OpKind::Cast, ImageFormat_Rgba32F, ImageFormat_Rgba8}},
        {"Cast/Rgba8ToRgba16F", {OpKind::Cast, ImageFormat_Rgba8, ImageFormat_Rgba16F}},
        {"Cast/Rgba32FToRgba16F", {OpKind::Cast, ImageFormat_Rgba32F, ImageFormat_Rgba16F}},
        {"ResizeHalf/Rgba8", {OpKind::ResizeHalf, ImageFormat_Rgba8, 0}},
        {"ResizeHalf/Rgba32F", {OpKind::ResizeHalf, ImageFormat_Rgba32F, 0}},
        {"AffineBilinear/Rgba8", {OpKind::AffineBilinear, ImageFormat_Rgba8, 0}},
        {"AffineBilinear/Rgba32F", {OpKind::AffineBilinear, ImageFormat_Rgba32F, 0}},
    };
    for (const Named& named : operations)
        benchmark::RegisterBenchmark((std::string(named.name) + "/4096").c_str(), BM_Operation, named.op)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    for (const Named& named : operations)
        for (const bool all : {false, true})
            benchmark::RegisterBenchmark(
                (std::string("Rounds/") + named.name + "/4096/workers:" + (all ? "all" : "1")).c_str(), BM_Rounds,
                named.op, all)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    // L16 outputs stream from 8192 x 8192 (128 MiB) on; the resize halves
    // a 16384 x 16384 source. Rounds rows only (libvips has no 16-bit
    // counterpart here).
    // And blends that keep the background's alpha, a fix-up made on each
    // stored vector.
    const Named moreRounds[] = {
        {"ResizeHalf/L16/16384", {OpKind::ResizeHalf, ImageFormat_L16, 0, 14}},
        {"AffineBilinear/L16/8192", {OpKind::AffineBilinear, ImageFormat_L16, 0, 13}},
        {"BlendAddKeepingAlpha/Rgba8/4096", {OpKind::Add, ImageFormat_Rgba8, 0, 0, BlendFlag_BackgroundAlpha}},
        {"BlendOverKeepingAlpha/Rgba32F/4096", {OpKind::Over, ImageFormat_Rgba32F, 0, 0, BlendFlag_BackgroundAlpha}},
    };
    for (const Named& named : moreRounds)
        for (const bool all : {false, true})
            benchmark::RegisterBenchmark(
                (std::string("Rounds/") + named.name + "/workers:" + (all ? "all" : "1")).c_str(), BM_Rounds,
                named.op, all)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    const Named againstVips[] = {
        {"BlendAdd/Rgba8", {OpKind::Add, ImageFormat_Rgba8, 0}},
        {"BlendAdd/Rgba32F", {OpKind::Add, ImageFormat_Rgba32F, 0}},
        {"BlendMultiply/Rgba8", {OpKind::Multiply, ImageFormat_Rgba8, 0}},
        {"BlendMultiply/Rgba32F", {OpKind::Multiply, ImageFormat_Rgba32F, 0}},
    };
    for (const Named& named : againstVips)
        for (const bool all : {false, true})
            benchmark::RegisterBenchmark(
                (std::string("VsVips/") + named.name + "/4096/threads:" + (all ? "all" : "1")).c_str(), BM_VsVips,
                named.op, all)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
    const Named swept[] = {
        {"Sizes/BlendAdd/Rgba8", {OpKind::Add, ImageFormat_Rgba8, 0}},
        {"Sizes/BlendAdd/Rgba32F", {OpKind::Add, ImageFormat_Rgba32F, 0}},
        {"Sizes/Cast/Rgba8ToRgba32F", {OpKind::Cast, ImageFormat_Rgba8, ImageFormat_Rgba32F}},
        {"Sizes/AffineBilinear/Rgba8", {OpKind::AffineBilinear, ImageFormat_Rgba8, 0}},
        {"Sizes/ResizeHalf/Rgba32F", {OpKind::ResizeHalf, ImageFormat_Rgba32F, 0}},
    };
    for (const Named& named : swept)
        benchmark::RegisterBenchmark(named.name, BM_Sizes, named.op)
            ->DenseRange(8, 12)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    const Named thresholdOps[] = {
        {"InlineThreshold/BlendAdd/Rgba8", {OpKind::Add, ImageFormat_Rgba8, 0}},
        {"InlineThreshold/BlendAdd/Rgba32F", {OpKind::Add, ImageFormat_Rgba32F, 0}},
        {"InlineThreshold/Cast/Rgba8ToRgba32F", {OpKind::Cast, ImageFormat_Rgba8, ImageFormat_Rgba32F}},
        {"InlineThreshold/AffineBilinear/Rgba8", {OpKind::AffineBilinear, ImageFormat_Rgba8, 0}},
        {"InlineThreshold/AffineBilinear/Rgba32F", {OpKind::AffineBilinear, ImageFormat_Rgba32F, 0}},
    };
    for (const Named& named : thresholdOps)
        benchmark::RegisterBenchmark(named.name, BM_InlineThreshold, named.op)
            ->DenseRange(5, 9)
            ->Iterations(1)
            ->Unit(benchmark::kMicrosecond);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0]) != 0) return 1;
    vips_cache_set_max(0); // every run computes
    registerBenches();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vips_shutdown();
    return 0;
}
