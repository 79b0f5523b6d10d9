/*
 * Checks shader containers by writing them to a temporary directory and running two command-line
 * tools over them through the shell. checkCommand gives the script for one shader, which both
 * entry points share: one runs it directly and judges by exit status, the other runs it for a
 * whole list through xargs and judges by a marker in each shader's log. ScratchDirectory removes
 * the files when either function returns or throws.
 */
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
    // The status is known only after pclose has waited for the command, so the output must be read
    // to its end first.
    const int status = pclose(pipe);
    if (status == 0) return std::nullopt;
    return command + ": " + (output.empty() ? "exit status " + std::to_string(status) : output);
}

// A temporary directory removed with the files named in it.
class ScratchDirectory {
public:
    ScratchDirectory() {
        // mkdtemp replaces the X's in place, so the template must be a writable array and not a
        // string literal.
        char path[] = "/tmp/korvalith_dxbc_XXXXXX";
        if (mkdtemp(path) == nullptr) throw std::runtime_error("cannot make a temporary directory");
        path_ = path;
    }
    ~ScratchDirectory() {
        // rmdir removes only an empty directory, so every file made in it, including those the
        // tools write, must have been named through file(). Unlinking one that was never created
        // does no harm.
        for (const std::string& file : files_) unlink(file.c_str());
        rmdir(path_.c_str());
    }
    // A path in the directory, removed with it.
    std::string file(const std::string& name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> files_;
};

void writeFile(const std::string& path, std::span<const uint8_t> bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    std::fclose(file);
    if (!written) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::string text;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return text;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

std::string checkCommand() {
    // $0 is the shader's path, the first argument after the sh -c script. Callers wrap this text
    // in single quotes so that the outer shell leaves $0 alone. The && skips validation when
    // translation fails and makes the chain fail if either tool does.
    return std::string(KORVALITH_VKD3D_COMPILER) + " -x dxbc-tpf -b spirv-binary -o \"$0.spv\" \"$0\" && " +
           KORVALITH_SPIRV_VAL + " \"$0.spv\"";
}

} // namespace

std::optional<std::string> vkd3dRejects(std::span<const uint8_t> container) {
    ScratchDirectory scratch;
    const std::string input = scratch.file("shader.dxbc");
    // Named only for removal: the compiler writes this file, at the path checkCommand forms from
    // $0.
    scratch.file("shader.dxbc.spv");
    writeFile(input, container);
    return runTool("sh -c '" + checkCommand() + "' " + input);
}

std::vector<std::optional<std::string>> vkd3dRejectsEach(const std::vector<std::vector<uint8_t>>& containers) {
    ScratchDirectory scratch;
    const std::string list = scratch.file("list");
    std::string names;
    for (size_t i = 0; i < containers.size(); ++i) {
        // The index in the name ties a log to its container: container 2 is shader2.dxbc and its
        // log shader2.dxbc.log.
        const std::string name = "shader" + std::to_string(i) + ".dxbc";
        writeFile(scratch.file(name), containers[i]);
        scratch.file(name + ".spv");
        scratch.file(name + ".log");
        names += scratch.path() + "/" + name + "\n";
    }
    // One path per line, of which xargs passes one to each sh as $0. It splits at blanks, and
    // these paths contain none.
    writeFile(list, std::span(reinterpret_cast<const uint8_t*>(names.data()), names.size()));
    // Each failing run leaves its tools' output in a log beside the shader.
    runTool("xargs -P 4 -n 1 sh -c '(" + checkCommand() + ") > \"$0.log\" 2>&1 || echo check-failed >> \"$0.log\"' < " + list);
    // Runs may finish in any order; reading the logs by index puts the answers back in the order
    // of the containers.
    std::vector<std::optional<std::string>> answers(containers.size());
    for (size_t i = 0; i < containers.size(); ++i) {
        const std::string log = readFile(scratch.path() + "/shader" + std::to_string(i) + ".dxbc.log");
        // The marker decides, not whether the log is empty, so a tool that prints warnings but
        // succeeds still counts as accepting. A rejection's text includes the marker line.
        if (log.find("check-failed\n") != std::string::npos) answers[i] = log;
    }
    return answers;
}

} // namespace korvalith::testing
