// Which driver libraries the GPU test programs keep loaded, as the drivers'
// loaders would find them in the environment.
#include "tests/support/gpu_harness/driver_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvalith::testing::gpu {
namespace {

namespace fs = std::filesystem;

// Sets a variable for one test and puts back what was there.
class ScopedVariable {
public:
    // The old value is copied before setenv runs, since the pointer from getenv need not stay
    // valid once the variable changes. std::nullopt removes the variable, whereas "" leaves it set
    // but empty; the tests rely on that difference.
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // A variable that was absent before is removed again, not set to "", so a later test sees the
    // same absence.
    ~ScopedVariable() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    // Not owned: the string passed in must outlive the object, as the literals used in these tests
    // do.
    const char* name_;
    std::optional<std::string> old_;
};

// Each test gets an empty directory tree, named by process id so that test programs running at the
// same time don't share files. The tests fill it through write() and point the loader variables at
// it.
class SoftwareDriverLibrariesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("driver_libraries_" + std::to_string(getpid()));
        // A tree left by an earlier process with the same id would put drivers where a test
        // expects none.
        fs::remove_all(root);
        fs::create_directories(root / "dri" / "first");
        fs::create_directories(root / "dri" / "second");
        fs::create_directories(root / "icd");
    }
    void TearDown() override { fs::remove_all(root); }

    std::string write(const fs::path& relative, const std::string& text) {
        const fs::path path = root / relative;
        // The temporary stream is destroyed at the end of this statement, so the text is on disk
        // before the path is returned. An existing file is replaced, but a missing parent
        // directory is not created.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    static std::string manifest(const std::string& libraryPath) {
        // The path goes in without JSON escaping, so a test can pass backslash sequences and have
        // them reach the parser as written.
        return "{\n    \"ICD\": {\n        \"api_version\": \"1.1.230\",\n        \"library_path\": \"" + libraryPath +
               "\"\n    },\n    \"file_format_version\": \"1.0.0\"\n}";
    }
    // The libraries found with no GL driver directory of the test's own
    // left out: Mesa's directory of the machine comes first among those.
    std::vector<std::string> vulkanLibraries() {
        std::vector<std::string> libraries = softwareDriverLibraries();
        // Dropped only when it is there, so the Vulkan tests give the same result on machines with
        // and without Mesa's GL driver.
        if (!libraries.empty() && libraries.front().ends_with("/swrast_dri.so")) libraries.erase(libraries.begin());
        return libraries;
    }

    fs::path root;
};

TEST_F(SoftwareDriverLibrariesTest, LlvmpipeIsTheFirstSwrastInTheDriverPathThenMesasDirectory) {
    const std::string second = write("dri/second/swrast_dri.so", "");
    // Set but empty, so that the lists expected below hold the GL driver alone.
    const ScopedVariable manifests("VK_DRIVER_FILES", "");
    {
        // A missing directory, an empty entry and a directory without the file all come before
        // "second"; the search has to pass over each of them.
        const ScopedVariable path("LIBGL_DRIVERS_PATH",
                                  (root / "missing").string() + "::" + (root / "dri/first").string() + ":" +
                                      (root / "dri/second").string());
        EXPECT_EQ(softwareDriverLibraries(), std::vector<std::string>{second});
    }
    // Now both directories hold the file, and the earlier one in the path must win.
    const std::string first = write("dri/first/swrast_dri.so", "");
    {
        const ScopedVariable path("LIBGL_DRIVERS_PATH", (root / "dri/first").string() + ":" +
                                                            (root / "dri/second").string());
        EXPECT_EQ(softwareDriverLibraries(), std::vector<std::string>{first});
    }
    // Not in the path: the machine's own, where GLX and EGL find it.
    const ScopedVariable path("LIBGL_DRIVERS_PATH", (root / "missing").string());
    const std::vector<std::string> machine = softwareDriverLibraries();
    // Stops the test here, because the lines below would read machine[0] out of bounds on an empty
    // list. The machine must have Mesa's swrast_dri.so installed for this to pass.
    ASSERT_EQ(machine.size(), 1u);
    EXPECT_TRUE(machine[0].ends_with("/swrast_dri.so")) << machine[0];
    EXPECT_EQ(machine[0].find(root.string()), std::string::npos) << machine[0];
}

TEST_F(SoftwareDriverLibrariesTest, VulkanDriversAreTheLibraryPathsOfTheListedManifests) {
    const std::string dir = (root / "icd").string();
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> library; // none: the manifest gives no library
    };
    // A relative path with a slash is joined to the manifest's directory without being normalised,
    // hence the "/./" in the expected text, while a bare name stays as it is. The last row is a
    // valid manifest followed by 65536 spaces, so only its length can rule it out.
    const Case cases[] = {
        {"absolute", manifest("/usr/lib/libvulkan_lvp.so"), "/usr/lib/libvulkan_lvp.so"},
        {"relative to the manifest", manifest("./drivers/libvulkan_lvp.so"), dir + "/./drivers/libvulkan_lvp.so"},
        {"a bare name, for the library search path", manifest("libvulkan_lvp.so"), "libvulkan_lvp.so"},
        {"escaped slashes", manifest("\\/usr\\/lib\\/libvulkan_lvp.so"), "/usr/lib/libvulkan_lvp.so"},
        {"no spaces", "{\"ICD\":{\"library_path\":\"/lib/a.so\"}}", "/lib/a.so"},
        {"an empty path", manifest(""), std::nullopt},
        {"a path never closed", "{\"ICD\": {\"library_path\": \"/usr/lib/libvulkan_lvp.so", std::nullopt},
        {"a number for a path", "{\"ICD\": {\"library_path\": 7}}", std::nullopt},
        {"an escape no path needs", manifest("/usr/lib/\\u0041.so"), std::nullopt},
        {"no library path", "{\"ICD\": {\"api_version\": \"1.1.230\"}}", std::nullopt},
        {"not a manifest", std::string(4096, '\0'), std::nullopt},
        {"longer than any manifest", manifest("/lib/a.so") + std::string(64 * 1024, ' '), std::nullopt},
    };
    const ScopedVariable path("LIBGL_DRIVERS_PATH", std::nullopt);
    // Cleared along with the GL path so that the settings of the machine running the test can't
    // add libraries.
    const ScopedVariable older("VK_ICD_FILENAMES", std::nullopt);
    for (const Case& c : cases) {
        // Every case rewrites the same file, so the manifest's directory, and with it the expected
        // relative path, stays constant.
        const std::string file = write("icd/manifest.json", c.text);
        const ScopedVariable manifests("VK_DRIVER_FILES", file);
        const std::vector<std::string> expected =
            c.library ? std::vector<std::string>{*c.library} : std::vector<std::string>{};
        EXPECT_EQ(vulkanLibraries(), expected) << c.what;
    }
}

TEST_F(SoftwareDriverLibrariesTest, EveryListedManifestCountsAndTheOlderVariableOnlyWhenTheNewerIsUnset) {
    const std::string a = write("icd/a.json", manifest("/lib/a.so"));
    const std::string b = write("icd/b.json", manifest("/lib/b.so"));
    const std::string missing = (root / "icd/missing.json").string();
    const ScopedVariable path("LIBGL_DRIVERS_PATH", std::nullopt);
    {
        // The list holds a good file, a missing one, an empty entry and another good file. Both
        // good ones are expected in list order, and b only once although the older variable names
        // it too.
        const ScopedVariable newer("VK_DRIVER_FILES", a + ":" + missing + "::" + b);
        const ScopedVariable older("VK_ICD_FILENAMES", b);
        EXPECT_EQ(vulkanLibraries(), (std::vector<std::string>{"/lib/a.so", "/lib/b.so"}));
    }
    {
        const ScopedVariable newer("VK_DRIVER_FILES", std::nullopt);
        const ScopedVariable older("VK_ICD_FILENAMES", b);
        EXPECT_EQ(vulkanLibraries(), std::vector<std::string>{"/lib/b.so"});
    }
    // With neither variable set, no Vulkan library is expected, even where the machine has Vulkan
    // drivers installed.
    const ScopedVariable newer("VK_DRIVER_FILES", std::nullopt);
    const ScopedVariable older("VK_ICD_FILENAMES", std::nullopt);
    EXPECT_EQ(vulkanLibraries(), std::vector<std::string>{});
}

} // namespace
} // namespace korvalith::testing::gpu
