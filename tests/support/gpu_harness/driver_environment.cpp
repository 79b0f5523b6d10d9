#include "tests/support/gpu_harness/driver_environment.h"
#include "tests/support/sanitizer_build.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvalith::testing::gpu {

namespace {

// A driver manifest is a few hundred bytes; anything much longer is not one.
constexpr size_t kManifestLimit = 64 * 1024;

std::vector<std::string> splitPathList(const char* list) {
    std::vector<std::string> entries;
    if (list == nullptr) return entries;
    std::string_view rest(list);
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty()) entries.emplace_back(entry);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return entries;
}

bool readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

std::optional<std::string> llvmpipeLibrary() {
    std::vector<std::string> directories = splitPathList(getenv("LIBGL_DRIVERS_PATH"));
    directories.emplace_back(KORVALITH_DRI_DRIVER_DIR);
    for (const std::string& directory : directories) {
        const std::string path = directory + "/swrast_dri.so";
        if (readable(path)) return path;
    }
    return std::nullopt;
}

// The string value of "library_path" in a manifest's text: the loader's
// manifests give it on one level, with JSON's escapes.
std::optional<std::string> libraryPathOf(std::string_view text) {
    constexpr std::string_view kKey = "\"library_path\"";
    const size_t key = text.find(kKey);
    if (key == std::string_view::npos) return std::nullopt;
    size_t at = key + kKey.size();
    auto skipSpace = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
            ++at;
    };
    skipSpace();
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    ++at;
    skipSpace();
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    std::string value;
    for (++at; at < text.size(); ++at) {
        if (text[at] == '"') return value.empty() ? std::nullopt : std::optional(value);
        if (text[at] == '\\') {
            if (++at >= text.size()) break;
            // Paths need no escape but these; others (\u...) are not taken.
            if (text[at] != '\\' && text[at] != '/' && text[at] != '"') return std::nullopt;
        }
        value += text[at];
    }
    return std::nullopt;
}

std::optional<std::string> manifestLibrary(const std::string& manifest) {
    std::ifstream file(manifest, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text;
    text.resize(kManifestLimit + 1);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    const size_t length = static_cast<size_t>(file.gcount());
    if (length > kManifestLimit) return std::nullopt;
    text.resize(length);
    std::optional<std::string> library = libraryPathOf(text);
    if (!library) return std::nullopt;
    // The loader takes a relative path from the manifest's directory, and
    // a bare file name through the library search path.
    if (library->front() != '/' && library->find('/') != std::string::npos) {
        const size_t slash = manifest.rfind('/');
        *library = (slash == std::string::npos ? std::string(".") : manifest.substr(0, slash)) + "/" + *library;
    }
    return library;
}

} // namespace

void useSoftwareDriverDefaults() {
    setenv("LP_NUM_THREADS", "2", 0);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("MESA_SHADER_CACHE_DIR", KORVALITH_MESA_SHADER_CACHE_DIR, 0);
    // The Vulkan loader sees lavapipe alone: no other installed driver (or
    // a GPU of the machine) answers the engine's adapter enumeration.
    setenv("VK_DRIVER_FILES", KORVALITH_LAVAPIPE_ICD, 0);
    setenv("VK_ICD_FILENAMES", KORVALITH_LAVAPIPE_ICD, 0);
    keepSoftwareDriversLoaded();
}

std::vector<std::string> softwareDriverLibraries() {
    std::vector<std::string> libraries;
    if (std::optional<std::string> llvmpipe = llvmpipeLibrary()) libraries.push_back(*llvmpipe);
    // The loader reads VK_ICD_FILENAMES only when VK_DRIVER_FILES is unset.
    const char* manifests = getenv("VK_DRIVER_FILES");
    if (manifests == nullptr) manifests = getenv("VK_ICD_FILENAMES");
    for (const std::string& manifest : splitPathList(manifests)) {
        if (std::optional<std::string> library = manifestLibrary(manifest)) libraries.push_back(*library);
    }
    return libraries;
}

void keepSoftwareDriversLoaded() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const std::string& library : softwareDriverLibraries()) {
            // The handle is dropped: a library opened with RTLD_NODELETE
            // stays mapped whatever closes it.
            if (dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) == nullptr) {
                const char* reason = dlerror();
                std::fprintf(stderr, "could not keep the driver %s loaded: %s\n", library.c_str(),
                             reason != nullptr ? reason : "unknown error");
            }
        }
    });
}

bool useTestXServer() {
    const char* named = std::getenv("KORVALITH_XVFB_DISPLAY_FILE");
    std::ifstream file(named != nullptr && named[0] != '\0' ? named : KORVALITH_XVFB_DISPLAY_FILE);
    std::string display;
    if (!std::getline(file, display) || display.size() < 2 || display[0] != ':') return false;
    setenv("DISPLAY", display.c_str(), 1);
    return true;
}

} // namespace korvalith::testing::gpu

#if defined(KORVALITH_ADDRESS_SANITIZER)
// Mesa 22.3's drivers keep blocks that nothing frees and nothing points to
// where LeakSanitizer looks: lavapipe the same four per process whatever the
// number of draws, llvmpipe some 30 after a few dozen programs. They are the
// drivers' own, so allocations made inside the two driver libraries are
// ignored, and only those: every other leak of a program that links the
// harnesses still fails it. Such a suppression names a module LeakSanitizer
// finds mapped when it checks, which keepSoftwareDriversLoaded makes sure
// of. This file is linked whenever a harness is, because both call the
// function above.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libvulkan_lvp.so\n"
           "leak:swrast_dri.so\n";
}
#endif
