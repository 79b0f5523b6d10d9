// Shared by the tests that hold the GPU engines against the CPU engine:
// both engine libraries loaded in one process as a host loads them, one
// package linked for each engine's id, outputs compared after each
// output's channel order.
#pragma once

#include "korvalith/engine_binary.h"
#include "tests/e2e/gpu_engine_twin.h"
#include "tests/e2e/linked_render_fixture.h"
#include "tests/e2e/vk_validation_run.h"
#include "tests/support/gpu_harness/driver_environment.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace korvalith::testing {

constexpr uint8_t kNaturalOrder = 0xE4;

// The channel values of one pixel in logical order (R, G, B, A or grey),
// as doubles on the 0..1 scale of fixed-point formats.
inline std::vector<double> pixelOf(const RenderedOutput& output, uint32_t level, uint32_t pixel) {
    const RenderedLevel& image = output.levels[level];
    const uint8_t* bytes = image.bytes.data() + uint64_t(pixel) * image.unitBytes;
    const uint32_t format = output.texture.pixelFormat;
    const bool grey = format == KorvalithPixelFormat_L8 || format == KorvalithPixelFormat_L16 ||
                      format == KorvalithPixelFormat_L32F;
    const uint32_t channels = grey ? 1 : 4;
    const uint32_t channelBytes = image.unitBytes / channels;
    const uint8_t order = output.texture.channelOrder == 0 ? kNaturalOrder : output.texture.channelOrder;
    std::vector<double> values(channels);
    for (uint32_t c = 0; c < channels; ++c) {
        const uint8_t* at = bytes + (grey ? 0 : (order >> (2 * c) & 3)) * channelBytes;
        if (channelBytes == 1) {
            values[c] = *at / 255.0;
        } else if (channelBytes == 2) {
            uint16_t word;
            std::memcpy(&word, at, 2);
            values[c] = word / 65535.0;
        } else {
            float value;
            std::memcpy(&value, at, 4);
            values[c] = value;
        }
    }
    return values;
}

// Level 0 of a delivered output as the agreement measures read an image:
// components in logical order, on the 0..1 scale of fixed-point formats.
class DeliveredImage {
public:
    explicit DeliveredImage(const RenderedOutput& output) {
        const RenderedLevel& level = output.levels.at(0);
        width_ = level.width;
        height_ = level.height;
        for (uint32_t p = 0; p < width_ * height_; ++p) {
            const std::vector<double> pixel = pixelOf(output, 0, p);
            channels_ = uint32_t(pixel.size());
            components_.insert(components_.end(), pixel.begin(), pixel.end());
        }
    }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t channels() const { return channels_; }
    double at(uint32_t x, uint32_t y, uint32_t c) const { return components_[(y * width_ + x) * channels_ + c]; }

private:
    uint32_t width_ = 0, height_ = 0, channels_ = 0;
    std::vector<double> components_;
};

// On the 0..1 scale; float tolerances relative above 1.
// `byteSlack`: the tolerance of 8-bit formats in units of the last place.
inline double toleranceOf(uint32_t format, double slack, uint32_t byteSlack = 1) {
    const bool grey = format == KorvalithPixelFormat_L8 || format == KorvalithPixelFormat_L16 ||
                      format == KorvalithPixelFormat_L32F;
    switch (deliveredUnitBytes(format) / (grey ? 1 : 4)) {
    case 1: return byteSlack / 255.0 + 1e-9;
    case 2: return std::max(slack, 3.0 / 65535.0 + 1e-9);
    default: return std::max(slack, 1e-5);
    }
}

// What the driver reports of the OpenGL engine's context through
// GL_KHR_debug: errors and high-severity messages. The engine library is the
// one a host loads, which listens to no debug output, so the tests listen
// themselves: synchronous output on the engine's context, which is current
// on the thread that made it (this one) and stays so for the process.
inline std::vector<std::string>& glDebugErrors() {
    static std::vector<std::string> errors;
    return errors;
}

inline void GLAPIENTRY recordGlDebugError(GLenum, GLenum type, GLuint, GLenum severity, GLsizei,
                                          const GLchar* message, const void*) {
    if (type == GL_DEBUG_TYPE_ERROR || severity == GL_DEBUG_SEVERITY_HIGH) glDebugErrors().emplace_back(message);
}

// False when no context is current or the driver has no debug output.
inline bool listenToGlDebugOutput() {
    const auto messageCallback = reinterpret_cast<PFNGLDEBUGMESSAGECALLBACKPROC>(
        glXGetProcAddress(reinterpret_cast<const GLubyte*>("glDebugMessageCallback")));
    if (glXGetCurrentContext() == nullptr || messageCallback == nullptr) return false;
    glEnable(GL_DEBUG_OUTPUT);
    glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
    messageCallback(recordGlDebugError, nullptr);
    return true;
}

// The GPU engines the agreement tests run, each as a host loads it: the
// OpenGL engine draws on llvmpipe under the run's Xvfb, the Vulkan engine
// on lavapipe, which needs no display.
enum class GpuEngineKind : uint32_t { OpenGl, Vulkan };

struct GpuEngineLibrary {
    const char* file;
    uint32_t engineId;
    const char* name; // in test names
};

inline GpuEngineLibrary gpuEngineLibrary(GpuEngineKind kind) {
    return kind == GpuEngineKind::Vulkan
               ? GpuEngineLibrary{vulkanEngineFile(), KorvalithEngineID_vk, "Vulkan"}
               : GpuEngineLibrary{"libkorvalith_ogl3_blend.so", KorvalithEngineID_ogl3, "OpenGL"};
}

// The engines every parameterised agreement suite runs on.
inline ::testing::internal::ParamGenerator<GpuEngineKind> gpuEnginesUnderTest() {
    return ::testing::Values(GpuEngineKind::OpenGl, GpuEngineKind::Vulkan);
}

// Test names and messages name the engine.
inline void PrintTo(GpuEngineKind kind, std::ostream* out) { *out << gpuEngineLibrary(kind).name; }

struct GpuEngineName {
    std::string operator()(const ::testing::TestParamInfo<GpuEngineKind>& info) const {
        return gpuEngineLibrary(info.param).name;
    }
};

// Both engine libraries stay loaded, and each GPU engine keeps one context,
// for the whole process: releasing the OpenGL engine's context would close
// the display and unload Mesa's driver, whose own blocks LeakSanitizer
// could then no longer attribute to it. The tested GPU engine is the
// OpenGL one here and the suite's parameter in GpuAgreementTest.
class GlAgreementTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gpu::useSoftwareDriverDefaults();
        xServerUp = gpu::useTestXServer();
    }
    // The Vulkan engine's context goes with each suite, so that what it
    // holds is given back before the process's leak check; the driver stays
    // mapped, so that the check can still name the driver's own blocks.
    static void TearDownTestSuite() {
        LinkedEngine*& vulkan = gpuEngines()[uint32_t(GpuEngineKind::Vulkan)];
        if (vulkan == nullptr) return;
        vulkan->close();
        delete vulkan;
        vulkan = nullptr;
        expectNoLayerMessages("at the context's release");
    }
    virtual GpuEngineKind engineKind() const { return GpuEngineKind::OpenGl; }
    bool onOpenGl() const { return engineKind() == GpuEngineKind::OpenGl; }

    void SetUp() override {
        static const EngineLibrary* const cpuLibrary = new EngineLibrary("libkorvalith_sse2_blend.so");
        ASSERT_TRUE(cpuLibrary->loaded()) << cpuLibrary->error();
        cpu = std::make_unique<LinkedEngine>(cpuLibrary->functions(), KorvalithEngineID_sse2);
        ASSERT_NO_FATAL_FAILURE(cpu->open());
        ASSERT_NO_FATAL_FAILURE(openGpuEngine(engineKind(), gpuEngine));
        // The Vulkan engine is held to the OpenGL engine as well.
        if (engineKind() == GpuEngineKind::Vulkan) {
            LinkedEngine* openGl = nullptr;
            ASSERT_NO_FATAL_FAILURE(openGpuEngine(GpuEngineKind::OpenGl, openGl));
            openGlTwin = std::make_unique<OpenGlTwin>(*openGl);
            gpuEngine->setObserver(openGlTwin.get());
        }
    }
    void TearDown() override {
        if (gpuEngine != nullptr) gpuEngine->closeLinked();
        if (openGlTwin != nullptr) {
            gpuEngine->setObserver(nullptr);
            std::printf("[vulkan-opengl] %u outputs compared, %.2f s in the OpenGL twin\n", openGlTwin->compared(),
                        openGlTwin->seconds());
        }
        if (cpu != nullptr) cpu->close();
        if (onOpenGl() || openGlTwin != nullptr)
            for (const std::string& error : glDebugErrors()) ADD_FAILURE() << "GL error: " << error;
        if (!onOpenGl()) expectNoLayerMessages("during the test");
    }

    // The GPU engine of the kind, its library loaded and its context made
    // on first use, with a new linker.
    void openGpuEngine(GpuEngineKind kind, LinkedEngine*& opened) {
        if (kind == GpuEngineKind::OpenGl) {
            ASSERT_TRUE(xServerUp) << "the run's Xvfb is not up";
        }
        LinkedEngine*& engine = gpuEngines()[uint32_t(kind)];
        if (engine == nullptr) {
            // The libraries stay loaded for the process.
            static const EngineLibrary* libraries[2] = {};
            const GpuEngineLibrary library = gpuEngineLibrary(kind);
            const EngineLibrary*& loaded = libraries[uint32_t(kind)];
            if (loaded == nullptr) loaded = new EngineLibrary(library.file);
            ASSERT_TRUE(loaded->loaded()) << loaded->error();
            engine = new LinkedEngine(loaded->functions(), library.engineId);
        }
        static KorvalithDevice_ platform{};
        ASSERT_NO_FATAL_FAILURE(engine->open(&platform));
        if (kind == GpuEngineKind::OpenGl) {
            static const bool listening = listenToGlDebugOutput();
            ASSERT_TRUE(listening) << "no GL_KHR_debug output on the OpenGL engine's context";
            glDebugErrors().clear();
        } else if (vulkanValidationRun()) {
            ASSERT_TRUE(validationLayerLoaded()) << "the validation run has no validation layer";
        }
        opened = engine;
    }

    // Every pixel of every level within the tolerance (on the 0..1 scale,
    // relative above 1).
    static void expectAgreement(const RenderedOutput& expected, const RenderedOutput& actual, double tolerance,
                                const std::string& name) {
        for (uint32_t level = 0; level < expected.levels.size(); ++level) {
            ASSERT_EQ(actual.levels[level].bytes.size(), expected.levels[level].bytes.size()) << name;
            const uint32_t pixels = expected.levels[level].width * expected.levels[level].height;
            for (uint32_t p = 0; p < pixels; ++p) {
                const std::vector<double> want = pixelOf(expected, level, p), got = pixelOf(actual, level, p);
                for (uint32_t c = 0; c < want.size(); ++c) {
                    const double allowed = tolerance * std::max(1.0, std::fabs(want[c]));
                    ASSERT_LE(std::fabs(got[c] - want[c]), allowed)
                        << name << " level " << level << " pixel " << p << " channel " << c << ": " << got[c]
                        << " against " << want[c];
                }
            }
        }
    }

    // Output i of the linked graph rendered on both engines; each must give
    // one level, of the same size and format.
    void renderOnBoth(uint32_t i, const std::string& name, RenderedOutput& expected, RenderedOutput& actual) {
        ASSERT_EQ(cpu->host->render(cpu->handle, {i}), 0u) << name;
        ASSERT_EQ(gpuEngine->host->render(gpuEngine->handle, {i}), 0u) << name;
        expected = cpu->host->takeOutput(cpu->handle, i);
        actual = gpuEngine->host->takeOutput(gpuEngine->handle, i);
        ASSERT_EQ(expected.levels.size(), 1u) << name;
        ASSERT_EQ(actual.levels.size(), 1u) << name << ": the GPU engine gave no output";
        EXPECT_EQ(actual.texture.width, expected.texture.width) << name;
        EXPECT_EQ(actual.texture.height, expected.texture.height) << name;
        EXPECT_EQ(actual.texture.pixelFormat, expected.texture.pixelFormat) << name;
    }

    static LinkedEngine* (&gpuEngines())[2] {
        static LinkedEngine* engines[2] = {};
        return engines;
    }

    static inline bool xServerUp = false;
    std::unique_ptr<LinkedEngine> cpu;
    LinkedEngine* gpuEngine = nullptr; // the tested GPU engine
    std::unique_ptr<OpenGlTwin> openGlTwin; // the OpenGL engine following the Vulkan engine
};

// The same suites on every GPU engine under test, each against the CPU
// engine.
class GpuAgreementTest : public GlAgreementTest, public ::testing::WithParamInterface<GpuEngineKind> {
protected:
    GpuEngineKind engineKind() const override { return GetParam(); }
};

#define KORVALITH_GPU_AGREEMENT_SUITE(suite) \
    INSTANTIATE_TEST_SUITE_P(Engines, suite, ::korvalith::testing::gpuEnginesUnderTest(), \
                             ::korvalith::testing::GpuEngineName())

} // namespace korvalith::testing
