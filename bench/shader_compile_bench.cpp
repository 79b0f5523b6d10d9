// The shader compiler over the GLSL 450 texts that the function-graph
// emitter writes for random graphs: the GPU engine layer's options (no
// optimisation, debug information stripped) against the performance and
// size recipes and against glslang alone (no optimiser run), shader by
// shader in the same iterations. Reported as ratios (recipe time / option-1
// time, above 1 when option 1 is cheaper) and as module sizes.
#include "korvalith/render/qvr_shader_compiler.h"
#include "render/shaders/shader_compiler.h"
#include "tests/support/function_oracles/glsl_records.h"
#include "tests/support/function_oracles/random_function_graph.h"

#include <glslang/Public/ShaderLang.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using namespace korvalith::render;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kGraphs = 200;

const std::vector<std::string>& corpus() {
    static const std::vector<std::string> texts = [] {
        korvalith::testing::RandomFunctionGraphs graphs(0x5EED5B1D);
        std::vector<std::string> out;
        for (uint32_t i = 0; i < kGraphs; ++i) {
            const auto generated = graphs.next();
            const auto record = korvalith::testing::emitGlslRecord(generated.graph, generated.world, 1);
            if (const auto view = korvalith::testing::readGlslRecord(record.bytes))
                out.push_back(view->text);
        }
        return out;
    }();
    return texts;
}

void* allocate(void*, uint64_t size, uint32_t align) { return std::aligned_alloc(align, (size + 15) / 16 * 16); }
void release(void*, void* pointer) { std::free(pointer); }
const QVRAllocator allocator{allocate, nullptr, release, nullptr};

// Seconds and blob bytes of one compile; aborts the run on a failure.
std::pair<double, uint64_t> compileOnce(const std::string& text, uint32_t options, benchmark::State& state) {
    QVRShaderSourceDesc2 desc{};
    desc.code = text.data();
    desc.codeSize = text.size();
    desc.entryPoint = "main";
    desc.stage = QVRShaderStage_Fragment;
    desc.options = options;
    QVRBlob out{};
    const auto start = Clock::now();
    const uint32_t status = compileShader2(&desc, QVRShaderBinaryType_SpirV, &allocator, &out);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (status != 0)
        state.SkipWithError("a corpus text failed to compile");
    std::free(out.data);
    return {seconds, out.size};
}

void BM_OptionOneAgainstRecipes(benchmark::State& state) {
    const std::vector<std::string>& texts = corpus();
    // Option 1 first: the reference every ratio divides by.
    constexpr std::array<uint32_t, 4> options = {QVRShaderOption_NoOptimization, 0,
                                                 QVRShaderOption_OptimizeSize,
                                                 QVRShaderOption_NoOptimization | QVRShaderOption_KeepDebugInfo};
    std::array<double, 4> seconds{};
    std::array<double, 4> bytes{};
    for (auto _ : state)
        for (const std::string& text : texts)
            for (size_t i = 0; i < options.size(); ++i) {
                const auto [time, size] = compileOnce(text, options[i], state);
                seconds[i] += time;
                bytes[i] += double(size);
            }
    const double shaders = double(state.iterations()) * double(texts.size());
    const char* names[] = {"option1", "performance", "size", "glslang_only"};
    for (size_t i = 0; i < options.size(); ++i) {
        state.counters[std::string(names[i]) + "_us"] = seconds[i] / shaders * 1e6;
        state.counters[std::string(names[i]) + "_bytes"] = bytes[i] / shaders;
    }
    state.counters["performance/option1"] = seconds[1] / seconds[0];
    state.counters["size/option1"] = seconds[2] / seconds[0];
    state.counters["glslang_only/option1"] = seconds[3] / seconds[0];
    state.counters["bytes_performance/option1"] = bytes[1] / bytes[0];
    state.counters["shaders"] = double(texts.size());
}
BENCHMARK(BM_OptionOneAgainstRecipes)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv) {
    glslang::InitializeProcess();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    glslang::FinalizeProcess();
    return 0;
}
