/*
 * Writes shader text to a file in a temporary directory, runs glslangValidator on it as a child
 * process and turns the output file into 32-bit words. compileToSpirv drives the steps: runTool
 * starts the tool and polls for its end, readText fetches the log after a failed compile, and
 * readSpirv checks the module before handing it on. Failures travel back as message strings, and
 * the directory object removes the files on each way out.
 */
#include "tests/support/gpu_harness/spirv_compiler.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace korvalith::testing::gpu {

namespace {

namespace fs = std::filesystem;
using korvalith::linker::unexpected;

constexpr uint32_t kSpirvMagic = 0x07230203;
// A compile of a generated shader takes milliseconds; this only stops a hung tool.
constexpr auto kCompileDeadline = std::chrono::seconds(60);

// A directory of its own under the temporary directory, removed with
// everything in it when the compile is over.
class TemporaryDirectory {
public:
    // mkdtemp replaces the six X characters inside `pattern` itself, so path_ takes the string
    // after the call. On failure path_ stays empty, which valid() reports and which makes the
    // destructor skip the removal.
    TemporaryDirectory() {
        std::error_code error;
        fs::path base = fs::temp_directory_path(error);
        if (error) base = "/tmp";
        std::string pattern = (base / "korvalith-spirv-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    bool valid() const { return !path_.empty(); }
    fs::path file(const char* name) const { return path_ / name; }

private:
    fs::path path_;
};

// A file that cannot be opened gives an empty string, which readSpirv then reports as 0 bytes.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `arguments` with stdout and stderr into `logPath`; the exit status,
// or a description of why the tool did not finish.
Expected<int, std::string> runTool(std::vector<std::string> arguments, const fs::path& logPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open, so that stderr joins stdout on the log file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    // The pointers lead into `arguments`, which has to outlive the spawn; argv ends with a null
    // pointer.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number, so the message uses that and not errno.
    if (spawned != 0) return unexpected("cannot run " + arguments[0] + ": " + std::strerror(spawned));

    const auto deadline = std::chrono::steady_clock::now() + kCompileDeadline;
    int status = 0;
    // Polls with WNOHANG, since a blocking waitpid could not keep the deadline.
    while (true) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) return unexpected(std::string("waitpid failed: ") + std::strerror(errno));
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // Reaps the killed child, which would otherwise stay a zombie.
            waitpid(child, &status, 0);
            return unexpected(arguments[0] + " did not finish within 60 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!WIFEXITED(status)) return unexpected(arguments[0] + " was ended by a signal");
    return WEXITSTATUS(status);
}

Expected<std::vector<uint32_t>, std::string> readSpirv(const fs::path& path) {
    const std::string bytes = readText(path);
    // The SPIR-V header is five words, 20 bytes, and a module is whole words: 22 bytes fail
    // because 22 % 4 is 2.
    if (bytes.size() < 20 || bytes.size() % 4 != 0)
        return unexpected("the compiler wrote " + std::to_string(bytes.size()) + " bytes, not a SPIR-V module");
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    if (words[0] != kSpirvMagic) return unexpected(std::string("the compiler's output lacks the SPIR-V magic number"));
    return words;
}

} // namespace

Expected<std::vector<uint32_t>, std::string> compileToSpirv(const std::string& text, ShaderStage stage) {
    const std::string tool = KORVALITH_GLSLANG_VALIDATOR;
    // CMake's find_program leaves a value ending in -NOTFOUND when it finds nothing.
    if (tool.empty() || tool.ends_with("-NOTFOUND"))
        return unexpected(std::string("glslangValidator was not found when the build was configured"));
    TemporaryDirectory directory;
    if (!directory.valid()) return unexpected(std::string("cannot create a temporary directory"));
    // glslangValidator picks the shader stage from the file extension.
    const fs::path source = directory.file(stage == ShaderStage::Vertex ? "shader.vert" : "shader.frag");
    const fs::path module = directory.file("shader.spv");
    const fs::path log = directory.file("log.txt");
    {
        // The inner block closes the stream before the tool opens the file, and the flush brings a
        // failed write to light here.
        std::ofstream out(source, std::ios::binary);
        out << text;
        if (!out.flush()) return unexpected("cannot write " + source.string());
    }
    auto status = runTool({tool, "-V", "--target-env", "vulkan1.1", "-o", module.string(), source.string()}, log);
    if (!status) return unexpected(status.error());
    if (*status != 0) return unexpected("glslangValidator failed:\n" + readText(log));
    return readSpirv(module);
}

} // namespace korvalith::testing::gpu
