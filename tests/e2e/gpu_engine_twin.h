// The two GPU engines held to each other: while a suite runs on the Vulkan
// engine, the OpenGL engine follows it as its twin. Every package the
// Vulkan engine links is linked for the OpenGL engine's id too, every job
// and input value its handle gets is given to the twin's handle, and every
// output taken from the Vulkan engine is taken from the twin as well and
// compared with it, component by component after each output's channel
// order.
//
// The bound is one step of the output's format: 1/255 at 8 bits, 1/65535
// at 16 bits. Float outputs have no step of their own; they are held to
// 1e-5, relative above 1, the bound float outputs of the same programs are
// held to against the CPU engine, a little below one 16-bit step: both
// drivers compile the programs with the same LLVM back end, from GLSL on
// one side and from SPIR-V on the other, and the two front ends order and
// fuse a few operations differently, which moves long sums (a directional
// blur's taps) by a few tens of ulps and a sampling position by an ulp,
// which a bilinear read of a steep edge magnifies by the texture's size.
// Block-compressed outputs are decoded and held to the 8-bit bound.
//
// Differences the engines have by definition show where a suite's output
// goes past the bound through them; each such output is an entry of
// kKnownDifferences (gpu_engine_twin.cpp), which names the difference and
// the largest size it may reach there, and which must go past the bound
// (an entry the output no longer needs fails too). The differences the two
// engines are specified to have are rendered on purpose, each checked, by
// GpuEngineDifferenceTest (gpu_engine_difference_test.cpp).
#pragma once

#include "tests/e2e/linked_render_fixture.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace korvalith::testing {

inline constexpr double kFloatBound = 1e-5;

// How two deliveries of one output lie apart.
struct TwinDifference {
    bool comparable = false; // same size, format and level count
    std::string mismatch;    // why not, when not
    // The largest difference of any component, in steps of the format
    // (decoded 8-bit steps for block formats; relative above 1 for float
    // formats).
    double largestSteps = 0;
    double largestAbsolute = 0;
    uint64_t componentsBeyond = 0; // beyond the bound
    uint64_t components = 0;
    uint32_t firstBeyondPixel = 0, firstBeyondLevel = 0;
    double firstBeyondOwn = 0, firstBeyondTwin = 0;
};

// Compares output `twin` with output `own` within the bound above.
TwinDifference compareDeliveries(const RenderedOutput& own, const RenderedOutput& twin);

// The OpenGL engine following a Vulkan engine's LinkedEngine (its observer).
// Failures name the output and the test's scoped traces.
class OpenGlTwin final : public LinkedEngineObserver {
public:
    explicit OpenGlTwin(LinkedEngine& openGl) : twin_(openGl) {}

    void opened() override;
    void linked(const Bytes& package) override;
    void closedLinked() override;
    void rendered(std::span<const uint32_t> outputs, uint64_t userValue) override;
    void inputSet(uint32_t input, uint32_t type, std::initializer_list<float> values) override;
    void taken(uint32_t output, const RenderedOutput& rendered) override;

    // The OpenGL engine's LinkedEngine, for what a test gives the handle
    // itself (host images).
    LinkedEngine& engine() { return twin_; }
    uint32_t compared() const { return compared_; }
    // Seconds spent linking, rendering, taking and comparing for the twin.
    double seconds() const { return seconds_; }

private:
    // Adds the time from its making to its end to the twin's.
    class Timed {
    public:
        explicit Timed(double& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
        ~Timed() { total_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

    private:
        double& total_;
        std::chrono::steady_clock::time_point start_;
    };

    LinkedEngine& twin_;
    uint32_t compared_ = 0;
    double seconds_ = 0;
};

} // namespace korvalith::testing
