// qvr_server: loads the chosen engine from the engines directory beside the
// program and reports what it found. The TCP server arrives with the
// integration framework.
#include "korvalith/engine_api.h"
#include "korvalith/linker_api.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace {

struct EngineChoice {
    const char* option;
    const char* library;
    uint32_t engineId;
};

constexpr EngineChoice engineChoices[] = {
    {"CPU", "libkorvalith_sse2_blend.so", KorvalithEngineID_sse2},
    {"OGL", "libkorvalith_ogl3_blend.so", KorvalithEngineID_ogl3},
    {"VK", "libkorvalith_vk_blend.so", KorvalithEngineID_vk},
};

std::string programDirectory() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0) return ".";
    path[length] = '\0';
    std::string directory(path);
    const size_t slash = directory.rfind('/');
    return slash == std::string::npos ? "." : directory.substr(0, slash);
}

const char* optionValue(const char* argument, const char* shortName, const char* longName) {
    for (const char* name : {shortName, longName}) {
        const size_t length = std::strlen(name);
        if (std::strncmp(argument, name, length) == 0) return argument + length;
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv) {
    std::string engine = "CPU";
    long port = 9999;
    for (int i = 1; i < argc; ++i) {
        if (const char* value = optionValue(argv[i], "-p=", "--port=")) {
            char* end = nullptr;
            port = std::strtol(value, &end, 10);
            if (*value == '\0' || *end != '\0' || port <= 0 || port > 65535) {
                std::fprintf(stderr, "invalid port: %s\n", value);
                return 1;
            }
        } else if (const char* value = optionValue(argv[i], "-e=", "--engine=")) {
            engine = value;
        }
    }

    const EngineChoice* choice = nullptr;
    for (const EngineChoice& candidate : engineChoices)
        if (engine == candidate.option) choice = &candidate;
    if (choice == nullptr) {
        std::fprintf(stderr, "engine %s is not available on this platform\n", engine.c_str());
        return 1;
    }

    const std::string path = programDirectory() + "/engines/" + choice->library;
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load engine: %s\n", dlerror());
        return 1;
    }
    auto getVersion = reinterpret_cast<void (*)(KorvalithVersion*, uint32_t)>(
        dlsym(library, "korvalithGetCurrentVersionImpl"));
    if (getVersion == nullptr) {
        std::fprintf(stderr, "engine %s exports no version\n", path.c_str());
        return 1;
    }
    KorvalithVersion version{};
    getVersion(&version, KorvalithApiVersion_Current);
    if (version.interfaceVersion < 0x10009) {
        std::fprintf(stderr, "engine interface version 0x%X is too old\n", version.interfaceVersion);
        return 1;
    }
    const char* description = "";
    for (const KorvalithLinkerEngineDesc* row = korvalithLinkerGetEnginesList(); row->engineId != 0; ++row)
        if (row->engineId == choice->engineId) description = row->description;
    std::printf("engine %s (%s) %u.%u.%u, interface 0x%X, binary format %u; port %ld\n", version.name,
                description, version.major, version.minor, version.patch, version.interfaceVersion,
                version.formatVersion, port);
    dlclose(library);
    return 0;
}
