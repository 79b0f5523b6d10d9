// GLSL shader records of function graphs, for tests: compiled by the GLSL
// compiler and emitted, read back field by field with every offset
// checked, and their texts handed to the reference compiler.
#pragma once

#include "linker/dyncl/function_graph.h"
#include "linker/dyncl/ir/ir_instruction.h"
#include "linker/layout/binary_writer.h"
#include "linker/layout/constant_pool.h"
#include "tests/support/function_oracles/function_world.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvalith::testing {

struct EmittedGlslRecord {
    std::vector<uint8_t> bytes; // the record without the fallback word
    std::vector<linker::BinaryFixup> fixups;
    std::vector<linker::dyncl::IrInstruction> code; // after allocation
    std::vector<uint32_t> boundImages; // image indices in texture order
    linker::ConstantPool pool; // as `code` left it, before the emit
};

// flavour 1 Vulkan (GLSL 450), 0 OpenGL (GLSL 330). Throws what the
// emitter throws.
EmittedGlslRecord emitGlslRecord(const linker::dyncl::FunctionGraph& graph, const FunctionWorld& world,
                                 uint32_t flavour, uint32_t resultMode = 1);

struct GlslRecordView {
    uint32_t usesSeed = 0;
    uint32_t uniformCount = 0;
    uint32_t textureCount = 0;
    std::vector<uint8_t> digest;
    uint32_t textLength = 0;
    bool vulkan = false;
    uint32_t uniformBlockSize = 0; // Vulkan flavour
    std::string text; // from the version line to the end of the text
    std::vector<uint8_t> padding;
    std::vector<uint32_t> uniformWords;
    std::vector<uint32_t> textureWords;
    uint32_t tablesAt = 0;
};

// Every field of a record whose bytes end with its tables (and, when
// `fallbackWord`, one more word); nothing when any offset or count
// leaves the bytes or disagrees with another.
std::optional<GlslRecordView> readGlslRecord(const std::vector<uint8_t>& bytes, bool fallbackWord = false);

// The reference compiler's verdict on many texts at once: empty when all
// pass, else the messages of the first that fail. OpenGL texts go through
// glslangValidator; Vulkan texts through glslangValidator -V for Vulkan
// 1.1 and each SPIR-V module through spirv-val.
std::string validateGlslTexts(const std::vector<std::string>& texts, bool vulkan);
// Whether the tools were found when the tests were configured.
bool glslToolsFound();

} // namespace korvalith::testing
