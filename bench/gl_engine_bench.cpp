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
// - the blur node at 1024 x 1024 RGBA8 with radii 4, 16, 64 and 256 pixels,
//   on this OpenGL engine and on the CPU engine library (loaded as a host
//   loads it), the same package linked for each engine and rendered
//   through the exported C interface: a fresh handle per run renders a
//   uniform colour, blurs it and delivers it. A package that only delivers
//   the colour is measured the same way, so that the blur's own time is
//   the difference. Run with LP_NUM_THREADS set to the CPU engine's worker
//   count (the context reports both); the OpenGL time should grow with
//   log r, the CPU engine's does not grow with r at all.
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
#include "korvalith/engine_binary.h"
#include "korvalith/linker_api.h"
#include "tests/support/aligned_bytes.h"
#include "tests/support/assembly_writer.h"
#include "tests/support/engine_functions.h"
#include "tests/support/engine_test_host.h"
#include "tests/support/package_fixture.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>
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

// --- The blur node against the CPU engine ---

namespace testing = korvalith::testing;

constexpr uint32_t kBlurLog2Size = 10;

// Uniform colour (node 0) blurred by a blur node (node 1) whose radius on
// a 1024-pixel axis is r: I x 1024 / 256 - 0.5 = r. Output 0 is the blur;
// without a radius, output 0 is the colour alone.
testing::Bytes blurAssembly(double radius) {
    using namespace testing;
    const uint32_t colourWord =
        assemblyNodeWord(korvalith::binary::FilterKind_UniformColor + 1, kBlurLog2Size, kBlurLog2Size, 0, 1);
    std::vector<NodeSpec> nodes = {
        {colourWord, words({f32Bits(0.8f), f32Bits(0.3f), f32Bits(0.55f), f32Bits(1.0f)})}};
    uint32_t shown = 0;
    if (radius > 0) {
        const float intensity = float((radius + 0.5) / 4.0);
        nodes.push_back({assemblyNodeWord(korvalith::binary::FilterKind_Blur + 1, kBlurLog2Size, kBlurLog2Size, 0,
                                          1 << 2 | 1 << 4),
                         words({0, f32Bits(1.0f), f32Bits(1.0f), f32Bits(intensity)})});
        shown = 1;
    }
    GraphSpec graph;
    graph.states = {StateSpec{0, 0xFFFFFFFF, nodes}};
    graph.outputs = {{1, imageOutput(KorvalithPixelFormat_RGBA8, 1), shown}};
    return writeAssembly(AssemblySpec{9, 0, {graph}});
}

// The package linked for an engine id; empty when linking failed.
testing::AlignedBytes linkFor(uint32_t engineId, const testing::Bytes& assembly) {
    testing::AlignedBytes binary;
    KorvalithLinkerContext_* linkerContext = nullptr;
    KorvalithLinkerHandle_* linker = nullptr;
    if (korvalithLinkerContextInit(&linkerContext, KorvalithLinkerApiVersion_Current, engineId) != 0) return binary;
    if (korvalithLinkerHandleInit(&linker, linkerContext) == 0) {
        const testing::Bytes package =
            testing::makePackage({{"assemblies/content/0000/graph.kvxasm", assembly}}, {"-m0=LZMA2"});
        const KorvalithLinkerPushAssemblyDesc desc{KorvalithLinkerPushAssemblyType_Memory, package.data(),
                                                   package.size(), 7};
        const void* data = nullptr;
        uint64_t size = 0;
        if (korvalithLinkerHandlePushAssemblyEx(linker, &desc) == 0 &&
            korvalithLinkerHandleLink(linker, &data, &size) == 0)
            binary = testing::AlignedBytes(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
        korvalithLinkerHandleRelease(linker);
    }
    korvalithLinkerContextRelease(linkerContext);
    return binary;
}

// The CPU engine library, loaded once, with its one context.
struct CpuEngine {
    testing::EngineLibrary library{"libkorvalith_sse2_blend.so"};
    KorvalithContext_* context = nullptr;
    CpuEngine() {
        if (library.loaded() && library.functions().contextInit(&context, nullptr, KorvalithApiVersion_Current, 0) != 0)
            context = nullptr;
    }
};
CpuEngine& cpuEngine() {
    static CpuEngine* const engine = new CpuEngine();
    return *engine;
}

// state.range(0): 0 the CPU engine, 1 this engine; range(1): r, 0 for the
// colour alone.
void BM_BlurNodeAgainstCpu(benchmark::State& state) {
    const bool onGl = state.range(0) == 1;
    const testing::EngineFunctions& engine = onGl ? testing::linkedEngineFunctions() : cpuEngine().library.functions();
    KorvalithContext_* engineContext = onGl ? context : cpuEngine().context;
    if (engineContext == nullptr) {
        state.SkipWithError("no CPU engine context");
        return;
    }
    const testing::AlignedBytes binary =
        linkFor(onGl ? KorvalithEngineID_ogl3 : KorvalithEngineID_sse2, blurAssembly(double(state.range(1))));
    if (binary.size() == 0) {
        state.SkipWithError("the package did not link");
        return;
    }
    testing::EngineTestHost host(engine, engineContext);
    for (auto _ : state) {
        KorvalithHandle_* handle = nullptr;
        if (engine.handleInit(&handle, engineContext, binary.data(), binary.size(), nullptr) != 0) {
            state.SkipWithError("no handle");
            break;
        }
        host.attach(handle);
        const bool rendered = host.render(handle, {0}) == 0 && host.takeOutput(handle, 0).levels.size() == 1;
        engine.handleRelease(handle);
        if (!rendered) {
            state.SkipWithError("no output");
            break;
        }
    }
    state.SetLabel(onGl ? "OpenGL engine" : "CPU engine");
}

} // namespace

BENCHMARK(BM_BlurNodeAgainstCpu)
    ->ArgNames({"gl", "r"})
    ->ArgsProduct({{0, 1}, {0, 4, 16, 64, 256}})
    ->Unit(benchmark::kMillisecond);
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
    setenv("LP_NUM_THREADS", "2", 0);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("MESA_SHADER_CACHE_DIR", KORVALITH_MESA_SHADER_CACHE_DIR, 0);
    pid_t xvfb = 0;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0') xvfb = startXvfb();
    KorvalithDevice_ platform{};
    const bool ready = xvfb >= 0 && korvalithContextInitImpl(&context, &platform, 0x1000A, 0) == 0;
    int status = 1;
    if (!ready) {
        std::fprintf(stderr, "no OpenGL engine context (Xvfb %s)\n", xvfb < 0 ? "failed to start" : "up");
    } else {
        benchmark::AddCustomContext("LP_NUM_THREADS", std::getenv("LP_NUM_THREADS"));
        benchmark::AddCustomContext("CPU engine workers", std::to_string(std::min(sysconf(_SC_NPROCESSORS_ONLN), 32L)));
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        status = 0;
    }
    if (context != nullptr) korvalithContextRelease(context);
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    return status;
}
