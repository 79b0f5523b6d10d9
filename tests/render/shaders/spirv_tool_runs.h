// spirv-as, spirv-dis and spirv-val as the oracles of the shader tests: the
// tools are the reference reading of a module, independent of the library
// the compiler links. Each run works in a temporary directory of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalith::render::test {

// Whether the three tools were found when the tests were configured.
bool spirvToolsFound();

// spirv-as of `text` (ids kept where numeric); empty on a refusal, whose
// message goes to `error`.
std::vector<uint32_t> assembleSpirv(const std::string& text, std::string& error);

// spirv-dis with friendly names and no header comment.
std::string disassembleSpirv(const std::vector<uint32_t>& words);

// spirv-val's verdict: empty when the module is valid for the environment
// ("vulkan1.1" or "vulkan1.1spv1.4"), else its message.
std::string validateSpirv(const std::vector<uint32_t>& words, const std::string& environment = "vulkan1.1");

// Validates many modules in one go, four processes at a time; empty when
// all pass, else the messages of those that fail.
std::string validateSpirvModules(const std::vector<std::vector<uint32_t>>& modules, const std::string& environment);

// The code words of a QVRShaderBlob (after its 16-byte head).
std::vector<uint32_t> blobWords(const void* blob, uint64_t size);

} // namespace korvalith::render::test
