// The OpenGL engine's own costs on llvmpipe, on the engine's context (GLX
// under the display in DISPLAY, or an Xvfb the benchmark starts):
// - 10,000 draws whose 256-byte uniform block travels through the uniform
//   ring against the same draws uploading the block with glBufferSubData
//   into one uniform buffer; the same program, target and input, finished
//   with glFinish; counter: buffer_sub_data / ring;
// - the first use of a built-in program (its fragment shader compiled and
//   linked, then one draw) against a later use (the table's program, one
//   draw). Whether Mesa's shader cache took part is in the label: run once
//   as is (warm after the first build of the process) and once with
//   MESA_SHADER_CACHE_DISABLE=true (cold);
// - in trees with the tests: a graph of colour nodes (uniform colour,
//   grayscale, levels) at 256 x 256 and 1024 x 1024, the same package linked
//   for each engine and rendered through the exported C interface by the
//   CPU engine (its library), by this program's OpenGL engine and by the
//   Vulkan engine (its library, on lavapipe), llvmpipe and lavapipe running
//   as many threads as the CPU engine has workers; and the first render of a new OpenGL handle against
//   its second, with the texture objects made, shaders compiled and GL calls
//   of each (counter: the engine's GL call counter);
// - in trees with the tests: the blur node at 1024 x 1024 RGBA8 with radii 4, 16, 64 and 256 pixels,
//   on this OpenGL engine and on the CPU engine library (loaded as a host
//   loads it), the same package linked for each engine and rendered
//   through the exported C interface: a fresh handle per run renders a
//   uniform colour, blurs it and delivers it. A package that only delivers
//   the colour is measured the same way, so that the blur's own time is
//   the difference. Run with LP_NUM_THREADS set to the CPU engine's worker
//   count (the context reports both); the OpenGL time should grow with
//   log r, the CPU engine's does not grow with r at all;
// - in trees with the tests: a program node of 1024 x 1024 RGBA8 computing
//   its pixels, linked for each engine and rendered through the exported C
//   interface on a fresh handle per run: on the CPU engine, on this OpenGL
//   engine from its shader, and on this engine from its native fallback,
//   forced by a copy of the binary whose shader record the driver rejects;
// - in trees with the tests: the same program node at 2048 x 2048 delivered
//   as BC1 and as BC3 with all mip levels, on the CPU engine and on this
//   engine (whose encoder runs on the GPU), against the node delivered as
//   RGBA8 of one level on the same engine.
// - in trees with the tests: a pattern node of 103,764 disc instances on a
//   1024 x 1024 grey 8-bit output (a repetition of a full quadtree of 8
//   levels once and one of 6 levels three times), linked for each engine
//   and rendered through the exported C interface on a fresh handle per run
//   whose hard resources enable 1, 2 or 8 workers, on the three engines;
//   and the same renders with 1, 2 and 8 workers in alternating rounds,
//   reported as ratios to the one-worker handle.
// - in trees with the tests: the distance node and a rotation by 30 degrees
//   with bilinear filtering at 1024 x 1024, 8-bit, on the CPU engine and on
//   this OpenGL engine, linked and rendered as the blur rows are. Their
//   input is drawn by a program node (hard steps over smooth ramps; the
//   distance node's seeds are the grey pattern's pixels above one half), so
//   each row is measured with a package that only delivers the pattern too.
#include "engine/gl/gl_api.h" // first: it decides how GL names resolve

#include "engine/gl/gl_programs.h"
#include "engine/gl/gl_state.h"
#include "engine/gl/gl_textures.h"
#include "engine/gl/gl_uniform_ring.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_context.h"
#include "engine/gpu/gpu_program_layouts.h"
#include "engine/gpu/gpu_programs.h"
#include "engine/gpu/gpu_texture_pool.h"
#include "korvalith/engine_api.h"

#ifdef KORVALITH_BENCH_LINKED_RENDERS
#include "korvalith/engine_binary.h"
#include "korvalith/linker_api.h"
#include "tests/e2e/program_packages.h"
#include "tests/support/aligned_bytes.h"
#include "tests/support/assembly_writer.h"
#include "tests/support/engine_functions.h"
#include "tests/support/engine_test_host.h"
#include "tests/support/function_graph_writer.h"
#include "tests/support/gl_object_counter.h"
#include "tests/support/package_fixture.h"
#include "tests/support/pattern_definition_writer.h"
#include "bench/alternating_runs.h"

#include <sched.h>

#include <algorithm>
#include <memory>
#include <cstddef>
#include <span>
#include <string_view>
#endif

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

using namespace korvalith::engine;

namespace {

constexpr int kRingDraws = 10'000;

// An Xvfb of the benchmark's own when no display is named; it picks a
// free display number and writes it to the pipe.
pid_t startXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "64x64x24", nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid = -1;
    close(fds[1]);
    char number[16] = {};
    ssize_t got = pid > 0 ? read(fds[0], number, sizeof number - 1) : -1;
    close(fds[0]);
    if (got <= 0) return -1;
    number[got] = '\0';
    if (char* end = std::strchr(number, '\n')) *end = '\0';
    std::string display = ":";
    display.append(number);
    setenv("DISPLAY", display.c_str(), 1);
    return pid;
}

KorvalithContext_* context = nullptr;

gpu::GpuBackendRecord& backend() { return gpuContextOf(*context).backend; }

struct Scene {
    gpu::PassTarget target{};
    gpu::GpuTextureRef* source = nullptr;
    gpu::PassInput input{};
};

// A 16 x 16 RGBA8 target sampling a 16 x 16 float texture: the draws are
// cheap, so the upload path dominates.
bool makeScene(Scene& scene) {
    std::vector<float> texels(16 * 16 * 4, 0.5f);
    gpu::PixelLayout layout{};
    layout.log2Width = 4;
    layout.log2Height = 4;
    layout.format = gpu::GpuFormat_RGBA32F;
    scene.source = gpu::uploadImage(backend(), gpu::GpuUsage_RenderTarget | gpu::GpuUsage_Sampled, 2,
                                    reinterpret_cast<const uint8_t*>(texels.data()), layout, 15);
    gpu::GpuTextureDesc desc{};
    desc.log2Width = 4;
    desc.log2Height = 4;
    desc.dimension = 2;
    desc.format = gpu::GpuFormat_RGBA8;
    desc.usage = gpu::GpuUsage_RenderTarget | gpu::GpuUsage_Sampled | gpu::GpuUsage_Exact;
    desc.mipCount = 1;
    if (scene.source == nullptr || !gpu::acquirePassTarget(scene.target, backend(), desc, nullptr, 0)) return false;
    scene.input.sampler = gl::kDefaultCopySampler;
    scene.input.slot = 0;
    scene.input.lease = scene.source;
    return true;
}

void releaseScene(Scene& scene) {
    if (scene.target.lease != nullptr) gpu::releaseTexture(*backend().textures, scene.target.lease);
    if (scene.source != nullptr) gpu::releaseTexture(*backend().textures, scene.source);
}

// The grey program's two vec4 members, different on every draw.
void writeBlock(uint8_t* block, const gpu::GpuProgram& program, int draw) {
    const float weights[4] = {0.25f, 0.25f, 0.5f, 0};
    const float background[4] = {float(draw & 255) / 255, 0, 0, 1};
    std::memcpy(block + gpu::programMemberOffset(program, 0), weights, sizeof weights);
    std::memcpy(block + gpu::programMemberOffset(program, 1), background, sizeof background);
}

// One engine draw, leaving the pass, program, input and vertex array set:
// the loops below then differ only in how the block reaches the buffer.
gpu::GpuProgram* prepareGreyDraws(Scene& scene) {
    gpu::GpuProgram* program = gpu::getProgram(*backend().programs, 0, gpu::BuiltinProgram_Grayscale);
    if (program == nullptr) return nullptr;
    writeBlock(gpu::programUniformBlock(backend(), *program), *program, 0);
    scene.target.flags |= gpu::PassFlag_KeepOpen;
    gpu::drawNodePass(scene.target, *program, &scene.input, 1);
    return program;
}

void BM_UniformRing(benchmark::State& state) {
    Scene scene;
    gpu::GpuProgram* program = makeScene(scene) ? prepareGreyDraws(scene) : nullptr;
    if (program == nullptr) {
        state.SkipWithError("no GL scene");
        releaseScene(scene);
        return;
    }
    gl::UniformRing& ring = gl::uniformRing();
    for (auto _ : state) {
        for (int draw = 0; draw < kRingDraws; ++draw) {
            uint8_t* slot = gl::acquireUniformSlot(ring);
            writeBlock(slot, *program, draw);
            gl::bindUniformSlot(ring, slot);
            glDrawArrays(GL_TRIANGLES, 0, 3);
        }
        glFinish();
    }
    state.counters["per_draw"] =
        benchmark::Counter(double(state.iterations()) * kRingDraws, benchmark::Counter::kIsRate |
                                                                        benchmark::Counter::kInvert);
    scene.target.flags &= uint16_t(~gpu::PassFlag_Open);
    releaseScene(scene);
}

void BM_BufferSubDataPerDraw(benchmark::State& state) {
    Scene scene;
    gpu::GpuProgram* program = makeScene(scene) ? prepareGreyDraws(scene) : nullptr;
    if (program == nullptr) {
        state.SkipWithError("no GL scene");
        releaseScene(scene);
        return;
    }
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_UNIFORM_BUFFER, buffer);
    glBufferData(GL_UNIFORM_BUFFER, gl::kUniformSlotSize, nullptr, GL_DYNAMIC_DRAW);
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, buffer);
    uint8_t block[gl::kUniformSlotSize] = {};
    for (auto _ : state) {
        for (int draw = 0; draw < kRingDraws; ++draw) {
            writeBlock(block, *program, draw);
            glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof block, block);
            glDrawArrays(GL_TRIANGLES, 0, 3);
        }
        glFinish();
    }
    state.counters["per_draw"] =
        benchmark::Counter(double(state.iterations()) * kRingDraws, benchmark::Counter::kIsRate |
                                                                        benchmark::Counter::kInvert);
    glDeleteBuffers(1, &buffer);
    // The ring binds its own buffer again on its next use; the state cache
    // never tracked this one.
    scene.target.flags &= uint16_t(~gpu::PassFlag_Open);
    releaseScene(scene);
}

const char* shaderCacheLabel() {
    const char* disabled = std::getenv("MESA_SHADER_CACHE_DISABLE");
    return disabled != nullptr && std::strcmp(disabled, "true") == 0 ? "shader cache disabled (cold)"
                                                                      : "shader cache on (warm after first build)";
}

// state.range(0): 1 = first use (the program is destroyed, then built by
// getProgram), 0 = later use. Each iteration times getProgram, one draw and
// glFinish.
void BM_ProgramUse(benchmark::State& state) {
    const bool first = state.range(0) == 1;
    const uint32_t index = uint32_t(state.range(1));
    Scene scene;
    if (!makeScene(scene)) {
        state.SkipWithError("no GL scene");
        releaseScene(scene);
        return;
    }
    gpu::ProgramTable& table = *backend().programs;
    for (auto _ : state) {
        if (first && table.programs[index] != nullptr) {
            gl::useProgram(*backend().device, 0);
            gpu::destroyProgram(table, *table.programs[index]);
            table.programs[index] = nullptr;
        }
        const auto start = std::chrono::steady_clock::now();
        gpu::GpuProgram* program = gpu::getProgram(table, 0, index);
        if (program == nullptr) {
            state.SkipWithError("program not built");
            break;
        }
        if (uint8_t* block = gpu::programUniformBlock(backend(), *program))
            std::memset(block, 0, gpu::programBlockSize(*program));
        gpu::drawNodePass(scene.target, *program, &scene.input, 1);
        glFinish();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetLabel(shaderCacheLabel());
    releaseScene(scene);
}


#ifdef KORVALITH_BENCH_LINKED_RENDERS
// ---- The colour graph through the exported C interface -------------------
// The same assembly linked for the CPU engine (id 19, its library loaded
// from the engine directory) and for this program's OpenGL engine (id 12),
// each rendered by a host that pushes every output as one job and takes
// the outputs back.

// Texture objects made and shaders compiled, counted for the whole run
// (tests/support/gl_object_counter.h), and every GL call (the engine's
// call counter).
using korvalith::testing::gl::shadersCompiled;
using korvalith::testing::gl::texturesMade;

void countTextureAndShaderCalls() {
    static const auto* const counter = new korvalith::testing::gl::GlObjectCounter();
    (void)counter;
}

struct GlCounts {
    uint64_t textures = texturesMade, shaders = shadersCompiled, calls = gl::glCallCount;
};

namespace kt = korvalith::testing;

// Uniform colour -> grayscale, and the colour through levels with a power:
// three outputs (RGBA8, L8, RGBA8) of side 2^log2Size.
kt::Bytes colourGraph(uint32_t log2Size) {
    constexpr uint32_t kColourNode = 13, kGrayscaleNode = 6, kColourLevelsNode = 31;
    kt::Bytes levels = kt::words({1 | 1 << 2 | 1 << 4 | 1 << 6 | 1 << 8, 0});
    const float groups[5][4] = {
        {0.05f, 0.0f, 0.1f, 0.0f}, {0.3f, 0.7f, 0.5f, 0.5f}, {1.1f, 1.0f, 1.25f, 1.0f}, {0.1f, 0.0f, 0.2f, 0.0f},
        {0.9f, 1.0f, 0.8f, 1.0f}};
    for (const auto& group : groups)
        for (float value : group) kt::appendU32(levels, kt::f32Bits(value));
    kt::GraphSpec graph;
    graph.states = {kt::StateSpec{
        0, 0xFFFFFFFF,
        {{kt::assemblyNodeWord(kColourNode, log2Size, log2Size, 0, 1),
          kt::words({kt::f32Bits(0.9f), kt::f32Bits(0.3f), kt::f32Bits(0.1f), kt::f32Bits(1.0f)})},
         {kt::assemblyNodeWord(kGrayscaleNode, log2Size, log2Size, 0), kt::words({0})},
         {kt::assemblyNodeWord(kColourLevelsNode, log2Size, log2Size, 0), levels}}}};
    graph.outputs = {{1, kt::imageOutput(KorvalithPixelFormat_RGBA8, 1), 0},
                     {2, kt::imageOutput(KorvalithPixelFormat_L8, 1), 1},
                     {3, kt::imageOutput(KorvalithPixelFormat_RGBA8, 1), 2}};
    return kt::writeAssembly(kt::AssemblySpec{9, 0, {graph}});
}

// The engine binary of the assembly linked for one engine id; empty when
// the link fails.
kt::AlignedBytes linkFor(const kt::Bytes& package, uint32_t engineId) {
    KorvalithLinkerContext_* linkerContext = nullptr;
    KorvalithLinkerHandle_* linker = nullptr;
    kt::AlignedBytes binary;
    if (korvalithLinkerContextInit(&linkerContext, KorvalithLinkerApiVersion_Current, engineId) == 0 &&
        korvalithLinkerHandleInit(&linker, linkerContext) == 0) {
        const KorvalithLinkerPushAssemblyDesc desc{KorvalithLinkerPushAssemblyType_Memory, package.data(),
                                                   package.size(), 7};
        const void* data = nullptr;
        uint64_t size = 0;
        if (korvalithLinkerHandlePushAssemblyEx(linker, &desc) == 0 &&
            korvalithLinkerHandleLink(linker, &data, &size) == 0)
            binary = kt::AlignedBytes(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
    }
    if (linker != nullptr) korvalithLinkerHandleRelease(linker);
    if (linkerContext != nullptr) korvalithLinkerContextRelease(linkerContext);
    return binary;
}

// One engine's context and host, for the whole run.
struct BenchEngine {
    const kt::EngineFunctions* functions = nullptr;
    KorvalithContext_* context = nullptr;
    std::unique_ptr<kt::EngineTestHost> host;
    uint32_t engineId = 0;
};

BenchEngine cpuEngine, glEngine, vulkanEngine;
std::unique_ptr<kt::EngineLibrary> cpuLibrary, vulkanLibrary;

// A handle of the colour graph of side 2^log2Size on the engine; null when
// it cannot be made.
KorvalithHandle_* colourHandle(BenchEngine& engine, uint32_t log2Size, kt::AlignedBytes& binary) {
    const kt::Bytes package =
        kt::makePackage({{"assemblies/content/0000/graph.kvxasm", colourGraph(log2Size)}}, {"-m0=LZMA2"});
    binary = linkFor(package, engine.engineId);
    KorvalithHandle_* handle = nullptr;
    if (binary.size() == 0 ||
        engine.functions->handleInit(&handle, engine.context, binary.data(), binary.size(), nullptr) != 0)
        return nullptr;
    engine.host->attach(handle);
    return handle;
}

// One render of the three outputs, taken back as a host reads them; false
// when an output is missing.
bool renderColourGraph(BenchEngine& engine, KorvalithHandle_* handle) {
    if (engine.host->render(handle, {0, 1, 2}) != 0) return false;
    bool complete = true;
    for (uint32_t output = 0; output < 3; ++output) complete &= !engine.host->takeOutput(handle, output).levels.empty();
    engine.host->clearRecords();
    return complete;
}

// state.range(0): 0 CPU engine, 1 OpenGL engine, 2 Vulkan engine;
// state.range(1): log2 side. Each iteration renders the graph on a new
// handle (made and released outside the timing), so every node is
// evaluated: a handle's later renders may be served from its results. The
// OpenGL engine's programs are built and its texture pool filled by the
// rows before; the Vulkan engine's by one untimed render.
void BM_ColourGraph(benchmark::State& state) {
    static const char* const kEngines[] = {"CPU engine", "OpenGL engine", "Vulkan engine"};
    BenchEngine& engine = state.range(0) == 0 ? cpuEngine : state.range(0) == 1 ? glEngine : vulkanEngine;
    if (state.range(0) == 2 && engine.host) {
        kt::AlignedBytes binary;
        if (KorvalithHandle_* handle = colourHandle(engine, uint32_t(state.range(1)), binary)) {
            renderColourGraph(engine, handle);
            engine.functions->handleRelease(handle);
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        kt::AlignedBytes binary;
        KorvalithHandle_* handle = engine.host ? colourHandle(engine, uint32_t(state.range(1)), binary) : nullptr;
        if (handle == nullptr) {
            state.SkipWithError(engine.host ? "no colour graph handle" : "no context of this engine");
            break;
        }
        state.ResumeTiming();
        const bool rendered = renderColourGraph(engine, handle);
        state.PauseTiming();
        engine.functions->handleRelease(handle);
        if (!rendered) state.SkipWithError("render failed");
        state.ResumeTiming();
    }
    const double pixels = double(1u << state.range(1)) * double(1u << state.range(1));
    state.counters["ns_per_pixel"] = benchmark::Counter(pixels * double(state.iterations()),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(kEngines[state.range(0)]);
}

// The first render of a new OpenGL handle against its second render.
// state.range(0): 0 first, 1 second; state.range(1): log2 side. Counters
// per render: texture objects made, shaders compiled, GL calls.
void BM_GlRenderAgain(benchmark::State& state) {
    const bool second = state.range(0) == 1;
    GlCounts total{0, 0, 0};
    for (auto _ : state) {
        state.PauseTiming();
        kt::AlignedBytes binary;
        KorvalithHandle_* handle = glEngine.host ? colourHandle(glEngine, uint32_t(state.range(1)), binary) : nullptr;
        if (handle == nullptr || (second && !renderColourGraph(glEngine, handle))) {
            state.SkipWithError("no colour graph render");
            if (handle != nullptr) glEngine.functions->handleRelease(handle);
            break;
        }
        const GlCounts before;
        state.ResumeTiming();
        const bool rendered = renderColourGraph(glEngine, handle);
        state.PauseTiming();
        const GlCounts after;
        total.textures += after.textures - before.textures;
        total.shaders += after.shaders - before.shaders;
        total.calls += after.calls - before.calls;
        glEngine.functions->handleRelease(handle);
        if (!rendered) state.SkipWithError("render failed");
        state.ResumeTiming();
    }
    const double renders = double(std::max<int64_t>(1, state.iterations()));
    state.counters["textures_made"] = double(total.textures) / renders;
    state.counters["shaders_compiled"] = double(total.shaders) / renders;
    state.counters["gl_calls"] = double(total.calls) / renders;
    state.SetLabel(second ? "second render of a handle" : "first render of a handle");
}

// ---- The blur node against the CPU engine ---------------------------------

constexpr uint32_t kBlurLog2Size = 10;

// Uniform colour (node 0) blurred by a blur node (node 1) whose radius on
// a 1024-pixel axis is r: I x 1024 / 256 - 0.5 = r. Output 0 is the blur;
// without a radius, output 0 is the colour alone.
kt::Bytes blurAssembly(double radius) {
    const uint32_t colourWord =
        kt::assemblyNodeWord(korvalith::binary::FilterKind_UniformColor + 1, kBlurLog2Size, kBlurLog2Size, 0, 1);
    std::vector<kt::NodeSpec> nodes = {
        {colourWord, kt::words({kt::f32Bits(0.8f), kt::f32Bits(0.3f), kt::f32Bits(0.55f), kt::f32Bits(1.0f)})}};
    uint32_t shown = 0;
    if (radius > 0) {
        const float intensity = float((radius + 0.5) / 4.0);
        nodes.push_back({kt::assemblyNodeWord(korvalith::binary::FilterKind_Blur + 1, kBlurLog2Size, kBlurLog2Size, 0,
                                              1 << 2 | 1 << 4),
                         kt::words({0, kt::f32Bits(1.0f), kt::f32Bits(1.0f), kt::f32Bits(intensity)})});
        shown = 1;
    }
    kt::GraphSpec graph;
    graph.states = {kt::StateSpec{0, 0xFFFFFFFF, nodes}};
    graph.outputs = {{1, kt::imageOutput(KorvalithPixelFormat_RGBA8, 1), shown}};
    return kt::writeAssembly(kt::AssemblySpec{9, 0, {graph}});
}

// Each run makes a handle of the binary, renders and delivers output 0 (of
// `levels` levels) and releases the handle; `beforeRun`, when given, runs
// first in each run.
void timeFreshHandleRenders(benchmark::State& state, BenchEngine& engine, const kt::AlignedBytes& binary,
                            size_t levels = 1, const std::function<void()>& beforeRun = {}) {
    for (auto _ : state) {
        if (beforeRun) beforeRun();
        KorvalithHandle_* handle = nullptr;
        if (engine.functions->handleInit(&handle, engine.context, binary.data(), binary.size(), nullptr) != 0) {
            state.SkipWithError("no handle");
            break;
        }
        engine.host->attach(handle);
        const KorvalithErrorCode code = engine.host->render(handle, {0});
        const size_t delivered = code == 0 ? engine.host->takeOutput(handle, 0).levels.size() : 0;
        const bool rendered = code == 0 && delivered == levels;
        engine.host->clearRecords();
        engine.functions->handleRelease(handle);
        if (!rendered) {
            std::fprintf(stderr, "render code %u, %zu of %zu levels\n", unsigned(code), delivered, levels);
            state.SkipWithError("no output");
            break;
        }
    }
}

// state.range(0): 0 the CPU engine, 1 the OpenGL engine; range(1): r, 0 for
// the colour alone. A fresh handle per run renders and delivers output 0.
void BM_BlurNodeAgainstCpu(benchmark::State& state) {
    BenchEngine& engine = state.range(0) == 0 ? cpuEngine : glEngine;
    const kt::Bytes package = kt::makePackage(
        {{"assemblies/content/0000/graph.kvxasm", blurAssembly(double(state.range(1)))}}, {"-m0=LZMA2"});
    const kt::AlignedBytes binary = engine.host ? linkFor(package, engine.engineId) : kt::AlignedBytes();
    if (binary.size() == 0) {
        state.SkipWithError("the package did not link");
        return;
    }
    timeFreshHandleRenders(state, engine, binary);
    state.SetLabel(state.range(0) == 0 ? "CPU engine" : "OpenGL engine");
}

// ---- The program node against the CPU engine ------------------------------

constexpr uint32_t kProgramLog2Size = 10;

// One colour program node of 2^log2Size pixels a side computing (x, y,
// x y, 1) at each pixel, shown in the output word's format (RGBA8, one
// level, by default).
kt::Bytes programAssembly(uint32_t log2Size = kProgramLog2Size,
                          uint32_t outputWord = kt::imageOutput(KorvalithPixelFormat_RGBA8, 1)) {
    namespace dyncl = korvalith::linker::dyncl;
    kt::FunctionGraphWriter graph;
    const uint32_t position = graph.parameter(8, dyncl::FunctionValueType_Float2);
    const uint32_t x = graph.swizzle(position, 0, dyncl::FunctionValueType_Float1);
    const uint32_t y = graph.swizzle(position, 1, dyncl::FunctionValueType_Float1);
    const uint32_t product = graph.node(dyncl::FunctionNodeType_Multiply, dyncl::FunctionValueType_Float1, {x, y});
    graph.node(dyncl::FunctionNodeType_Compose13, dyncl::FunctionValueType_Float4,
               {position, product, graph.constant(1.0f)});
    kt::Bytes blobs;
    const uint32_t function = kt::appendFunctionGraph(blobs, graph);
    kt::GraphSpec programGraph;
    programGraph.states = {kt::StateSpec{
        0, 0xFFFFFFFF,
        {{kt::assemblyNodeWord(korvalith::binary::FilterKind_PixelProgram + 1, log2Size, log2Size, 0),
          kt::words({0, function})}}}};
    programGraph.outputs = {{1, outputWord, 0}};
    return kt::writeAssembly(kt::AssemblySpec{9, 0, {programGraph}, blobs});
}

// The binary's generated shaders made ones the driver rejects: "main"
// renamed and the digest changed (the record's head starts 32 bytes before
// its text). False when the binary holds none.
bool rejectShaders(kt::AlignedBytes& binary) {
    static constexpr char kVersion[] = "#version 330\n";
    const std::string_view bytes(reinterpret_cast<const char*>(binary.data()), binary.size());
    bool rejected = false;
    for (size_t at = bytes.find(kVersion); at != std::string_view::npos; at = bytes.find(kVersion, at + 1)) {
        const size_t main = bytes.find("main(", at);
        if (at < 32 || main == std::string_view::npos) continue;
        binary.data()[main] = 'n';
        binary.data()[at - 32 + offsetof(korvalith::binary::DynamicShaderRecordHead, digest)] ^= 0xA5;
        rejected = true;
    }
    return rejected;
}

// state.range(0): 0 the CPU engine, 1 this engine from its shader, 2 this
// engine from its native fallback, 3 the same with the engine's memory of
// refused shaders forgotten before each run (the reference: every render
// offers the refused shader to the driver again, as before the engine
// remembered refusals). A fresh handle per run renders and delivers the
// node.
void BM_ProgramNodeAgainstCpu(benchmark::State& state) {
    BenchEngine& engine = state.range(0) == 0 ? cpuEngine : glEngine;
    const bool fallback = state.range(0) >= 2;
    const kt::Bytes package =
        kt::makePackage({{"assemblies/content/0000/graph.kvxasm", programAssembly()}}, {"-m0=LZMA2"});
    kt::AlignedBytes binary = engine.host ? linkFor(package, engine.engineId) : kt::AlignedBytes();
    if (binary.size() == 0 || (fallback && !rejectShaders(binary))) {
        state.SkipWithError("the package did not link, or has no shader to reject");
        return;
    }
    std::function<void()> forget;
    if (state.range(0) == 3)
        forget = [&engine] { gpuContextOf(*engine.context).dynamicPrograms.rejected = gpu::RejectedShaders{}; };
    const GlCounts before;
    timeFreshHandleRenders(state, engine, binary, 1, forget);
    const GlCounts after;
    state.counters["shaders_compiled"] = double(after.shaders - before.shaders);
    static const char* const kLabels[] = {"CPU engine", "OpenGL engine, shader", "OpenGL engine, native fallback",
                                          "OpenGL engine, native fallback, refusals forgotten (reference)"};
    state.SetLabel(kLabels[state.range(0)]);
}

// ---- Block-compressed outputs against the CPU engine ----------------------

constexpr uint32_t kBlockOutputLog2Size = 11;

// state.range(0): 0 the CPU engine, 1 this engine; range(1): 0 RGBA8 of one
// level (the reference: the node and its delivery without encoding), 1 BC1
// and 2 BC3 with all 12 levels. A fresh handle per run renders the 2048 x
// 2048 program node, which differs from block to block (an encoder may take
// shortcuts on uniform blocks), and delivers it; the encoder's own time is
// the difference from the reference row of the same engine.
void BM_BlockOutputAgainstCpu(benchmark::State& state) {
    BenchEngine& engine = state.range(0) == 0 ? cpuEngine : glEngine;
    static constexpr uint32_t kFormats[] = {KorvalithPixelFormat_RGBA8, KorvalithPixelFormat_DXT1,
                                            KorvalithPixelFormat_DXT5};
    const uint32_t format = kFormats[state.range(1)];
    const size_t levels = format == KorvalithPixelFormat_RGBA8 ? 1 : kBlockOutputLog2Size + 1;
    const kt::Bytes package = kt::makePackage(
        {{"assemblies/content/0000/graph.kvxasm",
          programAssembly(kBlockOutputLog2Size, kt::imageOutput(format, uint32_t(levels)))}},
        {"-m0=LZMA2"});
    const kt::AlignedBytes binary = engine.host ? linkFor(package, engine.engineId) : kt::AlignedBytes();
    if (binary.size() == 0) {
        state.SkipWithError("the package did not link");
        return;
    }
    timeFreshHandleRenders(state, engine, binary, levels);
    static const char* const kLabels[] = {"RGBA8, 1 level", "BC1, all levels", "BC3, all levels"};
    state.SetLabel(std::string(state.range(0) == 0 ? "CPU engine, " : "OpenGL engine, ") + kLabels[state.range(1)]);
}

// ---- The pattern node against the CPU engine ------------------------------

constexpr uint32_t kPatternLog2Size = 10;

// The records of `tree` appended to `into`, children renumbered; returns
// the index of its root there.
int appendTree(kt::PatternTestTree& into, const kt::PatternTestTree& tree) {
    const int base = int(into.records.size());
    for (kt::PatternTestRecord record : tree.records) {
        for (int& child : record.children)
            if (child >= 0) child += base;
        into.records.push_back(std::move(record));
    }
    return base + tree.root;
}

kt::Bytes patternAssembly() {
    const auto parameters = kt::patternParameters({1, 1, 1, 0.6f}, 1.0f, 0.0f, 0.0f, 0.1f, 0.05f);
    kt::PatternTestTree tree;
    kt::PatternTestRecord repeat;
    repeat.recordClass = korvalith::binary::PatternRecordClass_Repeat;
    repeat.count = 3;
    tree.records.push_back(repeat);
    const int once = appendTree(tree, kt::patternQuadtree(2, false, 8, parameters));
    const int thrice = appendTree(tree, kt::patternQuadtree(2, false, 6, parameters));
    tree.records[0].children = {once, thrice};
    tree.root = 0;
    kt::PatternTestNode node;
    node.bitDepth = 0;
    node.log2Width = node.log2Height = kPatternLog2Size;
    node.falloff = 0.7f;
    kt::Bytes blobs;
    kt::GraphSpec graph;
    graph.states = {kt::StateSpec{0, 0xFFFFFFFF, {kt::patternDefinition(node, &tree, blobs)}}};
    graph.outputs = {{1, kt::imageOutput(KorvalithPixelFormat_L8, 1), 0}};
    kt::AssemblySpec assembly{9, 0, {graph}};
    assembly.blobs = std::move(blobs);
    return kt::writeAssembly(assembly);
}

BenchEngine& engineOfRow(int64_t row) { return row == 0 ? cpuEngine : row == 1 ? glEngine : vulkanEngine; }

const char* engineLabel(int64_t row) { return row == 0 ? "CPU engine" : row == 1 ? "OpenGL engine" : "Vulkan engine"; }

// The pattern package linked for the engine; empty when it has no context
// or the link fails.
kt::AlignedBytes patternBinary(const BenchEngine& engine) {
    const kt::Bytes package =
        kt::makePackage({{"assemblies/content/0000/graph.kvxasm", patternAssembly()}}, {"-m0=LZMA2"});
    return engine.host ? linkFor(package, engine.engineId) : kt::AlignedBytes();
}

// Hard resources enabling the first `workers` workers.
KorvalithHardResources_ enabledWorkers(int64_t workers) {
    KorvalithHardResources_ resources{};
    for (uint32_t w = 0; w < KorvalithMaxWorkers; ++w) resources.workerDisabled[w] = w >= workers ? 1 : 0;
    return resources;
}

// A fresh handle with the resources renders and delivers the node, and is
// released; false when any step fails.
bool renderPatternOnFreshHandle(BenchEngine& engine, const kt::AlignedBytes& binary,
                                const KorvalithHardResources_& resources) {
    KorvalithHandle_* handle = nullptr;
    if (engine.functions->handleInit(&handle, engine.context, binary.data(), binary.size(), &resources) != 0)
        return false;
    engine.host->attach(handle);
    const bool rendered =
        engine.host->render(handle, {0}) == 0 && engine.host->takeOutput(handle, 0).levels.size() == 1;
    engine.host->clearRecords();
    engine.functions->handleRelease(handle);
    return rendered;
}

// state.range(0): 0 the CPU engine, 1 the OpenGL engine, 2 the Vulkan
// engine; range(1): enabled workers. A fresh handle per run renders and
// delivers the node.
void BM_PatternAgainstCpu(benchmark::State& state) {
    BenchEngine& engine = engineOfRow(state.range(0));
    const kt::AlignedBytes binary = patternBinary(engine);
    if (binary.size() == 0) {
        state.SkipWithError("no context of this engine, or the package did not link");
        return;
    }
    const KorvalithHardResources_ resources = enabledWorkers(state.range(1));
    for (auto _ : state) {
        if (!renderPatternOnFreshHandle(engine, binary, resources)) {
            state.SkipWithError("no output");
            break;
        }
    }
    state.SetLabel(engineLabel(state.range(0)));
}

// The same fresh-handle renders with 1, 2 and 8 enabled workers in
// alternating rounds on one engine (state.range(0) as above), so that the
// ratios meet the same load: workers_2_of_1 and workers_8_of_1 are the
// median times with 2 and 8 workers over the median with one. An environment variable
// KORVALITH_BENCH_PATTERN_ROUNDS sets the warm rounds (profiling runs).
void BM_PatternFreshHandleWorkers(benchmark::State& state) {
    BenchEngine& engine = engineOfRow(state.range(0));
    const kt::AlignedBytes binary = patternBinary(engine);
    if (binary.size() == 0) {
        state.SkipWithError("no context of this engine, or the package did not link");
        return;
    }
    const char* roundsText = std::getenv("KORVALITH_BENCH_PATTERN_ROUNDS");
    const int rounds = roundsText != nullptr ? std::max(1, std::atoi(roundsText)) : 15;
    bool failed = false;
    korvalith::bench::AlternatingRuns runs;
    std::vector<size_t> contenders;
    for (int64_t workers : {1, 2, 8}) {
        const KorvalithHardResources_ resources = enabledWorkers(workers);
        contenders.push_back(runs.add("workers_" + std::to_string(workers), [&engine, &binary, &failed, resources] {
            failed |= !renderPatternOnFreshHandle(engine, binary, resources);
        }));
    }
    for (auto _ : state) runs.run(rounds);
    if (failed) {
        state.SkipWithError("no output");
        return;
    }
    runs.report(state, {});
    // Time with workers over time with one, medians and round by round:
    // at most 1 means the handle with workers is not the slower.
    const std::vector<double> one = runs.warmSeconds(contenders[0]);
    for (size_t c : {contenders[1], contenders[2]}) {
        const std::vector<double> many = runs.warmSeconds(c);
        std::vector<double> perRound(many.size());
        for (size_t k = 0; k < many.size(); ++k) perRound[k] = many[k] / one[k];
        const std::string key = c == contenders[1] ? "workers_2_of_1" : "workers_8_of_1";
        state.counters[key] = runs.medianSeconds(c) / runs.medianSeconds(contenders[0]);
        state.counters[key + "_min"] = *std::min_element(perRound.begin(), perRound.end());
        state.counters[key + "_max"] = *std::max_element(perRound.begin(), perRound.end());
    }
    state.SetLabel(engineLabel(state.range(0)));
}

// ---- The distance node and a rotation against the CPU engine ------------

constexpr uint32_t kFilterLog2Size = 10;

enum FilterRow : int64_t { FilterRow_ColourPattern, FilterRow_Rotation, FilterRow_GreyPattern, FilterRow_Distance };

// A program node drawing the stepped pattern in 8-bit colour (the rotation
// rows) or grey (the distance rows), then the node timed, shown as RGBA8
// or L8; the pattern rows show the pattern alone.
kt::Bytes filterAssembly(FilterRow row) {
    namespace programs = kt::programs;
    const bool colour = row == FilterRow_ColourPattern || row == FilterRow_Rotation;
    programs::Functions functions;
    std::vector<kt::NodeSpec> nodes = {programs::program(colour ? programs::kColourProgram : programs::kGreyProgram,
                                                         kFilterLog2Size, programs::kByteDepth, {},
                                                         functions.add(programs::steppedPattern(colour)))};
    if (row == FilterRow_Rotation) {
        // Filter level chosen by the node, bilinear, matrix, offset and
        // background inline; wrapped on both axes.
        constexpr uint32_t kAutomaticLevel = 31, kInline = 1, kWrapped = 3;
        kt::Bytes parameters =
            kt::words({kAutomaticLevel | 1u << 5 | kInline << 6 | kInline << 25 | kInline << 28, 0});
        for (float value : {0.8660254f, 0.5f, -0.5f, 0.8660254f, 0.0f, 0.0f, 0.2f, 0.4f, 0.6f, 1.0f})
            kt::appendU32(parameters, kt::f32Bits(value));
        nodes.push_back({kt::assemblyNodeWord(korvalith::binary::FilterKind_Transform2D + 1, kFilterLog2Size,
                                              kFilterLog2Size, programs::kByteDepth, kWrapped),
                         parameters});
    } else if (row == FilterRow_Distance) {
        // Euclidean falloff over 64 distance units (a quarter of the side),
        // unit scales 1, not tiled; no colour input.
        constexpr uint32_t kFade = 1u << 1, kInline = 1u << 2;
        nodes.push_back({kt::assemblyNodeWord(korvalith::binary::FilterKind_Distance, kFilterLog2Size,
                                              kFilterLog2Size, programs::kByteDepth, kInline),
                         kt::words({kFade | kInline, 0, kt::f32Bits(1.0f), kt::f32Bits(1.0f), kt::f32Bits(64.0f)})});
    }
    kt::GraphSpec graph;
    graph.states = {kt::StateSpec{0, 0xFFFFFFFF, nodes}};
    graph.outputs = {{1, kt::imageOutput(colour ? KorvalithPixelFormat_RGBA8 : KorvalithPixelFormat_L8, 1),
                      uint32_t(nodes.size() - 1)}};
    return kt::writeAssembly(kt::AssemblySpec{9, 0, {graph}, functions.blobs});
}

// state.range(0): 0 the CPU engine, 1 the OpenGL engine; range(1): the
// FilterRow. A fresh handle per run renders and delivers output 0.
void BM_FilterNodeAgainstCpu(benchmark::State& state) {
    BenchEngine& engine = state.range(0) == 0 ? cpuEngine : glEngine;
    const kt::Bytes package = kt::makePackage(
        {{"assemblies/content/0000/graph.kvxasm", filterAssembly(FilterRow(state.range(1)))}}, {"-m0=LZMA2"});
    const kt::AlignedBytes binary = engine.host ? linkFor(package, engine.engineId) : kt::AlignedBytes();
    if (binary.size() == 0) {
        state.SkipWithError("the package did not link");
        return;
    }
    timeFreshHandleRenders(state, engine, binary);
    static const char* const kRows[] = {"colour pattern alone", "rotation", "grey pattern alone", "distance"};
    state.SetLabel(std::string(state.range(0) == 0 ? "CPU engine, " : "OpenGL engine, ") + kRows[state.range(1)]);
}

bool openLinkedEngines() {
    countTextureAndShaderCalls();
    glEngine.functions = &kt::linkedEngineFunctions();
    glEngine.context = context;
    glEngine.engineId = KorvalithEngineID_ogl3;
    glEngine.host = std::make_unique<kt::EngineTestHost>(*glEngine.functions, context);
    cpuLibrary = std::make_unique<kt::EngineLibrary>("libkorvalith_sse2_blend.so");
    if (!cpuLibrary->loaded()) {
        std::fprintf(stderr, "CPU engine: %s\n", cpuLibrary->error().c_str());
        return false;
    }
    cpuEngine.functions = &cpuLibrary->functions();
    cpuEngine.engineId = KorvalithEngineID_sse2;
    if (cpuEngine.functions->contextInit(&cpuEngine.context, nullptr, KorvalithApiVersion_Current, 0) != 0)
        return false;
    cpuEngine.host = std::make_unique<kt::EngineTestHost>(*cpuEngine.functions, cpuEngine.context);
    // The Vulkan engine is optional: without it its rows report an error.
    vulkanLibrary = std::make_unique<kt::EngineLibrary>("libkorvalith_vk_blend.so");
    KorvalithDevice_ platform{};
    if (!vulkanLibrary->loaded()) {
        std::fprintf(stderr, "Vulkan engine: %s\n", vulkanLibrary->error().c_str());
    } else if (vulkanLibrary->functions().contextInit(&vulkanEngine.context, &platform, KorvalithApiVersion_Current,
                                                      0) == 0) {
        vulkanEngine.functions = &vulkanLibrary->functions();
        vulkanEngine.engineId = KorvalithEngineID_vk;
        vulkanEngine.host = std::make_unique<kt::EngineTestHost>(*vulkanEngine.functions, vulkanEngine.context);
    } else {
        std::fprintf(stderr, "no Vulkan engine context\n");
        vulkanEngine.context = nullptr;
    }
    return true;
}

void closeLinkedEngines() {
    cpuEngine.host.reset();
    if (cpuEngine.context != nullptr) cpuEngine.functions->contextRelease(cpuEngine.context);
    cpuLibrary.reset();
    vulkanEngine.host.reset();
    if (vulkanEngine.context != nullptr) vulkanEngine.functions->contextRelease(vulkanEngine.context);
    vulkanLibrary.reset();
    glEngine.host.reset();
}

#endif

} // namespace

#ifdef KORVALITH_BENCH_LINKED_RENDERS
// First: its first row holds the process's first renders, which build the
// programs and fill the texture pool.
BENCHMARK(BM_GlRenderAgain)
    ->ArgNames({"second", "log2"})
    ->ArgsProduct({{0, 1}, {8, 10}})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColourGraph)
    ->ArgNames({"engine", "log2"})
    ->ArgsProduct({{0, 1, 2}, {8, 10}})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlurNodeAgainstCpu)
    ->ArgNames({"gl", "r"})
    ->ArgsProduct({{0, 1}, {0, 4, 16, 64, 256}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramNodeAgainstCpu)->ArgNames({"engine"})->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockOutputAgainstCpu)
    ->ArgNames({"gl", "format"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatternAgainstCpu)
    ->ArgNames({"engine", "workers"})
    ->ArgsProduct({{0, 1, 2}, {1, 2, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatternFreshHandleWorkers)
    ->ArgNames({"engine"})
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterNodeAgainstCpu)
    ->ArgNames({"gl", "row"})
    ->ArgsProduct({{0, 1}, {FilterRow_ColourPattern, FilterRow_Rotation, FilterRow_GreyPattern, FilterRow_Distance}})
    ->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_UniformRing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferSubDataPerDraw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramUse)
    ->ArgNames({"first", "program"})
    ->ArgsProduct({{1, 0}, {gpu::BuiltinProgram_Grayscale, gpu::BuiltinProgram_Hsl}})
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // llvmpipe's rasteriser threads as the GL tests run them, and Mesa's
    // shader cache in the build tree, unless the environment says otherwise.
#ifdef KORVALITH_BENCH_LINKED_RENDERS
    // The colour graph rows set llvmpipe's rasteriser threads to the CPU
    // engine's worker count: one per processor the process may run on.
    cpu_set_t processors;
    const int workers = sched_getaffinity(0, sizeof processors, &processors) == 0 ? CPU_COUNT(&processors) : 1;
    setenv("LP_NUM_THREADS", std::to_string(workers).c_str(), 0);
#else
    setenv("LP_NUM_THREADS", "2", 0);
#endif
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("MESA_SHADER_CACHE_DIR", KORVALITH_MESA_SHADER_CACHE_DIR, 0);
    setenv("VK_ICD_FILENAMES", KORVALITH_LAVAPIPE_ICD, 0);
    pid_t xvfb = 0;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') xvfb = startXvfb();
    KorvalithDevice_ platform{};
    const bool ready = xvfb >= 0 && korvalithContextInitImpl(&context, &platform, 0x1000A, 0) == 0;
    int status = 1;
    if (!ready) {
        std::fprintf(stderr, "no OpenGL engine context (Xvfb %s)\n", xvfb < 0 ? "failed to start" : "up");
    }
#ifdef KORVALITH_BENCH_LINKED_RENDERS
    // The engine's call counter is linked in; its debug output, which
    // reports every message synchronously, would slow the rows down.
    if (ready) {
        glDisable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
        glDisable(GL_DEBUG_OUTPUT);
    }
    const bool linkedReady = ready && openLinkedEngines();
    if (ready && !linkedReady) std::fprintf(stderr, "no CPU engine context for the colour graph rows\n");
#endif
    if (ready) {
        benchmark::AddCustomContext("LP_NUM_THREADS", std::getenv("LP_NUM_THREADS"));
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        status = 0;
    }
#ifdef KORVALITH_BENCH_LINKED_RENDERS
    closeLinkedEngines();
#endif
    if (context != nullptr) korvalithContextRelease(context);
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    return status;
}
