/*
 * Turns machine code into one text line per instruction by running objdump on a temporary file,
 * then checks those lines. The strings are the only link between the two steps: disassemble writes
 * "offset:size: text" and the checks split it again with parseLine, so the format must change on
 * both sides together. Offsets are hexadecimal, sizes decimal.
 */
#include "tests/support/disassembly.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>

namespace korvalith::testing {

std::vector<std::string> disassemble(const std::vector<uint8_t>& code, bool is64Bit) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array.
    char path[] = "/tmp/korvalith_code_XXXXXX";
    const int descriptor = mkstemp(path);
    if (descriptor < 0) throw std::runtime_error("cannot make a temporary file");
    // A short write counts as a failure; otherwise objdump would decode truncated code.
    const bool written = code.empty() || write(descriptor, code.data(), code.size()) == ssize_t(code.size());
    close(descriptor);
    if (!written) {
        unlink(path);
        throw std::runtime_error("cannot write the code to disassemble");
    }
    // An x86 instruction has at most 15 bytes, so a width of 16 keeps its bytes on one line, with
    // no continuation line to be taken for another instruction.
    const std::string command = std::string("objdump -D -b binary -M intel --insn-width=16 -m ") +
                                (is64Bit ? "i386:x86-64 " : "i386 ") + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        unlink(path);
        throw std::runtime_error("cannot run objdump");
    }
    std::vector<std::string> lines;
    char line[512];
    // Instruction lines read "   offset:\tbytes\tmnemonic operands".
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        const size_t colon = text.find(":\t");
        const size_t tab = colon == std::string::npos ? std::string::npos : text.find('\t', colon + 2);
        // Headings and blank lines lack the two separators and are dropped here.
        if (tab == std::string::npos) continue;
        const std::string offset = text.substr(text.find_first_not_of(' '), colon - text.find_first_not_of(' '));
        const std::string bytes = text.substr(colon + 2, tab - colon - 2);
        // The last digit of n bytes printed as "xx xx" is at 3n - 2: for "48 89 e5" that is 7, and
        // (7 + 2) / 3 gives 3.
        const size_t count = (bytes.find_last_not_of(' ') + 2) / 3;
        lines.push_back(offset + ":" + std::to_string(count) + ": " + text.substr(tab + 1));
    }
    const int status = pclose(pipe);
    unlink(path);
    // popen starts a shell, so a missing objdump shows only here, as a nonzero exit status.
    if (status != 0) throw std::runtime_error("objdump failed");
    return lines;
}

namespace {

struct DecodedLine {
    uint64_t offset;
    uint64_t size;
    std::string text;
};

// "1f:1: ret" gives offset 31, size 1 and "ret". Only the first two colons split the line; later
// ones stay in the text.
DecodedLine parseLine(const std::string& line) {
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    return {std::stoull(line.substr(0, first), nullptr, 16), std::stoull(line.substr(first + 1, second - first - 1)),
            line.substr(second + 2)};
}

} // namespace

// The starts must ascend, since a function is taken to end at the next start, and the last one at
// codeSize. Of two equal starts the first has an empty range and is reported as having no RET.
std::string checkDisassembly(const std::vector<std::string>& lines, const std::vector<uint64_t>& starts,
                             uint64_t codeSize) {
    std::vector<DecodedLine> decoded;
    for (const std::string& line : lines) decoded.push_back(parseLine(line));
    std::set<uint64_t> boundaries;
    for (const DecodedLine& line : decoded) {
        if (line.text.find("(bad)") != std::string::npos || line.text.rfind(".byte", 0) == 0)
            return "undecodable at " + std::to_string(line.offset) + ": " + line.text;
        boundaries.insert(line.offset);
    }
    for (size_t f = 0; f < starts.size(); ++f) {
        const uint64_t start = starts[f];
        const uint64_t end = f + 1 < starts.size() ? starts[f + 1] : codeSize;
        if (boundaries.count(start) == 0) return "function at " + std::to_string(start) + " starts inside an instruction";
        bool returned = false;
        for (const DecodedLine& line : decoded) {
            if (line.offset < start || line.offset >= end) continue;
            if (line.offset + line.size > end) return "an instruction at " + std::to_string(line.offset) + " runs out of its function";
            if (line.text.rfind("ret", 0) == 0) returned = true;
        }
        if (!returned) return "function at " + std::to_string(start) + " has no RET";
    }
    return {};
}

std::vector<std::string> sse41Instructions(const std::vector<std::string>& lines) {
    static const char* const kSse41[] = {"pmulld", "pminsd", "pmaxsd", "pminud", "pmaxud", "pminsb", "pmaxsb",
                                         "pminuw", "pmaxuw", "roundps", "roundss", "roundpd", "roundsd", "ptest",
                                         "pblend", "blendp", "blendvp", "dpps", "dppd", "insertps", "extractps",
                                         "pextrb", "pextrd", "pextrq", "pinsrb", "pinsrd", "pinsrq", "pmovsx", "pmovzx", "pmuldq", "pcmpeqq", "packusdw",
                                         "movntdqa", "mpsadbw", "phminposuw"};
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        const std::string text = parseLine(line).text;
        // Matching by prefix lets "pblend" cover pblendw and pblendvb. No entry is a prefix of
        // another, so a line is added at most once.
        for (const char* mnemonic : kSse41)
            if (text.rfind(mnemonic, 0) == 0) found.push_back(line);
    }
    return found;
}

} // namespace korvalith::testing
