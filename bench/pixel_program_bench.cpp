// A per-pixel program of 32 operations (a ring pattern over a checker,
// fading with the distance from the centre) over a 2048 x 2048 image: the
// x86-64 function the linker generates from its function graph beside the
// same function written in C++ and compiled by g++ -O2
// (pixel_program_reference.cpp), both called once per pixel through a
// function pointer by the same loop on one thread, measured in the same
// run; the two must agree on every pixel, to the bit, before they are
// timed. The CPU engine then renders the program node with all its
// workers. Counters: ns per pixel of each, and generated / g++. Last, the
// same program at 1024 x 1024 linked for the OpenGL engine: its shader
// record's "#version 330" text drawn on llvmpipe in the tests' harness with
// as many rasteriser threads as the CPU engine has workers, against the CPU
// engine rendering the package linked for it.
#include "bench/bench_support.h"
#include "bench/pixel_program_reference.h"
#include "bench/run_conditions.h"
#include "engine/core/binary_view.h"
#include "korvalith/engine_binary.h"
#include "korvalith/linker_api.h"
#include "linker/dyncl/function_graph.h"
#include "tests/support/aligned_bytes.h"
#include "tests/support/assembly_writer.h"
#include "tests/support/function_graph_writer.h"
#include "tests/support/gpu_harness/gl_harness.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace korvalith;
using korvalith::bench::lastMinuteLoad;
using namespace korvalith::linker::dyncl;
using korvalith::testing::FunctionGraphWriter;

namespace {

constexpr uint32_t kLog2Size = 11;
constexpr uint32_t kSize = 1u << kLog2Size;
constexpr uint32_t kGreyProgram = 40, kFloatDepth = 3;

// The function of pixel_program_reference.cpp as a function graph.
FunctionGraphWriter ringsOverChecker() {
    FunctionGraphWriter g;
    auto c = [&](float value) { return g.constant(value); };
    auto op = [&](uint32_t type, uint32_t a, uint32_t b) { return g.node(type, FunctionValueType_Float1, {a, b}); };
    auto unary = [&](uint32_t type, uint32_t a) { return g.node(type, FunctionValueType_Float1, {a}); };
    const uint32_t position = g.parameter(8, FunctionValueType_Float2);
    const uint32_t x = g.swizzle(position, 0, FunctionValueType_Float1);
    const uint32_t y = g.swizzle(position, 1, FunctionValueType_Float1);
    const uint32_t u = op(FunctionNodeType_Subtract, op(FunctionNodeType_Multiply, x, c(4.0f)), c(2.0f));
    const uint32_t v = op(FunctionNodeType_Subtract, op(FunctionNodeType_Multiply, y, c(4.0f)), c(2.0f));
    const uint32_t r2 = op(FunctionNodeType_Add, op(FunctionNodeType_Multiply, u, u), op(FunctionNodeType_Multiply, v, v));
    const uint32_t r3 = op(FunctionNodeType_Multiply, unary(FunctionNodeType_Sqrt, r2), c(3.0f));
    const uint32_t ring = op(FunctionNodeType_Subtract, r3, unary(FunctionNodeType_Floor, r3));
    const uint32_t band = unary(FunctionNodeType_Abs, op(FunctionNodeType_Subtract, ring, c(0.5f)));
    const uint32_t ramp = op(FunctionNodeType_Subtract, op(FunctionNodeType_Multiply, band, c(6.0f)), c(1.5f));
    const uint32_t t = op(FunctionNodeType_Min, op(FunctionNodeType_Max, ramp, c(0.0f)), c(1.0f));
    const uint32_t cells = op(FunctionNodeType_Add, unary(FunctionNodeType_Floor, op(FunctionNodeType_Multiply, u, c(2.0f))),
                              unary(FunctionNodeType_Floor, op(FunctionNodeType_Multiply, v, c(2.0f))));
    const uint32_t half = unary(FunctionNodeType_Floor, op(FunctionNodeType_Multiply, cells, c(0.5f)));
    const uint32_t parity = op(FunctionNodeType_Subtract, cells, op(FunctionNodeType_Multiply, half, c(2.0f)));
    const uint32_t shade = op(FunctionNodeType_Add, op(FunctionNodeType_Multiply, t, c(0.75f)),
                              op(FunctionNodeType_Multiply, parity, c(0.25f)));
    const uint32_t fade = op(FunctionNodeType_Subtract, c(1.0f), op(FunctionNodeType_Multiply, r2, c(0.1f)));
    op(FunctionNodeType_Multiply, shade, fade);
    return g;
}

// A linked engine binary holding the program node, its generated function
// made executable.
struct LinkedProgram {
    testing::AlignedBytes binary;
    engine::ExecutableCodePages code;
    engine::NativeFunction function = nullptr;
    std::vector<uint8_t> constantPool;
};

testing::Bytes programAssembly(uint32_t log2Size = kLog2Size) {
    testing::Bytes blobs;
    const uint32_t reference = testing::appendFunctionGraph(blobs, ringsOverChecker());
    testing::GraphSpec graph;
    graph.states = {testing::StateSpec{0, 0xFFFFFFFF,
                                       {{kGreyProgram | log2Size << 8 | log2Size << 12 | kFloatDepth << 20,
                                         testing::words({0, reference})}}}};
    graph.outputs = {{1, testing::imageOutput(KorvalithPixelFormat_L32F, 1), 0}};
    return testing::writeAssembly(testing::AssemblySpec{9, 0, {graph}, blobs});
}

// The program's package linked for `engine`; empty when the link failed.
testing::AlignedBytes linkFor(uint32_t engine, uint32_t log2Size) {
    testing::AlignedBytes linked;
    KorvalithLinkerContext_* context = nullptr;
    korvalithLinkerContextInit(&context, KorvalithLinkerApiVersion_Current, engine);
    KorvalithLinkerHandle_* handle = nullptr;
    korvalithLinkerHandleInit(&handle, context);
    const testing::Bytes assembly = programAssembly(log2Size);
    const void* binary = nullptr;
    uint64_t size = 0;
    if (korvalithLinkerHandlePushAssemblyMemory(handle, assembly.data(), assembly.size()) == 0 &&
        korvalithLinkerHandleLink(handle, &binary, &size) == 0) {
        linked = testing::AlignedBytes(std::span<const uint8_t>(static_cast<const uint8_t*>(binary), size));
    }
    korvalithLinkerHandleRelease(handle);
    korvalithLinkerContextRelease(context);
    return linked;
}

LinkedProgram linkProgram() {
    LinkedProgram linked;
    linked.binary = linkFor(KorvalithEngineID_sse2, kLog2Size);
    engine::EngineBinaryView view;
    if (linked.binary.size() == 0 ||
        engine::openEngineBinaryView(linked.binary.data(), linked.binary.size(), view) != KorvalithErrorCode_None) {
        std::fprintf(stderr, "the program did not link\n");
        std::abort();
    }
    auto pages = engine::ExecutableCodePages::map(view.nativeCode());
    if (!pages) std::abort();
    linked.code = std::move(*pages);
    // The node record: the program's offset follows the header word.
    uint32_t offset;
    std::memcpy(&offset, view.base + view.nodeRecordOffset(0) + 4, 4);
    linked.function = reinterpret_cast<engine::NativeFunction>(const_cast<uint8_t*>(linked.code.data() + offset));
    const auto pool = view.constantPool();
    linked.constantPool.assign(pool.begin(), pool.end());
    return linked;
}

// Every pixel's centre through the function, row by row, the results kept.
void runPixels(engine::NativeFunction function, engine::NativeCallState& state, float* results) {
    const engine::EngineConstantPool* pool = &engine::engineConstantPool();
    float* position = reinterpret_cast<float*>(state.valueBlock) + native::DynamicValueWord_PixelX;
    const float step = 1.0f / float(kSize);
    for (uint32_t row = 0; row < kSize; ++row) {
        position[1] = (float(row) + 0.5f) * step;
        for (uint32_t column = 0; column < kSize; ++column) {
            position[0] = (float(column) + 0.5f) * step;
            function(pool, &state, nullptr, nullptr);
            results[uint64_t(row) * kSize + column] = state.results[0];
        }
    }
}

void BM_PixelProgramAgainstGpp(benchmark::State& state) {
    const LinkedProgram linked = linkProgram();
    alignas(16) uint8_t constants[4096] = {};
    std::memcpy(constants, linked.constantPool.data(), std::min<size_t>(linked.constantPool.size(), sizeof(constants)));
    alignas(16) uint32_t valueBlock[128] = {};
    engine::NativeCallState call{};
    call.constantPool = constants;
    call.valueBlock = valueBlock;
    std::vector<float> generated(uint64_t(kSize) * kSize), reference(generated.size());
    const engine::NativeFunction gpp = &bench::ringsOverCheckerReference;
    runPixels(linked.function, call, generated.data());
    runPixels(gpp, call, reference.data());
    if (std::memcmp(generated.data(), reference.data(), 4 * generated.size()) != 0) {
        state.SkipWithError("the generated function and the g++ function disagree");
        return;
    }
    double generatedSeconds = 0, gppSeconds = 0;
    for (auto _ : state) {
        generatedSeconds = bench::fastestSeconds([&] { runPixels(linked.function, call, generated.data()); }, 5);
        gppSeconds = bench::fastestSeconds([&] { runPixels(gpp, call, reference.data()); }, 5);
    }
    const double pixels = double(kSize) * kSize;
    state.counters["generated_ns_per_pixel"] = generatedSeconds * 1e9 / pixels;
    state.counters["gpp_O2_ns_per_pixel"] = gppSeconds * 1e9 / pixels;
    state.counters["generated_over_gpp"] = generatedSeconds / gppSeconds;
}
BENCHMARK(BM_PixelProgramAgainstGpp)->Iterations(1)->Unit(benchmark::kMillisecond);

// One render of output 0: pushed, rendered synchronously and its texture
// released.
void renderOutputZero(KorvalithContext_* context, KorvalithHandle_* handle) {
    const uint32_t output = 0;
    KorvalithTexture_ texture{};
    if (korvalithHandlePushOutputs(handle, 0, &output, 1, 1) != 0 || korvalithHandleStart(handle, 0) != 0 ||
        korvalithHandleGetOutputs(handle, 0, 0, 1, &texture) != 0)
        std::abort();
    korvalithContextTextureRelease(context, &texture);
}

// The program node rendered by the CPU engine, every worker in use.
void BM_PixelProgramNodeAllWorkers(benchmark::State& state) {
    const LinkedProgram linked = linkProgram();
    KorvalithContext_* context = nullptr;
    KorvalithHandle_* handle = nullptr;
    if (korvalithContextInitImpl(&context, nullptr, KorvalithApiVersion_Current, 0) != 0 ||
        korvalithHandleInit(&handle, context, linked.binary.data(), linked.binary.size(), nullptr) != 0) {
        state.SkipWithError("no CPU engine context or handle for the program");
        return;
    }
    auto render = [&] { renderOutputZero(context, handle); };
    double seconds = 0;
    for (auto _ : state) seconds = bench::fastestSeconds(render, 5);
    state.counters["ns_per_pixel"] = seconds * 1e9 / (double(kSize) * kSize);
    state.counters["workers"] = double(context->workerCount);
    korvalithHandleRelease(handle);
    korvalithContextRelease(context);
}
BENCHMARK(BM_PixelProgramNodeAllWorkers)->Iterations(1)->Unit(benchmark::kMillisecond);

// Steady-clock seconds of the node profile callback's last begin (phase 0)
// and end (phase 1): the program node's own evaluation, its jobs finished,
// inside a render.
struct NodeSpan {
    static inline double begin = 0, end = 0;
    static double now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    static void record(KorvalithHandle_*, uint64_t, uint32_t phase, uint32_t) { (phase == 0 ? begin : end) = now(); }
};

// The program node at 1024 x 1024 and 2048 x 2048 rendered through the
// exported interface with every worker (the host sets no allocator, so the
// output buffer is the engine's own block, released after each render):
// the whole render (the node, the conversion into the host's row order and
// delivery) against the node's evaluation alone, timed by the node profile
// callback inside the same render. The first render of a fresh handle
// (cold: nothing cached, every buffer new) is reported apart from the
// fastest of the warm ones. Counters: render_ms, node_ms, render_over_node
// (the fastest render and its node time), render_over_node_median with
// _min and _max (each warm render over its own node time, median and
// range of 15), render_median_ms, node_median_ms, minor page faults per
// render (cold and warm), workers, load (the one-minute load average at
// the end of the run).
void BM_PixelProgramDelivery(benchmark::State& state) {
    const auto log2Size = uint32_t(state.range(0));
    const testing::AlignedBytes binary = linkFor(KorvalithEngineID_sse2, log2Size);
    KorvalithContext_* context = nullptr;
    KorvalithHandle_* handle = nullptr;
    if (binary.size() == 0 || korvalithContextInitImpl(&context, nullptr, KorvalithApiVersion_Current, 0) != 0 ||
        korvalithContextSetCallback(context, KorvalithCallbackSlot_NodeProfile,
                                    reinterpret_cast<KorvalithCallbackFn>(&NodeSpan::record)) != 0 ||
        korvalithHandleInit(&handle, context, binary.data(), binary.size(), nullptr) != 0) {
        state.SkipWithError("no CPU engine context or handle for the program");
        return;
    }
    constexpr int kWarmRuns = 15;
    double coldRender = 0, coldNode = 0, warmRender = 1e30, warmNode = 1e30;
    long coldFaults = 0, warmFaults = 0;
    std::vector<double> renders, nodes, ratios;
    for (auto _ : state) {
        long faults = bench::minorPageFaults();
        coldRender = bench::secondsOf([&] { renderOutputZero(context, handle); });
        coldFaults = bench::minorPageFaults() - faults;
        coldNode = NodeSpan::end - NodeSpan::begin;
        faults = bench::minorPageFaults();
        for (int run = 0; run < kWarmRuns; ++run) {
            const double seconds = bench::secondsOf([&] { renderOutputZero(context, handle); });
            renders.push_back(seconds);
            nodes.push_back(NodeSpan::end - NodeSpan::begin);
            ratios.push_back(seconds / nodes.back());
            // The pair of the fastest render: both from the same run.
            if (seconds < warmRender) {
                warmRender = seconds;
                warmNode = NodeSpan::end - NodeSpan::begin;
            }
        }
        warmFaults = (bench::minorPageFaults() - faults) / kWarmRuns;
    }
    state.counters["cold_render_ms"] = coldRender * 1e3;
    state.counters["cold_node_ms"] = coldNode * 1e3;
    state.counters["cold_faults"] = double(coldFaults);
    state.counters["render_ms"] = warmRender * 1e3;
    state.counters["node_ms"] = warmNode * 1e3;
    state.counters["render_over_node"] = warmRender / warmNode;
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const size_t half = values.size() / 2;
        return values.size() % 2 != 0 ? values[half] : 0.5 * (values[half - 1] + values[half]);
    };
    if (!ratios.empty()) {
        state.counters["render_over_node_median"] = median(ratios);
        state.counters["render_over_node_min"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["render_over_node_max"] = *std::max_element(ratios.begin(), ratios.end());
        state.counters["render_median_ms"] = median(renders) * 1e3;
        state.counters["node_median_ms"] = median(nodes) * 1e3;
    }
    const double load = lastMinuteLoad();
    state.counters["load"] = load;
    state.counters["faults_per_render"] = double(warmFaults);
    state.counters["workers"] = double(context->workerCount);
    korvalithHandleRelease(handle);
    korvalithContextRelease(context);
}
BENCHMARK(BM_PixelProgramDelivery)->Arg(10)->Arg(11)->Iterations(1)->Unit(benchmark::kMillisecond);

// The text of the shader record of node 0 of an OpenGL engine binary; empty
// when the binary does not hold one.
std::string shaderText(const testing::AlignedBytes& binary) {
    engine::EngineBinaryView view;
    if (binary.size() == 0 ||
        engine::openEngineBinaryView(binary.data(), binary.size(), view) != KorvalithErrorCode_None)
        return {};
    uint32_t at;
    std::memcpy(&at, view.base + view.nodeRecordOffset(0) + 4, 4);
    binary::DynamicShaderRecordHead head;
    if (uint64_t(at) + sizeof head > binary.size()) return {};
    std::memcpy(&head, binary.data() + at, sizeof head);
    if (uint64_t(at) + sizeof head + head.textLength > binary.size()) return {};
    return {reinterpret_cast<const char*>(binary.data()) + at + sizeof head, head.textLength};
}

// The program at 1024 x 1024: the CPU engine's render of the package linked
// for it (all workers, output pushed, rendered and released), against the
// OpenGL engine's shader record drawn on llvmpipe into a float target, the
// draw alone (the program built and drawn once before).
void BM_PixelProgramLlvmpipeAgainstCpuEngine(benchmark::State& state) {
    constexpr uint32_t kLog2Side = 10, kSide = 1u << kLog2Side;
    const testing::AlignedBytes cpuBinary = linkFor(KorvalithEngineID_sse2, kLog2Side);
    KorvalithContext_* context = nullptr;
    KorvalithHandle_* handle = nullptr;
    if (cpuBinary.size() == 0 || korvalithContextInitImpl(&context, nullptr, KorvalithApiVersion_Current, 0) != 0 ||
        korvalithHandleInit(&handle, context, cpuBinary.data(), cpuBinary.size(), nullptr) != 0) {
        state.SkipWithError("no CPU engine context or handle for the program");
        return;
    }
    const uint32_t workers = context->workerCount;
    // Read when llvmpipe starts, which is at the harness's first use here.
    setenv("LP_NUM_THREADS", std::to_string(workers).c_str(), 1);
    testing::gpu::FragmentProgram program;
    program.text = shaderText(linkFor(KorvalithEngineID_ogl3, kLog2Side));
    auto harness = testing::gpu::GlHarness::instance();
    if (program.text.empty() || !harness) {
        state.SkipWithError("no OpenGL record or no llvmpipe");
        return;
    }
    auto render = [&] { renderOutputZero(context, handle); };
    double cpuSeconds = 0;
    testing::gpu::DrawTiming timing;
    timing.extraDraws = 5;
    for (auto _ : state) {
        cpuSeconds = bench::fastestSeconds(render, 5);
        if (!(*harness)->drawFragment(program, kSide, kSide, &timing)) {
            state.SkipWithError("llvmpipe refused the text");
            break;
        }
    }
    const double pixels = double(kSide) * kSide;
    state.counters["workers_and_lp_threads"] = double(workers);
    state.counters["cpu_engine_ns_per_pixel"] = cpuSeconds * 1e9 / pixels;
    state.counters["llvmpipe_ns_per_pixel"] = timing.fastestDraw * 1e9 / pixels;
    state.counters["llvmpipe_first_draw_ms"] = timing.firstDraw * 1e3;
    state.counters["llvmpipe_over_cpu_engine"] = timing.fastestDraw / cpuSeconds;
    korvalithHandleRelease(handle);
    korvalithContextRelease(context);
}
BENCHMARK(BM_PixelProgramLlvmpipeAgainstCpuEngine)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
