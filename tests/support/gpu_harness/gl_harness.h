// A test-only OpenGL harness: draws one full-screen pass of a "#version 330"
// fragment program on Mesa's llvmpipe, through EGL's surfaceless platform
// (no X server), into an RGBA 32-bit float target, and reads the floats back.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/gpu_harness/fragment_program.h"

namespace korvalith::testing::gpu {

struct GlState;

// Wall-clock seconds of the stages of one draw, for benchmarks. llvmpipe
// compiles a program's machine code at its first draw, so `firstDraw`
// holds that compile and `fastestDraw` the fastest of `extraDraws` more
// draws of the same program into the same target (each to glFinish).
struct DrawTiming {
    uint32_t extraDraws = 0;
    double build = 0; // compile and link
    double firstDraw = 0;
    double fastestDraw = 0;
};

class GlHarness {
public:
    // The process's one harness, made on first use (a 3.2 core context; the
    // driver's start-up costs most of a second) and kept to the end of the
    // process. When that failed, every call gives the same reason. The
    // first call sets the driver's defaults in the environment
    // (driver_environment.h), so make it before starting other threads.
    static Expected<GlHarness*, std::string> instance();

    // Draws `program` at width x height (see fragment_program.h for the
    // layout of the result). A shader that does not compile or link, a
    // texture or uniform the driver refuses, or any GL error gives a
    // message; nothing aborts. Draws are serialised.
    // With `timing`, the stages are timed as it describes.
    Expected<std::vector<float>, std::string> drawFragment(const FragmentProgram& program, uint32_t width = 16,
                                                           uint32_t height = 16, DrawTiming* timing = nullptr);

    // GL_RENDERER and GL_VERSION of the context, as the driver gives them.
    const std::string& renderer() const { return renderer_; }
    const std::string& version() const { return version_; }

    ~GlHarness();
    GlHarness(const GlHarness&) = delete;
    GlHarness& operator=(const GlHarness&) = delete;

private:
    GlHarness() = default;
    static Expected<std::unique_ptr<GlHarness>, std::string> create();

    std::unique_ptr<GlState> state_;
    std::string renderer_;
    std::string version_;
    std::mutex drawing_;
};

} // namespace korvalith::testing::gpu
