/*
 * Turns machine code into one text per 32-bit word by running an external decoder through the
 * shell and parsing what it prints. The code goes to the decoder in a temporary file, raw for
 * objdump and as hex text for llvm-mc, and the file is removed when the call ends. objdump prints
 * an offset that places each line, while llvm-mc's output has to be matched to words by order,
 * with the help of its warnings. Both paths return an empty string for a word without a defined
 * instruction, so their results can be compared entry by entry.
 */
#include "tests/support/a64_disassembly.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvalith::testing {

namespace {

// A file that lives as long as the object.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& contents) {
        // mkstemp replaces the X characters in place, so the path needs a writable array and is
        // copied only after the call.
        char path[] = "/tmp/korvalith_a64_XXXXXX";
        const int descriptor = mkstemp(path);
        if (descriptor < 0) throw std::runtime_error("cannot make a temporary file");
        path_ = path;
        // A short write counts as a failure, since the decoder would otherwise see truncated code.
        const bool written = contents.empty() ||
                             write(descriptor, contents.data(), contents.size()) == ssize_t(contents.size());
        close(descriptor);
        if (!written) throw std::runtime_error("cannot write a temporary file");
    }
    // Two copies would own the same path, and the first one destroyed would delete the file under
    // the other.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::vector<std::string> runLines(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::vector<std::string> lines;
    char line[1024];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        lines.push_back(text);
    }
    // popen succeeds once the shell starts, so a missing tool shows up only here, as the shell's
    // nonzero exit status. pclose also waits for the command to end, so files it wrote are
    // complete when this returns.
    if (pclose(pipe) != 0) throw std::runtime_error("the decoder failed: " + command);
    return lines;
}

std::string blanksForTabs(std::string text) {
    for (char& c : text)
        if (c == '\t') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

} // namespace

// Instruction lines read "   offset:\tword \tmnemonic\toperands".
std::vector<std::string> decodeWithObjdump(const std::vector<uint8_t>& code, const std::string& tool) {
    // The raw bytes have no headers, so objdump counts addresses from 0 and each printed address
    // is an offset into the code.
    const TemporaryFile file(std::string(code.begin(), code.end()));
    std::vector<std::string> words(code.size() / 4);
    for (const std::string& line : runLines(tool + " -D -b binary -m aarch64 " + file.path())) {
        const size_t colon = line.find(":\t");
        if (colon == std::string::npos) continue;
        const size_t text = line.find('\t', colon + 2);
        if (text == std::string::npos) continue;
        // For "   4:\td503201f \tnop" the offset is 4, so "nop" goes to entry 1. Words without a
        // printed line keep their empty string.
        const uint64_t offset = std::stoull(line.substr(0, colon), nullptr, 16);
        if (offset % 4 != 0 || offset / 4 >= words.size()) throw std::runtime_error("objdump decoded an odd offset");
        std::string decoded = blanksForTabs(line.substr(text + 1));
        if (decoded.rfind(".inst", 0) == 0 || decoded.rfind("udf", 0) == 0) decoded.clear();
        words[offset / 4] = decoded;
    }
    return words;
}

// One word per input line, so a warning's line number names the word;
// the decoded lines follow in order for the words that decode.
std::vector<std::string> decodeWithLlvmMc(const std::vector<uint8_t>& code, const std::string& tool) {
    std::ostringstream input;
    char byte[8];
    for (size_t at = 0; at + 4 <= code.size(); at += 4) {
        for (size_t k = 0; k < 4; ++k) {
            // Bytes go out in memory order, so the word 0xd503201f becomes "0x1f 0x20 0x03 0xd5 ".
            std::snprintf(byte, sizeof(byte), "0x%02x ", code[at + k]);
            input << byte;
        }
        input << '\n';
    }
    const TemporaryFile source(input.str());
    // Created empty to reserve a path; the shell redirects the decoder's standard error into it.
    const TemporaryFile errors("");
    const std::vector<std::string> out =
        runLines(tool + " --disassemble -triple=aarch64 " + source.path() + " 2>" + errors.path());
    std::vector<bool> invalid(code.size() / 4, false);
    std::ifstream warnings(errors.path());
    std::string warning;
    const std::string prefix = source.path() + ":";
    while (std::getline(warnings, warning)) {
        if (warning.rfind(prefix, 0) != 0 || warning.find("invalid instruction encoding") == std::string::npos)
            continue;
        const uint64_t line = std::stoull(warning.substr(prefix.size()));
        if (line == 0 || line > invalid.size()) throw std::runtime_error("llvm-mc named a line it was not given");
        invalid[line - 1] = true;
    }
    std::vector<std::string> words(code.size() / 4);
    size_t next = 0;
    for (const std::string& line : out) {
        if (line.empty() || line[0] != '\t' || line.rfind("\t.text", 0) == 0) continue;
        while (next < words.size() && invalid[next]) ++next;
        // Invalid words print no line and were stepped over above. With three words and the second
        // invalid, the two decoded lines go to entries 0 and 2.
        if (next == words.size()) throw std::runtime_error("llvm-mc decoded more words than it was given");
        std::string decoded = blanksForTabs(line.substr(1));
        // A udf line still uses up its word, so the text is cleared but next advances as usual.
        if (decoded.rfind("udf", 0) == 0) decoded.clear();
        words[next++] = decoded;
    }
    return words;
}

} // namespace korvalith::testing
