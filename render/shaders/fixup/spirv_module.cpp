/*
 * Turns a stream of SPIR-V words into lists of instructions that can be edited, and back into
 * words. The binary parser hands the header and then each instruction to two callbacks, which copy
 * them into the module's sections; parse then builds the def-use index. The index holds pointers
 * into std::list nodes, which stay valid while other nodes are inserted or moved, but it does not
 * follow edits: new instructions and changed operands show up only after rebuildDefUse. Removal is
 * a flag that lookups and serialize honour at once.
 */
#include "render/shaders/fixup/spirv_module.h"

#include <algorithm>
#include <memory>

namespace korvalith::render::spirv {
namespace {

// The section an opcode belongs to, or nothing for instructions that may
// appear in several (line information, extended instructions): those stay
// in the section being read.
std::optional<Section> sectionOf(uint16_t opcode) {
    switch (opcode) {
    case 17: case 10: case 11: case 14: case 15: case 16: case 331: // capability .. execution modes
    case 7: case 4: case 3: case 2:                                  // strings and sources
        return Section::Header;
    case op::Name: case op::MemberName:
        return Section::Names;
    case 330:
        return Section::ModuleProcessed;
    case 71: case 72: case 73: case 74: case 75: case 332: case 5632: case 5633:
        return Section::Annotations;
    case op::Function:
        return Section::Functions;
    case 8: case 317: case 12: // OpLine, OpNoLine, OpExtInst
        return std::nullopt;
    default:
        // Instructions of function bodies land here too. That does no harm, because the section
        // being read never moves back: an OpLoad after OpFunction asks for TypesValues but stays
        // in Functions.
        return Section::TypesValues;
    }
}

// Result ids are left out because they define an id and do not use one, so an instruction is not
// listed as a user of its own result.
bool isIdOperand(spv_operand_type_t type) {
    return type == SPV_OPERAND_TYPE_ID || type == SPV_OPERAND_TYPE_TYPE_ID ||
           type == SPV_OPERAND_TYPE_MEMORY_SEMANTICS_ID || type == SPV_OPERAND_TYPE_SCOPE_ID ||
           type == SPV_OPERAND_TYPE_OPTIONAL_ID;
}

struct ParseState {
    std::array<uint32_t, 5>* header;
    std::array<std::list<Instruction>, static_cast<size_t>(Section::Count)>* sections;
    Section current = Section::Header;
};

spv_result_t onHeader(void* userData, spv_endianness_t, uint32_t magic, uint32_t version, uint32_t generator,
                      uint32_t bound, uint32_t schema) {
    auto& state = *static_cast<ParseState*>(userData);
    *state.header = {magic, version, generator, bound, schema};
    return SPV_SUCCESS;
}

spv_result_t onInstruction(void* userData, const spv_parsed_instruction_t* parsed) {
    auto& state = *static_cast<ParseState*>(userData);
    Instruction instruction;
    instruction.words.assign(parsed->words, parsed->words + parsed->num_words);
    instruction.hasType = parsed->type_id != 0;
    instruction.hasResult = parsed->result_id != 0;
    for (uint16_t i = 0; i < parsed->num_operands; ++i)
        if (isIdOperand(parsed->operands[i].type))
            instruction.idOperands.push_back(parsed->operands[i].offset);
    const std::optional<Section> own = sectionOf(parsed->opcode);
    if (own && *own > state.current)
        state.current = *own;
    (*state.sections)[static_cast<size_t>(state.current)].push_back(std::move(instruction));
    return SPV_SUCCESS;
}

} // namespace

uint32_t Instruction::inOperand(size_t index) const {
    const size_t position = inOperandPosition(index);
    return position < words.size() ? words[position] : 0;
}

size_t Instruction::inOperandCount() const {
    // The flags count as 0 or 1: an OpVariable of four words has a type and a result, so its
    // operands start at word 3 and it has one. The comparison keeps the unsigned subtraction from
    // wrapping.
    const size_t first = 1 + hasType + hasResult;
    return words.size() > first ? words.size() - first : 0;
}

// A type or result of 0 means the instruction has none. idOperandIndices count from the first
// in-operand: an OpINotEqual with type, result and two operands has 5 words, and its indices 0 and
// 1 become word positions 3 and 4.
Instruction Instruction::make(uint16_t opcode, uint32_t type, uint32_t result, std::span<const uint32_t> operands,
                              std::span<const uint16_t> idOperandIndices) {
    Instruction instruction;
    instruction.hasType = type != 0;
    instruction.hasResult = result != 0;
    const size_t count = 1 + instruction.hasType + instruction.hasResult + operands.size();
    instruction.words.push_back(static_cast<uint32_t>(count) << 16 | opcode);
    if (type) {
        instruction.words.push_back(type);
        instruction.idOperands.push_back(1);
    }
    if (result)
        instruction.words.push_back(result);
    instruction.words.insert(instruction.words.end(), operands.begin(), operands.end());
    for (uint16_t index : idOperandIndices)
        instruction.idOperands.push_back(static_cast<uint16_t>(instruction.inOperandPosition(index)));
    return instruction;
}

std::optional<Module> Module::parse(std::span<const uint32_t> words, spv_target_env env, std::string& error) {
    Module module;
    ParseState state{&module.header_, &module.sections_};
    std::unique_ptr<spv_context_t, decltype(&spvContextDestroy)> context(spvContextCreate(env), &spvContextDestroy);
    spv_diagnostic diagnostic = nullptr;
    const spv_result_t result =
        spvBinaryParse(context.get(), &state, words.data(), words.size(), onHeader, onInstruction, &diagnostic);
    if (result != SPV_SUCCESS) {
        // The text is copied before the diagnostic that owns it is destroyed; the fallback covers
        // a failure that left no diagnostic.
        error = diagnostic && diagnostic->error ? diagnostic->error : "the module cannot be parsed";
        spvDiagnosticDestroy(diagnostic);
        return std::nullopt;
    }
    spvDiagnosticDestroy(diagnostic);
    module.rebuildDefUse();
    return module;
}

std::vector<uint32_t> Module::serialize() const {
    // Writing the sections in enum order gives the order the format demands, and the header
    // carries the bound as raised by takeNextId.
    std::vector<uint32_t> words(header_.begin(), header_.end());
    for (const auto& section : sections_)
        for (const Instruction& instruction : section)
            if (!instruction.removed)
                words.insert(words.end(), instruction.words.begin(), instruction.words.end());
    return words;
}

uint32_t Module::takeNextId() {
    // Header word 3 is the id bound, which lies above the ids in use, so it is itself free: a
    // bound of 50 yields id 50 and becomes 51.
    const uint32_t id = header_[3];
    if (id >= maxIdBound)
        return 0;
    header_[3] = id + 1;
    return id;
}

void Module::rebuildDefUse() {
    defs_.clear();
    users_.clear();
    for (auto& section : sections_)
        for (Instruction& instruction : section) {
            if (instruction.removed)
                continue;
            if (const uint32_t id = instruction.resultId())
                defs_[id] = &instruction;
            for (uint16_t position : instruction.idOperands) {
                std::vector<Instruction*>& list = users_[instruction.words[position]];
                // One instruction's operands are visited in a row, so checking the last entry is
                // enough to list it once even if it uses the id twice.
                if (list.empty() || list.back() != &instruction)
                    list.push_back(&instruction);
            }
        }
}

Instruction* Module::def(uint32_t id) const {
    const auto found = defs_.find(id);
    return found == defs_.end() || found->second->removed ? nullptr : found->second;
}

// The result is a copy, so callers can edit or remove users while walking it. It reflects the last
// rebuild: a user whose operand was changed since is still listed.
std::vector<Instruction*> Module::users(uint32_t id) const {
    std::vector<Instruction*> live;
    const auto found = users_.find(id);
    if (found != users_.end())
        for (Instruction* user : found->second)
            if (!user->removed)
                live.push_back(user);
    return live;
}

void Module::replaceAllUses(uint32_t from, uint32_t to, const Instruction* except) {
    for (Instruction* user : users(from)) {
        if (user == except)
            continue;
        // Only id positions are compared, so a literal that happens to equal the id is left alone.
        // The index is not updated, and users(to) misses these uses until the next rebuild.
        for (uint16_t position : user->idOperands)
            if (user->words[position] == from)
                user->words[position] = to;
    }
}

std::string literalString(const Instruction& instruction, size_t position) {
    std::string text;
    for (size_t w = position; w < instruction.words.size(); ++w)
        for (int byte = 0; byte < 4; ++byte) {
            const char c = static_cast<char>(instruction.words[w] >> (8 * byte) & 0xFF);
            if (c == 0)
                return text;
            text.push_back(c);
        }
    return text;
}

std::vector<uint32_t> stringWords(const std::string& text) {
    // The extra word leaves room for the terminating zero: three characters fit in one word, four
    // need a second that is all zero.
    std::vector<uint32_t> words(text.size() / 4 + 1, 0);
    // Going through uint8_t keeps a character above 0x7F from sign-extending into the bytes of its
    // neighbours.
    for (size_t i = 0; i < text.size(); ++i)
        words[i / 4] |= uint32_t(static_cast<uint8_t>(text[i])) << (8 * (i % 4));
    return words;
}

} // namespace korvalith::render::spirv
