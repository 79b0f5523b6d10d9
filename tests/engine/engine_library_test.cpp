// Loads each engine library as a host does (dlopen, then dlsym by name) and
// checks the interface it exports.
#include "korvalith/engine_api.h"
#include "tests/support/gpu_harness/driver_environment.h"
#include "korvalith_test_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

// Each parameter row pairs a library file with the ids, name and traits expected of it. Suite
// set-up chooses the software drivers and the X server before a library is opened, SetUp opens the
// row's file, and the tests resolve functions through bind and call them by pointer until TearDown
// closes the library. Two derived fixtures let one backend's own tests run with that backend's row
// alone. The function declared here is compiled as C and returns the device record's size as a C
// compiler lays it out.
extern "C" int korvalithEngineHeaderIsC(void);

namespace {

// Names that every library must export, whatever its backend. The static_assert in the binding
// test pins the count at 31, so a name added here must be counted there too.
const char* const kInterfaceFunctions[] = {
    "korvalithGetCurrentVersionImpl", "korvalithGetCurrentVersion",      "korvalithContextInitImpl",
    "korvalithContextInit",           "korvalithContextRelease",         "korvalithContextSetCallback",
    "korvalithContextMemoryFree",     "korvalithContextTextureRelease",  "korvalithContextRestoreStates",
    "korvalithContextGetOpaqueGraphicsDevice",
    "korvalithHandleInit",            "korvalithHandleRelease",          "korvalithHandleGetDesc",
    "korvalithHandleGetOutputDesc",   "korvalithHandleGetInputDesc",     "korvalithHandleGetInputImageDesc",
    "korvalithHandleSetUserData",     "korvalithHandleGetUserData",      "korvalithHandleGetParentContext",
    "korvalithHandleSetMaxNodeSize",  "korvalithHandlePushOutputs",      "korvalithHandlePushSetInput",
    "korvalithHandleFlush",           "korvalithHandleSyncSetLabel",     "korvalithHandleSyncGetLabel",
    "korvalithHandleStart",           "korvalithHandleStop",             "korvalithHandleSwitchHard",
    "korvalithHandleGetState",        "korvalithHandleGetOutputs",       "korvalithHandleTransferCache",
};

struct EngineLibrary {
    const char* file;
    uint32_t engineId;
    // Id reported by the older one-argument version call. It can differ from engineId: the SSE2
    // row expects 19 from the newer call and 0 from this one.
    uint32_t legacyEngineId;
    const char* name;
    // Decides two expectations: whether korvalithContextJoinChildrenThread is exported, and
    // whether a second context is refused while the first is alive.
    bool gpu;
    bool bringsUpADevice; // here: every engine (the OpenGL one under the run's Xvfb, the Vulkan one on lavapipe)
    bool needsDisplay;    // the OpenGL engine's GLX context
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the struct's
// namespace. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const EngineLibrary& library, std::ostream* os) { *os << library.file; }

class EngineLibraryTest : public ::testing::TestWithParam<EngineLibrary> {
protected:
    static void SetUpTestSuite() {
        korvalith::testing::gpu::useSoftwareDriverDefaults();
        xServerUp = korvalith::testing::gpu::useTestXServer();
    }
    void SetUp() override {
        if (GetParam().needsDisplay) {
            // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown,
            // which is why TearDown checks library for null.
            ASSERT_TRUE(xServerUp) << "the run's Xvfb is not up";
        }
        const std::string path = std::string(KORVALITH_ENGINE_DIR) + "/" + GetParam().file;
        // Never unmapped, although closed: a leak of the engine's own is
        // reported with its frames named (the drivers it loads are kept by
        // useSoftwareDriverDefaults).
        library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        // RTLD_NOW resolves every undefined function while loading, so a missing dependency shows
        // up here with dlerror's text and not at some later call.
        ASSERT_NE(library, nullptr) << dlerror();
    }
    void TearDown() override {
        if (library != nullptr) dlclose(library);
    }
    template <typename Fn>
    Fn bind(const char* name) {
        // Nothing checks Fn against the exported function, so the caller must spell the signature
        // exactly. A missing name gives null.
        return reinterpret_cast<Fn>(dlsym(library, name));
    }
    void* library = nullptr;
    static inline bool xServerUp = false;
};

} // namespace

TEST(EngineHeader, CompilesAsC) { EXPECT_EQ(korvalithEngineHeaderIsC(), 128); }

TEST_P(EngineLibraryTest, BindsEveryInterfaceFunctionByName) {
    static_assert(sizeof(kInterfaceFunctions) / sizeof(kInterfaceFunctions[0]) == 31);
    for (const char* name : kInterfaceFunctions) EXPECT_NE(dlsym(library, name), nullptr) << name;
    // Comparing the two booleans fails both ways: when a GPU library lacks the function and when
    // the CPU library exports it.
    EXPECT_EQ(dlsym(library, "korvalithContextJoinChildrenThread") != nullptr, GetParam().gpu);
}

TEST_P(EngineLibraryTest, VersionRecordAsTheHostReadsIt) {
    auto getVersionImpl = bind<void (*)(KorvalithVersion*, uint32_t)>("korvalithGetCurrentVersionImpl");
    auto getVersion = bind<void (*)(KorvalithVersion*)>("korvalithGetCurrentVersion");
    ASSERT_NE(getVersionImpl, nullptr);
    ASSERT_NE(getVersion, nullptr);

    KorvalithVersion version;
    // The 0xEE fill makes bytes the library leaves alone recognisable, and shows that the fields
    // expected to be zero were really written.
    std::memset(&version, 0xEE, sizeof(version));
    getVersionImpl(&version, 0x1000A);
    EXPECT_EQ(version.engineId, GetParam().engineId);
    EXPECT_STREQ(version.name, GetParam().name);
    EXPECT_EQ(version.interfaceVersion, 0x1000Au);
    EXPECT_EQ(version.formatVersion, 14u);
    EXPECT_EQ(version.contextInitWord, 0u);

    std::memset(&version, 0xEE, sizeof(version));
    getVersion(&version);
    EXPECT_EQ(version.engineId, GetParam().legacyEngineId);
    unsigned char tail[12];
    std::memset(tail, 0xEE, sizeof(tail));
    // The older call must not write past byte 52: the 12 bytes checked are 52 to 63, the end of
    // the 64-byte record.
    EXPECT_EQ(std::memcmp(reinterpret_cast<unsigned char*>(&version) + 52, tail, sizeof(tail)), 0);

    std::memset(&version, 0xEE, sizeof(version));
    getVersionImpl(&version, 0x10001);
    // A host announcing 0x10001 still reads the library's own 0x1000A, while formatVersion keeps
    // its fill because it is not written for so old a caller.
    EXPECT_EQ(version.interfaceVersion, 0x1000Au);
    EXPECT_EQ(version.formatVersion, 0xEEEEEEEEu);
    // There is no result to compare: the check is that a null record returns without a crash.
    getVersionImpl(nullptr, 0x1000A);
}

TEST_P(EngineLibraryTest, ContextLifecycleThroughTheLibrary) {
    auto init = bind<KorvalithErrorCode (*)(KorvalithContext_**, KorvalithDevice_*, uint32_t, uint32_t)>(
        "korvalithContextInitImpl");
    auto release = bind<KorvalithErrorCode (*)(KorvalithContext_*)>("korvalithContextRelease");
    ASSERT_NE(init, nullptr);
    ASSERT_NE(release, nullptr);
    KorvalithContext_* context = nullptr;
    EXPECT_EQ(init(nullptr, nullptr, 0x1000A, 0), KorvalithErrorCode_InvalidArgument);
    EXPECT_EQ(init(&context, nullptr, 0x2000A, 0), KorvalithErrorCode_UnsupportedApiVersion);
    EXPECT_EQ(release(nullptr), KorvalithErrorCode_InvalidContext);
    KorvalithDevice_ platform{};
    const KorvalithErrorCode code = init(&context, &platform, 0x1000A, 0);
    if (GetParam().bringsUpADevice) {
        ASSERT_EQ(code, 0u);
        if (GetParam().gpu) {
            KorvalithContext_* second = nullptr;
            // The first context is still alive here, so a GPU engine must refuse another one in
            // the same process.
            EXPECT_EQ(init(&second, &platform, 0x1000A, 0), KorvalithErrorCode_ContextExists);
        }
        EXPECT_EQ(release(context), 0u);
        // Released: the process may make its context again.
        ASSERT_EQ(init(&context, &platform, 0x1000A, 0), 0u);
        EXPECT_EQ(release(context), 0u);
    } else {
        EXPECT_EQ(code, KorvalithErrorCode_PlatformInitFailed);
        EXPECT_EQ(init(&context, &platform, 0x1000A, 0), KorvalithErrorCode_PlatformInitFailed);
    }
}

// The Vulkan engine takes an adapter index from hosts of interface version
// 0x10007 and later; an index past the adapters falls back to adapter 0.
class VulkanEngineLibraryTest : public EngineLibraryTest {};
TEST_P(VulkanEngineLibraryTest, AdapterIndexPastTheAdaptersStillCreatesTheContext) {
    auto init = bind<KorvalithErrorCode (*)(KorvalithContext_**, KorvalithDevice_*, uint32_t, uint32_t)>(
        "korvalithContextInitImpl");
    auto release = bind<KorvalithErrorCode (*)(KorvalithContext_*)>("korvalithContextRelease");
    auto device = bind<void* (*)(KorvalithContext_*)>("korvalithContextGetOpaqueGraphicsDevice");
    ASSERT_NE(init, nullptr);
    KorvalithDevice_ platform{};
    // Index 7 lies past the end as long as the run offers at most seven adapters.
    platform.adapterIndex = 7;
    KorvalithContext_* context = nullptr;
    ASSERT_EQ(init(&context, &platform, 0x1000A, 0), 0u);
    EXPECT_NE(device(context), nullptr);
    EXPECT_EQ(release(context), 0u);
}

// The OpenGL engine needs an X server for its GLX context: without a
// display, context creation answers that the platform failed.
class GlEngineLibraryTest : public EngineLibraryTest {};
TEST_P(GlEngineLibraryTest, ContextWithoutADisplayAnswers19) {
    auto init = bind<KorvalithErrorCode (*)(KorvalithContext_**, KorvalithDevice_*, uint32_t, uint32_t)>(
        "korvalithContextInitImpl");
    ASSERT_NE(init, nullptr);
    const char* display = getenv("DISPLAY");
    // The text is copied before unsetenv, since the pointer from getenv may not stay valid once
    // the environment changes. Afterwards display is only compared with null.
    const std::string saved = display != nullptr ? display : "";
    unsetenv("DISPLAY");
    KorvalithContext_* context = nullptr;
    KorvalithDevice_ platform{};
    // These checks are non-fatal so that the test always reaches the line that restores DISPLAY
    // for the tests after it.
    EXPECT_EQ(init(&context, &platform, 0x1000A, 0), KorvalithErrorCode_PlatformInitFailed);
    EXPECT_EQ(init(&context, nullptr, 0x1000A, 0), KorvalithErrorCode_PlatformInitFailed);
    EXPECT_EQ(context, nullptr);
    if (display != nullptr) setenv("DISPLAY", saved.c_str(), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineLibraryTest,
                         ::testing::Values(EngineLibrary{"libkorvalith_sse2_blend.so", 19, 0, "SSE2", false, true, false},
                                           EngineLibrary{"libkorvalith_ogl3_blend.so", 12, 12, "OpenGL 3.x", true,
                                                         true, true},
                                           EngineLibrary{"libkorvalith_vk_blend.so", 18, 18, "Vulkan", true, true, false}),
                         [](const auto& info) {
                             // Drops "lib" and everything from the first dot, as GoogleTest allows
                             // only letters, digits and underscores in these names:
                             // "libkorvalith_sse2_blend.so" becomes "korvalith_sse2_blend".
                             std::string name = info.param.file;
                             return name.substr(3, name.find('.') - 3);
                         });
// A TEST_P belongs to the fixture it names, so this runs only the GlEngineLibraryTest test and
// does not repeat the base fixture's tests.
INSTANTIATE_TEST_SUITE_P(OpenGl, GlEngineLibraryTest,
                         ::testing::Values(EngineLibrary{"libkorvalith_ogl3_blend.so", 12, 12, "OpenGL 3.x", true,
                                                         true, true}));
INSTANTIATE_TEST_SUITE_P(Vulkan, VulkanEngineLibraryTest,
                         ::testing::Values(EngineLibrary{"libkorvalith_vk_blend.so", 18, 18, "Vulkan", true, true,
                                                         false}));
