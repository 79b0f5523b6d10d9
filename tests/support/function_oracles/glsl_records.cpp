/*
 * Compiles a function graph into a binary GLSL shader record, splits such a record back into its
 * fields, and runs external command-line tools over shader texts. The three parts share no state.
 * Emitting and reading meet in the byte layout alone: a head, at byte 32 an optional Vulkan block,
 * the text, padding, then a table of 32-bit words. The text check writes its inputs into a
 * temporary directory, treats tool output as failure, and deletes the directory before it returns.
 */
#include "tests/support/function_oracles/glsl_records.h"

#include "korvalith/engine_binary.h"
#include "linker/dyncl/ir/graph_compiler.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#ifndef KORVALITH_GLSLANG_VALIDATOR
#define KORVALITH_GLSLANG_VALIDATOR ""
#endif
#ifndef KORVALITH_SPIRV_VAL
#define KORVALITH_SPIRV_VAL ""
#endif

namespace korvalith::testing {

using namespace korvalith::linker::dyncl;
using korvalith::binary::DynamicShaderRecordHead;
using korvalith::binary::DynamicShaderVulkanBlock;

EmittedGlslRecord emitGlslRecord(const FunctionGraph& graph, const FunctionWorld& world, uint32_t flavour,
                                 uint32_t resultMode) {
    korvalith::linker::ConstantPool pool;
    CompileState state(pool);
    TestFunctionContext context(world);
    CompileTarget target;
    target.gpu = true;
    target.openGl = flavour == 0;
    target.glslFlavour = flavour;
    Compiler<BackendGLSL> compiler(target, state, context);
    compiler.compileFunction(graph, resultMode, 0);
    EmittedGlslRecord record;
    record.pool = pool; // the emit drops the constants the compile added
    korvalith::linker::BinaryBuffer buffer;
    korvalith::linker::BinaryBlock block(4);
    korvalith::linker::BinaryWriter out(block, buffer);
    compiler.emit(out);
    out.finish();
    const auto bytes = block.bytes();
    record.bytes.assign(bytes.begin(), bytes.end());
    record.fixups.assign(block.fixups.begin(), block.fixups.end());
    record.code = compiler.instructions();
    record.boundImages = context.boundImages;
    return record;
}

std::optional<GlslRecordView> readGlslRecord(const std::vector<uint8_t>& bytes, bool fallbackWord) {
    // Reads through memcpy because an offset need not be aligned, and gives nothing when the word
    // would cross the end.
    auto u32 = [&](size_t at) -> std::optional<uint32_t> {
        if (at + 4 > bytes.size()) return std::nullopt;
        uint32_t value;
        std::memcpy(&value, bytes.data() + at, 4);
        return value;
    };
    if (bytes.size() < sizeof(DynamicShaderRecordHead)) return std::nullopt;
    DynamicShaderRecordHead head;
    std::memcpy(&head, bytes.data(), sizeof head);
    GlslRecordView view;
    view.usesSeed = head.usesSeed;
    view.uniformCount = head.uniformCount;
    view.textureCount = head.textureCount;
    view.digest.assign(head.digest, head.digest + 16);
    view.textLength = head.textLength;
    // The word at byte 32 decides the flavour: the marker opens a Vulkan block, and anything else
    // is already the start of the text. A record that ends at byte 32 has no such word and counts
    // as OpenGL.
    const auto marker = u32(32);
    view.vulkan = marker && *marker == korvalith::binary::kDynamicShaderMarker;
    size_t textAt = 32;
    if (view.vulkan) {
        DynamicShaderVulkanBlock block;
        if (bytes.size() < 32 + sizeof block) return std::nullopt;
        std::memcpy(&block, bytes.data() + 32, sizeof block);
        // The texture count is stored in the head and again in the block, and the two must agree.
        if (block.textureCount != head.textureCount) return std::nullopt;
        view.uniformBlockSize = block.uniformBlockSize;
        textAt += sizeof block;
    }
    // The text length counts from byte 32 and so includes the Vulkan block. If the block took 16
    // bytes, a length of 116 would put the text at bytes 48 to 148. The sum is 64-bit so that a
    // huge length cannot wrap.
    const uint64_t textEnd = 32 + uint64_t(view.textLength);
    // The first test catches a length shorter than the Vulkan block itself.
    if (textEnd < textAt || textEnd > bytes.size()) return std::nullopt;
    view.text.assign(bytes.begin() + textAt, bytes.begin() + textEnd);
    view.tablesAt = korvalith::binary::dynamicShaderTablesAt(view.textLength);
    if (view.tablesAt > bytes.size()) return std::nullopt;
    // The bytes between text and tables are handed to the caller as they are, without a check of
    // their contents.
    view.padding.assign(bytes.begin() + textEnd, bytes.begin() + view.tablesAt);
    const uint64_t words = uint64_t(view.uniformCount) + view.textureCount + (fallbackWord ? 1 : 0);
    // The tables must end exactly where the bytes end. With 3 uniforms, 2 textures and the
    // fallback word, 6 words or 24 bytes must follow tablesAt, and both a shorter and a longer
    // record is refused.
    if (view.tablesAt + 4 * words != bytes.size()) return std::nullopt;
    // Dereferencing without a test is valid here because the size check above has already placed
    // these words inside the bytes.
    for (uint32_t i = 0; i < view.uniformCount; ++i) view.uniformWords.push_back(*u32(view.tablesAt + 4 * i));
    for (uint32_t i = 0; i < view.textureCount; ++i)
        view.textureWords.push_back(*u32(view.tablesAt + 4 * (uint64_t(view.uniformCount) + i)));
    return view;
}

bool glslToolsFound() {
    return std::strlen(KORVALITH_GLSLANG_VALIDATOR) != 0 && std::strlen(KORVALITH_SPIRV_VAL) != 0;
}

namespace {

// Returns what the command writes to standard output, so a command must redirect its error stream
// itself to have it seen. A failing status is reported just when there was no output to explain
// it.
std::string runCapturing(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "cannot run: " + command;
    std::array<char, 4096> chunk;
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
    const int status = pclose(pipe);
    if (status != 0 && output.empty()) output = "exit status " + std::to_string(status) + " of: " + command;
    return output;
}

} // namespace

// Texts go to a fresh directory as 00000.frag, ...; OpenGL texts are
// checked in batches by one process each; Vulkan texts one process each
// (every module is its own SPIR-V file), four at a time. Only failures
// print.
std::string validateGlslTexts(const std::vector<std::string>& texts, bool vulkan) {
    if (!glslToolsFound()) return "glslangValidator or spirv-val was not found when the tests were configured";
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/korvalith-glsl-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return "cannot make a directory for the texts";
    const std::filesystem::path directory(pattern);
    std::vector<std::string> names;
    for (size_t i = 0; i < texts.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%05zu.frag", i);
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before a tool opens it.
        std::ofstream(directory / name, std::ios::binary) << texts[i];
        names.emplace_back(name);
    }
    std::string failures;
    const std::string glslang = KORVALITH_GLSLANG_VALIDATOR;
    const std::string spirvVal = KORVALITH_SPIRV_VAL;
    if (!vulkan) {
        // Batches keep the command line bounded: 1000 texts run as 400, 400 and 200. The first
        // batch with messages ends the loop.
        for (size_t first = 0; first < names.size() && failures.empty(); first += 400) {
            std::string command = "cd '" + directory.string() + "' && '" + glslang + "'";
            for (size_t i = first; i < std::min(names.size(), first + 400); ++i) command += " " + names[i];
            // The validator echoes each file name it is given, and grep removes those lines so
            // that a clean batch leaves no output.
            command += " 2>&1 | grep -v '^[0-9]*\\.frag$'";
            // grep exits with 1 when it filters everything out. Without the closing true,
            // runCapturing would report that status as a failure of a clean batch.
            failures = runCapturing(command + "; true");
        }
    } else {
        // The script gets its file name as $0. The first compile is silent, and on failure a
        // second one repeats it for its messages. The exit then skips spirv-val, which would have
        // no valid module to read.
        const std::string check = "'" + glslang + "' -V --target-env vulkan1.1 -o \"$0.spv\" \"$0\" >/dev/null 2>&1 || "
                                  "{ echo \"$0:\"; '" + glslang + "' -V --target-env vulkan1.1 -o \"$0.spv\" \"$0\"; exit 0; }; '" +
                                  spirvVal + "' --target-env vulkan1.1 \"$0.spv\" 2>&1 || echo \"$0: spirv-val\"";
        failures = runCapturing("cd '" + directory.string() + "' && ls *.frag | xargs -P 4 -n 1 sh -c '" +
                                [&] {
                                    std::string quoted;
                                    // The script sits inside single quotes in the outer command,
                                    // so each quote in it closes the string, adds an escaped quote
                                    // and opens the string again.
                                    for (char c : check) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
                                    return quoted;
                                }() +
                                "'; true");
    }
    std::filesystem::remove_all(directory);
    if (failures.size() > 8000) failures.resize(8000);
    return failures;
}

} // namespace korvalith::testing
