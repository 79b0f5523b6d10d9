/*
 * Runs the external SPIR-V assembler, disassembler and validator through the shell and returns
 * their results as words or text. Each tool call puts its input in a temporary directory of its
 * own, which is deleted on return, and starts the command through run(). Tool failures come back
 * as return values: an empty vector with an error text, or a string that describes the problem.
 * Extracting the code from a compiler blob is separate and needs no tool.
 */
#include "shaders/spirv_tool_runs.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace korvalith::render::test {
namespace {

// The build supplies the three paths as macros; spirvToolsFound() takes an empty one to mean that
// the tool is missing.
const std::string spirvAs = KORVALITH_SPIRV_AS;
const std::string spirvDis = KORVALITH_SPIRV_DIS;
const std::string spirvVal = KORVALITH_SPIRV_VAL;

class ScratchDirectory {
public:
    ScratchDirectory() {
        char pattern[] = "/tmp/korvalith-spirv-XXXXXX";
        if (mkdtemp(pattern))
            path_ = pattern;
    }
    ~ScratchDirectory() {
        // The path is empty when mkdtemp failed, and then there is nothing to remove.
        if (!path_.empty())
            std::filesystem::remove_all(path_);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Output and error of a shell command, and whether it exited with 0.
std::string run(const std::string& command, bool& succeeded) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        succeeded = false;
        return "cannot run " + command;
    }
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    // pclose returns the wait status, which is 0 only for a normal exit with code 0.
    succeeded = pclose(pipe) == 0;
    return output;
}

void writeWords(const std::string& path, const std::vector<uint32_t>& words) {
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // a tool opens the file.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
}

// Keeps spaces and shell characters literal; the text itself must not contain a single quote.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

} // namespace

bool spirvToolsFound() { return !spirvAs.empty() && !spirvDis.empty() && !spirvVal.empty(); }

std::vector<uint32_t> assembleSpirv(const std::string& text, std::string& error) {
    ScratchDirectory scratch;
    std::ofstream(scratch.file("in.spvasm")) << text;
    bool succeeded = false;
    // Numeric ids keep their numbers, so %5 in the text is id 5 in the words.
    error = run(quoted(spirvAs) + " --preserve-numeric-ids --target-env spv1.3 -o " +
                    quoted(scratch.file("out.spv")) + " " + quoted(scratch.file("in.spvasm")),
                succeeded);
    if (!succeeded)
        return {};
    std::ifstream in(scratch.file("out.spv"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Rounds down to whole words, and the copy below uses the rounded size: 22 bytes would give 5
    // words and drop 2 bytes.
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

std::string disassembleSpirv(const std::vector<uint32_t>& words) {
    ScratchDirectory scratch;
    writeWords(scratch.file("in.spv"), words);
    bool succeeded = false;
    const std::string text = run(quoted(spirvDis) + " --no-header --no-color " + quoted(scratch.file("in.spv")), succeeded);
    return succeeded ? text : "spirv-dis failed: " + text;
}

std::string validateSpirv(const std::vector<uint32_t>& words, const std::string& environment) {
    ScratchDirectory scratch;
    writeWords(scratch.file("in.spv"), words);
    bool succeeded = false;
    const std::string text =
        run(quoted(spirvVal) + " --target-env " + environment + " " + quoted(scratch.file("in.spv")), succeeded);
    // An empty string means the module is valid.
    return succeeded ? std::string() : "spirv-val: " + text;
}

std::string validateSpirvModules(const std::vector<std::vector<uint32_t>>& modules, const std::string& environment) {
    ScratchDirectory scratch;
    for (size_t i = 0; i < modules.size(); ++i) {
        char name[32];
        // Zero padding makes the listing follow the index, and the name in a failure gives the
        // module's position: 00007.spv is modules[7].
        std::snprintf(name, sizeof name, "%05zu.spv", i);
        writeWords(scratch.file(name), modules[i]);
    }
    bool succeeded = false;
    // sh -c receives the file name as $0. The first run is silent; only if it fails is the name
    // printed and the validator run again for its message.
    const std::string check = quoted(spirvVal) + " --target-env " + environment +
                              " \"$0\" >/dev/null 2>&1 || { echo \"$0:\"; " + quoted(spirvVal) +
                              " --target-env " + environment + " \"$0\"; }";
    std::string escaped;
    // The check goes inside single quotes but contains some itself, so each one closes the quotes,
    // adds an escaped quote and opens them again.
    for (char c : check)
        escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
    // The final true hides the exit status, so the verdict is the returned text and not succeeded.
    std::string failures = run("cd " + quoted(scratch.file("")) + " && ls *.spv | xargs -P 4 -n 1 sh -c '" + escaped +
                                   "'; true",
                               succeeded);
    if (failures.size() > 8000)
        failures.resize(8000);
    return failures;
}

// The blob has a 16-byte header with the code's byte count at offset 12. A count of 20 needs at
// least 36 bytes and gives 5 words; a null, short or inconsistent blob gives none.
std::vector<uint32_t> blobWords(const void* blob, uint64_t size) {
    uint32_t codeSize = 0;
    if (!blob || size < 16)
        return {};
    std::memcpy(&codeSize, static_cast<const char*>(blob) + 12, 4);
    // The sum is done in 64 bits, because a count near the 32-bit limit would wrap to a small
    // number and pass the check.
    if (codeSize % 4 || 16 + uint64_t(codeSize) > size)
        return {};
    std::vector<uint32_t> words(codeSize / 4);
    std::memcpy(words.data(), static_cast<const char*>(blob) + 16, codeSize);
    return words;
}

} // namespace korvalith::render::test
