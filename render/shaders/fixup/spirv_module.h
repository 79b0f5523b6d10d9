// A SPIR-V module as editable instructions grouped in the layout sections
// of the format, with a def-use index rebuilt on request. Parsing goes
// through SPIRV-Tools' public binary parser, so every instruction's result,
// type and id operands are known from the grammar.
#pragma once

#include <spirv-tools/libspirv.h>

#include <array>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvalith::render::spirv {

// Opcodes and enumerants the fixup pass reads or writes.
namespace op {
inline constexpr uint16_t Name = 5, MemberName = 6, TypeBool = 20, TypeInt = 21, TypeImage = 25, TypeSampler = 26,
                          TypeSampledImage = 27, TypeStruct = 30, TypePointer = 32, Constant = 43, Function = 54,
                          Variable = 59, Load = 61, AccessChain = 65, InBoundsAccessChain = 66, Decorate = 71,
                          INotEqual = 171;
} // namespace op
inline constexpr uint32_t DecorationBinding = 33, DecorationDescriptorSet = 34;
inline constexpr uint32_t StorageUniformConstant = 0, StorageUniform = 2;

// SPIRV-Tools' default id bound: ids at or above it are refused.
inline constexpr uint32_t maxIdBound = 0x3FFFFF;

struct Instruction {
    std::vector<uint32_t> words; // words[0] holds the word count and opcode
    bool hasType = false;        // result type at word 1
    bool hasResult = false;      // result id at word 1 or 2
    std::vector<uint16_t> idOperands; // word positions of used ids, the type included
    bool removed = false;

    uint16_t opcode() const { return static_cast<uint16_t>(words[0] & 0xFFFF); }
    uint32_t typeId() const { return hasType ? words[1] : 0; }
    uint32_t resultId() const { return hasResult ? words[hasType ? 2 : 1] : 0; }
    // Operand `index` after the type and result (0 = the first in-operand);
    // 0 when absent.
    uint32_t inOperand(size_t index) const;
    size_t inOperandCount() const;
    size_t inOperandPosition(size_t index) const { return 1 + hasType + hasResult + index; }

    static Instruction make(uint16_t opcode, uint32_t type, uint32_t result, std::span<const uint32_t> operands,
                            std::span<const uint16_t> idOperandIndices);
};

enum class Section : uint8_t { Header, Names, ModuleProcessed, Annotations, TypesValues, Functions, Count };

class Module {
public:
    // Nothing (with the parser's message in `error`) for words the parser
    // refuses.
    static std::optional<Module> parse(std::span<const uint32_t> words, spv_target_env env, std::string& error);
    std::vector<uint32_t> serialize() const;

    std::list<Instruction>& section(Section which) { return sections_[static_cast<size_t>(which)]; }

    // A fresh id, or 0 when the bound has reached maxIdBound.
    uint32_t takeNextId();

    void rebuildDefUse();
    Instruction* def(uint32_t id) const;
    // Users of `id` in module order, removed instructions excluded.
    std::vector<Instruction*> users(uint32_t id) const;
    // Makes every use of `from` known to the index use `to`, except in
    // `except`.
    void replaceAllUses(uint32_t from, uint32_t to, const Instruction* except);

private:
    std::array<uint32_t, 5> header_{};
    std::array<std::list<Instruction>, static_cast<size_t>(Section::Count)> sections_;
    std::unordered_map<uint32_t, Instruction*> defs_;
    std::unordered_map<uint32_t, std::vector<Instruction*>> users_;
};

// The literal string of an instruction starting at word `position`,
// bounded by the instruction's words.
std::string literalString(const Instruction& instruction, size_t position);
// The words of a literal string: four characters to a word, the first in
// the low byte, zero-terminated.
std::vector<uint32_t> stringWords(const std::string& text);

} // namespace korvalith::render::spirv
