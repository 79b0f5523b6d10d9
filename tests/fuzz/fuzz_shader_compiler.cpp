// libFuzzer target: the shader compiler over mutated GLSL and include
// names. The input is control bytes and then parts separated by zero bytes:
//   byte 0: options (the six defined bits and one above them);
//   byte 1: stage (an index into the stage bits; 14 and 15 give invalid
//           stages, one of them with the SPIR-V 1.4 bit);
//   byte 2: bit 0 source name, bit 1 resolver record, bit 2 listener
//           record, bit 3 preamble, bit 4 ready SPIR-V instead of GLSL,
//           bit 5 a preamble whose last line runs on into the source;
//   then the source text, and pairs of header name and header text that
//   the resolver serves.
// Without the resolver, includes read the files of a small directory made
// at start-up, under whatever names the input asks for. Every text and
// header is handed over in a block of exactly its size, so a read past its
// end is an AddressSanitizer report. A success must give a framed blob of
// N + L + 17 bytes; a failure must give no blob.
#include "render/shaders/shader_compiler.h"
#include "tests/fuzz/fuzz_determinism.h"

#include <glslang/Public/ShaderLang.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace korvalith::render;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "shader compiler: %s\n", what);
    std::abort();
}

std::string sourceDirectory;
std::map<std::string, std::vector<char>> headers;

// The directory of a repeatable run: one path on every machine, as its
// path is in every header's name and the scan keeps those names in a hash
// table, so other letters would give the same inputs other coverage. Runs
// in other trees on the machine take turns through a lock that the process
// holds until it ends; what a run that died left is ours to remove.
std::filesystem::path repeatableDirectory() {
    const std::string root = "/tmp/korvalith-fuzz-shaders-repeatable";
    const int lock = open((root + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat status {};
    if (lock < 0 || fstat(lock, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        flock(lock, LOCK_EX) != 0)
        fail("cannot lock the source directory");
    if (lstat(root.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode) || status.st_uid != geteuid())
            fail("the source directory's path is taken");
        std::filesystem::remove_all(root);
    }
    if (mkdir(root.c_str(), 0700) != 0)
        fail("cannot make the source directory");
    return root;
}

// A directory with headers, a nested one, and a link that leaves it; the
// search makes a fresh one of its own. It is removed at exit.
void makeSourceDirectory() {
    std::filesystem::path root;
    if (korvalith::fuzz::deterministicRun()) {
        root = repeatableDirectory();
    } else {
        char pattern[] = "/tmp/korvalith-fuzz-shaders-XXXXXX";
        if (!mkdtemp(pattern))
            fail("cannot make the source directory");
        root = pattern;
    }
    std::filesystem::create_directories(root / "src" / "sub");
    std::ofstream(root / "src" / "a.glsl") << "#include \"sub/b.glsl\"\nfloat a() { return b(); }\n";
    std::ofstream(root / "src" / "sub" / "b.glsl") << "float b() { return 1.0; }\n";
    std::ofstream(root / "outside.glsl") << "float outside() { return 2.0; }\n";
    std::filesystem::create_symlink(root / "outside.glsl", root / "src" / "link.glsl");
    sourceDirectory = (root / "src").string();
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(sourceDirectory).parent_path(), ignored);
    });
}

void* resolve(const char* headerName, const char*) {
    const auto found = headers.find(headerName);
    return found == headers.end() ? nullptr : &*found;
}
const char* headerName(void* handle) { return static_cast<decltype(headers)::value_type*>(handle)->first.c_str(); }
const char* headerData(void* handle) { return static_cast<decltype(headers)::value_type*>(handle)->second.data(); }
uint64_t headerSize(void* handle) { return static_cast<decltype(headers)::value_type*>(handle)->second.size(); }
void releaseHeader(void*) {}
void onInclude(void*, const char* name) {
    if (!name)
        fail("an include without a name");
}
void onMessage(void*, const QVRShaderSourceDesc2*, const char* text) {
    if (!text || !*text)
        fail("an empty message");
}

void* allocate(void*, uint64_t size, uint32_t align) { return std::aligned_alloc(align, (size + 15) / 16 * 16); }
void release(void*, void* pointer) { std::free(pointer); }

std::vector<std::string> splitParts(const uint8_t* data, size_t size) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back().push_back(static_cast<char>(data[i]));
    }
    return parts;
}

void checkBlob(uint32_t status, const QVRBlob& out, const char* entryPoint) {
    if (status != 0) {
        if (out.size != 0 || out.data != nullptr)
            fail("a failed compile left a blob");
        return;
    }
    if (!out.data || out.size < 17 + std::strlen(entryPoint))
        fail("a successful compile gave no blob");
    uint32_t head[4];
    std::memcpy(head, out.data, sizeof head);
    if (head[0] != 0x4444 || head[1] != 1 || head[2] != 0 || out.size != head[3] + std::strlen(entryPoint) + 17)
        fail("the blob's head disagrees with its size");
    if (std::strcmp(static_cast<const char*>(out.data) + 16 + head[3], entryPoint) != 0)
        fail("the blob does not end with the entry point");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    glslang::InitializeProcess();
    makeSourceDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 16384)
        return 0;
    const uint8_t options = data[0], stageIndex = data[1] & 15, flags = data[2];
    const std::vector<std::string> parts = splitParts(data + 3, size - 3);
    headers.clear();
    for (size_t i = 1; i + 1 < parts.size(); i += 2)
        headers[parts[i]] = std::vector<char>(parts[i + 1].begin(), parts[i + 1].end());

    // Exactly the text's bytes, no terminator.
    const std::string& text = parts[0];
    std::unique_ptr<char[]> code(new char[text.size() ? text.size() : 1]);
    std::memcpy(code.get(), text.data(), text.size());

    QVRShaderIncludeResolver resolver{{8, nullptr}, resolve, headerName, headerData, headerSize, releaseHeader};
    QVRShaderIncludeListener listener{{7, nullptr}, onInclude, nullptr};
    const QVRCreateExtension* chain = nullptr;
    if (flags & 2) {
        resolver.header.next = chain;
        chain = &resolver.header;
    }
    if (flags & 4) {
        listener.header.next = chain;
        chain = &listener.header;
    }
    const std::string sourceName = sourceDirectory + "/main.frag";
    const QVRShaderMessageCallback messages{onMessage, nullptr};

    QVRShaderSourceDesc2 desc{};
    desc.code = code.get();
    desc.codeSize = text.size();
    desc.preamble = flags & 32 ? "#define FUZZ 1\nuniform float fuzz;" : flags & 8 ? "#define FUZZ 1\n" : nullptr;
    desc.entryPoint = "main";
    desc.sourceName = flags & 1 ? sourceName.c_str() : nullptr;
    desc.stage = stageIndex < 14 ? 1u << stageIndex : (stageIndex == 14 ? 0x4040u : 0u);
    desc.kind = flags & 16 ? QVRShaderSourceKind_SpirV : QVRShaderSourceKind_Glsl;
    desc.options = options & 0x7F;
    desc.messageCallback = &messages;
    desc.extensions = chain;

    const QVRAllocator allocator{allocate, nullptr, release, nullptr};
    QVRBlob out{};
    const uint32_t status = compileShader2(&desc, 0, &allocator, &out);
    if (status != 0 && status != 4 && status != 8)
        fail("a status that the description cannot cause");
    checkBlob(status, out, "main");
    std::free(out.data);
    return 0;
}
