#include "tests/support/vkd3d_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace korvalith::testing {

namespace {

// Runs a command, its standard error joined to its output; the output, or
// empty when it exits with status 0.
std::optional<std::string> runTool(const std::string& command) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
    const int status = pclose(pipe);
    if (status == 0) return std::nullopt;
    return command + ": " + (output.empty() ? "exit status " + std::to_string(status) : output);
}

// A temporary directory removed with its files.
class ScratchDirectory {
public:
    ScratchDirectory() {
        char path[] = "/tmp/korvalith_dxbc_XXXXXX";
        if (mkdtemp(path) == nullptr) throw std::runtime_error("cannot make a temporary directory");
        path_ = path;
    }
    ~ScratchDirectory() {
        for (const char* name : {"/shader.dxbc", "/shader.spv"}) unlink((path_ + name).c_str());
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace

std::optional<std::string> vkd3dRejects(std::span<const uint8_t> container) {
    ScratchDirectory scratch;
    const std::string input = scratch.path() + "/shader.dxbc";
    const std::string output = scratch.path() + "/shader.spv";
    FILE* file = std::fopen(input.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot write " + input);
    const bool written = std::fwrite(container.data(), 1, container.size(), file) == container.size();
    std::fclose(file);
    if (!written) throw std::runtime_error("cannot write " + input);
    if (auto refused = runTool(std::string(KORVALITH_VKD3D_COMPILER) + " -x dxbc-tpf -b spirv-binary -o " + output +
                               " " + input))
        return refused;
    return runTool(std::string(KORVALITH_SPIRV_VAL) + " " + output);
}

} // namespace korvalith::testing
