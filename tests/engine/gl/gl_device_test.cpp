// The OpenGL engine's GLX device on llvmpipe under the run's Xvfb: bring-up
// and its failures, the context without a device, release and restore.
#include "engine/core/context.h"
#include "engine/gl/gl_api.h"
#include "engine/gl/gl_device.h"
#include "engine/gl/gl_state.h"
#include "engine/gpu/gpu_backend.h"
#include "engine/gpu/gpu_context.h"
#include "korvalith/engine_api.h"
#include "tests/support/engine_binary_builder.h"
#include "tests/support/gl_test_engine.h"
#include "tests/support/test_graphs.h"

#include <GL/glx.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <thread>

using korvalith::engine::gl::BringUpResult;
using korvalith::engine::gl::glxDevice;
using korvalith::testing::gl::glCalls;
using korvalith::testing::gl::resetGlCalls;

namespace {

constexpr uint32_t kApiVersion = 0x1000A;

// The count includes the directory's own entries and the descriptor opendir itself uses. These are
// the same at each call, so compare two counts and don't read one as an exact number. It is 0 if
// the directory can't be opened.
int openDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

bool deviceRecordEmpty() {
    const auto& device = glxDevice();
    return device.display == nullptr && device.window == 0 && device.colormap == 0 && device.context == nullptr;
}

// Runs in a process of its own: brings the device up with the step failing
// (result 1 for want of a display), checks that context creation answers 19
// and that nothing the bring-up opened is left: no context, no display
// connection (its descriptor; the X server frees the window and colormap
// of a closed connection in any case). Exits 0 when every check holds;
// each failed check is printed.
[[noreturn]] void failBringUpAndExit(BringUpResult step) {
    int failures = 0;
    // Failures are counted and printed instead of asserted, because this process reports to the
    // parent test through its exit code alone.
    auto check = [&](bool holds, const char* what) {
        if (!holds) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
        }
    };
    // Removing the variable outlasts the forced failure, which is why the second attempt further
    // down is expected to fail again for this step.
    if (step == BringUpResult::NoDisplay) unsetenv("DISPLAY");
    korvalith::engine::gl::forcedBringUpFailure = step;
    // Must be taken before the first attempt, so that a display connection left open shows up as a
    // higher count afterwards.
    const int descriptorsBefore = openDescriptors();

    KorvalithDevice_ platform{};
    KorvalithContext_* context = nullptr;
    check(korvalithContextInitImpl(&context, &platform, kApiVersion, 0) == KorvalithErrorCode_PlatformInitFailed,
          "context creation answers 19");
    check(context == nullptr, "no context handed out");
    check(deviceRecordEmpty(), "display, window, colormap and context closed");
    check(glXGetCurrentContext() == nullptr, "no GL context current");
    check(openDescriptors() == descriptorsBefore, "the display connection closed");

    // The claim went back with the failure: the next attempt can succeed.
    korvalith::engine::gl::forcedBringUpFailure = BringUpResult::Current;
    const KorvalithErrorCode again = korvalithContextInitImpl(&context, &platform, kApiVersion, 0);
    if (step == BringUpResult::NoDisplay) {
        check(again == KorvalithErrorCode_PlatformInitFailed, "still no display: 19 again");
    } else {
        check(again == KorvalithErrorCode_None, "a later bring-up succeeds");
        if (again == KorvalithErrorCode_None) check(korvalithContextRelease(context) == 0, "release");
    }
    std::fflush(stderr);
    // Leaves without running exit handlers or static destructors, which is why stderr is flushed
    // first.
    std::_Exit(failures == 0 ? 0 : 1);
}

class GlBringUpFailure : public ::testing::TestWithParam<BringUpResult> {};

} // namespace

namespace korvalith::engine::gl {
// GoogleTest finds this through the namespace of its argument, so it must stand in the namespace
// of BringUpResult; inside the unnamed namespace it would not be found.
void PrintTo(BringUpResult result, std::ostream* os) { *os << "bring-up result " << uint32_t(result); }
} // namespace korvalith::engine::gl

namespace {

class GlDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(korvalith::testing::gl::testXServerUp()) << "the run's Xvfb is not up"; }
    // Releases whatever the test left behind. A test that releases the context itself must set the
    // pointer to null, or it would be released a second time here.
    void TearDown() override {
        if (context != nullptr) {
            EXPECT_EQ(korvalithContextRelease(context), 0u);
        }
    }
    KorvalithDevice_ platform{};
    KorvalithContext_* context = nullptr;
};

} // namespace

TEST_P(GlBringUpFailure, AnswersPlatformFailureAndClosesWhatItOpened) {
    ASSERT_TRUE(korvalith::testing::gl::testXServerUp()) << "the run's Xvfb is not up";
    // This style starts the test binary afresh for the child instead of continuing from a bare
    // fork. The changed environment and the forced failure stay in the child, so the parameters
    // don't affect each other.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(failBringUpAndExit(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(EveryStep, GlBringUpFailure,
                         ::testing::Values(BringUpResult::NoDisplay, BringUpResult::OldGlx,
                                           BringUpResult::NoFramebufferConfig, BringUpResult::NoVisual,
                                           BringUpResult::NoWindow, BringUpResult::NoContextCreator,
                                           BringUpResult::NoDirectContext, BringUpResult::NotCurrent),
                         [](const auto& info) { return "Result" + std::to_string(uint32_t(info.param)); });

TEST_F(GlDeviceTest, BringsUpACurrentCoreContext) {
    ASSERT_EQ(korvalithContextInitImpl(&context, &platform, kApiVersion, 0), 0u);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->noDevice, 0u);
    EXPECT_TRUE(korvalith::engine::gl::isContextCurrent());
    // The handle given to the host is the GLX context itself, not a wrapper around it.
    EXPECT_EQ(korvalithContextGetOpaqueGraphicsDevice(context), static_cast<void*>(glXGetCurrentContext()));
    EXPECT_TRUE(glXIsDirect(glxDevice().display, glxDevice().context));

    GLint profile = 0;
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    EXPECT_NE(profile & GL_CONTEXT_CORE_PROFILE_BIT, 0);
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    // Major and minor combine into one number, 3.2 giving 32, so the lower limit is version 3.2.
    EXPECT_GE(major * 10 + minor, 32);

    // A second creation while the first context lives must be refused, leave the output pointer
    // null and not disturb the context that is current.
    KorvalithContext_* second = nullptr;
    EXPECT_EQ(korvalithContextInitImpl(&second, &platform, kApiVersion, 0), KorvalithErrorCode_ContextExists);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(korvalith::engine::gl::isContextCurrent());
}

// The test build hears GL errors through the driver's debug output, which
// the core profile context gives without being a debug context.
TEST_F(GlDeviceTest, AGlErrorFailsTheTest) {
    ASSERT_EQ(korvalithContextInitImpl(&context, &platform, kApiVersion, 0), 0u);
    // 0x1234 is no valid capability, so glEnable raises an error. The macro passes when the
    // statement causes exactly one non-fatal failure containing this text on the calling thread,
    // so the report has to arrive before the call is over.
    EXPECT_NONFATAL_FAILURE(glEnable(0x1234), "GL error");
}

TEST_F(GlDeviceTest, DeviceFactsAndCapabilities) {
    ASSERT_EQ(korvalithContextInitImpl(&context, &platform, kApiVersion, 0), 0u);
    using namespace korvalith::engine;
    gpu::GpuBackendRecord& backend = gpuContextOf(*context).backend;
    ASSERT_EQ(backend.device, &gpu::gpuDeviceState());
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    ASSERT_GE(maxSize, 8192);
    // The answer is a logarithm and stops at 14: a driver offering 32768 still gives 14. The check
    // for 8192 above leaves 13 as the one other value.
    EXPECT_EQ(gpu::maxTextureLog2Size(*backend.device, 2), maxSize >= 16384 ? 14u : 13u);
    EXPECT_EQ(gpu::maxTextureLog2Size(*backend.device, 1), 0u);
    EXPECT_EQ(gpu::deviceMemoryLimit(*backend.device), -1);
    // The table is indexed by type * 4 + slot. In all four types, slots 0 and 2 have every bit set
    // and slots 1 and 3 have none.
    for (uint32_t type = 0; type < 4; ++type) {
        for (uint32_t slot = 0; slot < 4; ++slot)
            EXPECT_EQ(backend.caps.usage[type * 4 + slot], slot == 0 || slot == 2 ? 0xFF : 0x00)
                << "type " << type << " slot " << slot;
    }
    EXPECT_EQ(gpu::gpuBackendTraits().recordSize, 96u);
    EXPECT_EQ(gpu::gpuBackendTraits().rgba8Order, uint32_t(gpu::ChannelOrder_BGRA));
    gpu::waitGpuIdle(*backend.device);
}

TEST_F(GlDeviceTest, RestoreReestablishesTheKnownState) {
    ASSERT_EQ(korvalithContextInitImpl(&context, &platform, kApiVersion, 0), 0u);
    using namespace korvalith::engine;
    gpu::GpuDeviceState& device = gpu::gpuDeviceState();
    // Plants a false value in the remembered blend code, so that the check below proves the
    // restore reset it.
    gpuContextOf(*context).backend.blendCode = 0x1234;
    // Other code changes GL state behind the engine's back.
    glEnable(GL_BLEND);
    glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    ASSERT_EQ(korvalithContextRestoreStates(context), 0u);
    EXPECT_EQ(gpuContextOf(*context).backend.blendCode, gpu::kUnknownBlendCode);
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    GLboolean mask[4] = {};
    glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    EXPECT_TRUE(mask[0] && mask[1] && mask[2] && mask[3]);
    GLint framebuffer = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    // The binding must be the engine's own framebuffer again, not the default one bound above.
    EXPECT_EQ(uint32_t(framebuffer), device.framebuffer);
    GLint alignment = 0;
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    // GL starts with an alignment of 4, which would pad a two-pixel row of one-byte texels to 4
    // bytes. At 1 the rows are tightly packed.
    EXPECT_EQ(alignment, 1);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    EXPECT_EQ(alignment, 1);
    EXPECT_EQ(device.program, gl::kNoGlName);
    // The remembered program and viewport go back to values that match no real state; a width of
    // -1 can't equal an actual viewport.
    EXPECT_EQ(device.viewportWidth, -1);
}

TEST_F(GlDeviceTest, ReleaseAnswersSevenForAForeignContext) {
    ASSERT_EQ(korvalithContextInitImpl(&context, &platform, kApiVersion, 0), 0u);
    // An object that did not come from context creation. Releasing it or null must be refused
    // without touching the live context, which the restore below confirms still works.
    KorvalithContext_ foreign;
    EXPECT_EQ(korvalithContextRelease(&foreign), KorvalithErrorCode_InvalidContext);
    EXPECT_EQ(korvalithContextRelease(nullptr), KorvalithErrorCode_InvalidContext);
    EXPECT_TRUE(korvalith::engine::gl::isContextCurrent()); // nothing changed
    EXPECT_EQ(korvalithContextRestoreStates(context), 0u);
    EXPECT_EQ(korvalithContextRelease(context), 0u);
    context = nullptr;
    EXPECT_TRUE(deviceRecordEmpty());
    EXPECT_EQ(glXGetCurrentContext(), nullptr);
}

TEST(GlVersion, AcceptedVersionStrings) {
    // Static because lambdas without captures are needed to convert to plain function pointers,
    // and those can still reach a static local.
    static int asked = 0;
    auto present = [] { return ++asked, true; };
    auto missing = [] { return ++asked, false; };
    struct Case {
        const char* version;
        bool (*extensions)();
        bool accepted;
        // How often the extension query should run. In the table, 3.x versions depend on it, while
        // higher majors are accepted and lower ones refused without asking.
        int asks;
    };
    // "10.2" shows that the whole major number counts: judged by its first digit it would be
    // refused like "1.4". A null version is refused without asking.
    const Case cases[] = {
        {"4.5 (Core Profile) Mesa 22.3.6", missing, true, 0},
        {"3.1 Mesa", missing, false, 1},
        {"3.3 Mesa", present, true, 1},
        {"2.1 Mesa", present, false, 0},
        {"1.4", present, false, 0},
        {"0.9", present, false, 0},
        {"10.2", missing, true, 0},
        {"", missing, true, 0},
        {nullptr, present, false, 0},
    };
    for (const Case& c : cases) {
        asked = 0;
        EXPECT_EQ(korvalith::engine::gl::glVersionAccepted(c.version, c.extensions), c.accepted)
            << (c.version != nullptr ? c.version : "(none)");
        EXPECT_EQ(asked, c.asks) << (c.version != nullptr ? c.version : "(none)");
    }
}

// Restoring moves the engine's GL work to the calling thread, once the
// thread that held the context has let it go.
TEST_F(GlDeviceTest, RestoreMovesTheContextToTheCallingThread) {
    ASSERT_EQ(korvalithContextInitImpl(&context, &platform, kApiVersion, 0), 0u);
    // A GLX context can be current on one thread at a time, so this thread must let go before the
    // other can take it.
    ASSERT_TRUE(glXMakeCurrent(glxDevice().display, None, nullptr));
    // Both results start at failing values, so they pass only if the thread really set them. They
    // are read after join(), once the writes are complete.
    KorvalithErrorCode onceFree = KorvalithErrorCode_PlatformInitFailed;
    bool currentThere = false;
    std::thread([&] {
        onceFree = korvalithContextRestoreStates(context);
        currentThere = korvalith::engine::gl::isContextCurrent();
        // The worker lets go before it ends, otherwise the last restore could not bind the context
        // to this thread again.
        glXMakeCurrent(glxDevice().display, None, nullptr);
    }).join();
    EXPECT_EQ(onceFree, 0u);
    EXPECT_TRUE(currentThere);
    EXPECT_EQ(korvalithContextRestoreStates(context), 0u); // back on this thread
}

// Without platform data the context serves descriptions only: the GLX
// context exists, but no GL entry point is loaded and no GL call is made,
// at creation, restore, handle start or release.
TEST_F(GlDeviceTest, WithoutPlatformDataNoGlCallIsMade) {
    // The counter is cleared before creation and read after release, so the final zero covers the
    // context's whole life.
    resetGlCalls();
    ASSERT_EQ(korvalithContextInitImpl(&context, nullptr, kApiVersion, 0), 0u);
    EXPECT_EQ(context->noDevice, 1u);
    EXPECT_TRUE(korvalith::engine::gl::isContextCurrent());
    EXPECT_EQ(korvalithContextRestoreStates(context), KorvalithErrorCode_NoDevice);

    korvalith::testing::EngineBinaryBuilder builder(KorvalithEngineID_ogl3);
    const uint32_t node = korvalith::testing::addUniform(builder, 0.5f);
    builder.addImageOutput(1, node, KorvalithPixelFormat_L8);
    const korvalith::testing::BuiltBinary binary = builder.build();
    KorvalithHandle_* handle = nullptr;
    // The package loads without a device; the refusal comes when the handle is started, and the
    // handle still has to be released.
    ASSERT_EQ(korvalithHandleInit(&handle, context, binary.bytes.data(), binary.bytes.size(), nullptr), 0u);
    EXPECT_EQ(korvalithHandleStart(handle, 0), KorvalithErrorCode_NoDevice);
    EXPECT_EQ(korvalithHandleRelease(handle), 0u);

    EXPECT_EQ(korvalithContextRelease(context), 0u);
    context = nullptr;
    EXPECT_EQ(glCalls(), 0u);
    EXPECT_TRUE(deviceRecordEmpty());
}
