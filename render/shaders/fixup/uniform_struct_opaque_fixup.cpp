/*
 * Takes images, samplers and sampled images out of structs in a SPIR-V module. Loads of sampled
 * images through a struct member are pointed at new standalone variables, opaque struct members
 * become 32-bit unsigned integers, and the base variables that lost a member move to the Uniform
 * storage class, where bools are loaded as integers and compared with zero. The order matters:
 * redirecting needs the member types and names that retyping then replaces, and the conversion
 * needs both the variables recorded while redirecting and a fresh def-use index. The caller's
 * words are replaced only when the pass succeeds with a change.
 */
#include "render/shaders/fixup/uniform_struct_opaque_fixup.h"

#include "render/shaders/fixup/spirv_module.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace korvalith::render::spirv {
namespace {

using MemberKey = std::pair<uint32_t, std::string>; // base variable, member path

// Chains of chains deeper than this are not followed (nothing a front end
// writes comes near it; a hostile module could otherwise exhaust the stack).
constexpr int maxChainDepth = 256;

// Accepts null, so the result of def() can be passed in unchecked.
bool isOpaqueType(const Instruction* type) {
    return type && (type->opcode() == op::TypeImage || type->opcode() == op::TypeSampler ||
                    type->opcode() == op::TypeSampledImage);
}

// These are the same opcodes that the module files under Names and Annotations.
bool isDebugOrAnnotation(uint16_t opcode) {
    switch (opcode) {
    case op::Name: case op::MemberName:
    case 71: case 72: case 73: case 74: case 75: case 332: case 5632: case 5633:
        return true;
    default:
        return false;
    }
}

// Serves a single run over one module. It keeps references to the module and the message consumer,
// so both must outlive it.
class OpaqueFixup {
public:
    OpaqueFixup(Module& module, uint32_t descriptorSet, const PassMessageConsumer& consume)
        : module_(module), descriptorSet_(descriptorSet), consume_(consume) {}

    PassStatus run();

private:
    void redirectSampledImageLoads();
    void retypeOpaqueMembers();
    void convertBaseVariables();
    void rewriteAccessChain(Instruction& chain, int depth);
    void rewriteBoolChain(Instruction& chain, uint32_t boolType);
    void dropNamesOfRemoved();

    std::optional<MemberKey> memberKey(const Instruction* instruction, int depth) const;
    std::optional<uint32_t> memberIndex(uint32_t constantId) const;
    std::string memberName(uint32_t structId, uint32_t member) const;
    uint32_t standaloneVariable(const Instruction& chain);
    uint32_t nextBinding();
    uint32_t uintType();
    uint32_t uintUniformPointer();
    uint32_t uintZero();
    uint32_t takeId();
    bool onlyLoadsUse(const Instruction& instruction) const;
    Instruction& appendTo(Section section, Instruction instruction);
    Instruction& insertAfter(Instruction& anchor, Section section, Instruction instruction);

    Module& module_;
    const uint32_t descriptorSet_;
    const PassMessageConsumer& consume_;
    // Maps each member to its standalone variable, so that all chains to one member share it. The
    // keys also tell convertBaseVariables which base variables to convert.
    std::map<MemberKey, uint32_t> variables_;
    // Empty until the first binding is asked for, then the next free one.
    std::optional<uint32_t> nextBinding_;
    std::set<uint32_t> removedIds_;
    bool changed_ = false;
    // Set by takeId when ids run out and never cleared; the steps check it to stop early.
    bool failed_ = false;
    // These three ids are 0 until found or made, which works as a marker because 0 is not a valid
    // SPIR-V id.
    uint32_t uintType_ = 0;
    uint32_t uintPointer_ = 0;
    uint32_t zero_ = 0;
};

uint32_t OpaqueFixup::takeId() {
    const uint32_t id = module_.takeNextId();
    // The bound stays exhausted once reached, so later calls also return 0; the flag keeps the
    // message from being repeated.
    if (id == 0 && !failed_) {
        failed_ = true;
        if (consume_)
            consume_(SPV_MSG_ERROR, "ID overflow. Try running compact-ids.");
    }
    return id;
}

// The new instruction is unknown to def() and users() until the index is rebuilt.
Instruction& OpaqueFixup::appendTo(Section section, Instruction instruction) {
    module_.section(section).push_back(std::move(instruction));
    return module_.section(section).back();
}

Instruction& OpaqueFixup::insertAfter(Instruction& anchor, Section section, Instruction instruction) {
    auto& list = module_.section(section);
    // The anchor is found by address, not by id. If it is not in this section, the instruction
    // goes to the end.
    auto at = std::find_if(list.begin(), list.end(), [&](const Instruction& i) { return &i == &anchor; });
    return *list.insert(at == list.end() ? at : std::next(at), std::move(instruction));
}

// Names and decorations do not count: they go with the instruction.
bool OpaqueFixup::onlyLoadsUse(const Instruction& instruction) const {
    for (const Instruction* user : module_.users(instruction.resultId()))
        if (user->opcode() != op::Load && !isDebugOrAnnotation(user->opcode()))
            return false;
    return true;
}

// The non-negative value of an integer OpConstant, or nothing.
std::optional<uint32_t> OpaqueFixup::memberIndex(uint32_t constantId) const {
    const Instruction* constant = module_.def(constantId);
    if (!constant || constant->opcode() != op::Constant || constant->words.size() < 4)
        return std::nullopt;
    const Instruction* type = module_.def(constant->typeId());
    if (!type || type->opcode() != op::TypeInt || type->words.size() < 4)
        return std::nullopt;
    const uint32_t width = type->words[2];
    const bool isSigned = type->words[3] != 0;
    // A wider constant has its low half in word 3 and its high half in word 4. Only values whose
    // high half is zero fit the result.
    if (width > 32) {
        if (constant->words.size() < 5 || (isSigned && (constant->words[4] & 0x80000000u)) || constant->words[4] != 0)
            return std::nullopt;
        return constant->words[3];
    }
    uint32_t value = constant->words[3];
    // The sign bit of a narrow type is not bit 31: a 16-bit -1 has bit 15 set and is refused,
    // while 3 passes and is returned.
    if (isSigned && width > 0 && (value >> (width - 1) & 1))
        return std::nullopt;
    return value;
}

std::string OpaqueFixup::memberName(uint32_t structId, uint32_t member) const {
    // Word 1 holds the struct, word 2 the member number, and the name starts at word 3.
    for (const Instruction& name : module_.section(Section::Names))
        if (!name.removed && name.opcode() == op::MemberName && name.words.size() >= 3 &&
            name.words[1] == structId && name.words[2] == member)
            return literalString(name, 3);
    return {};
}

// Follows a chain back to its variable by recursion and adds member names on the way out. If
// variable 10 has a member "material" and a second chain picks "albedo" from it, the key is {10,
// "material.albedo"}. Steps through anything but a struct, such as an array, give nothing.
std::optional<MemberKey> OpaqueFixup::memberKey(const Instruction* instruction, int depth) const {
    if (!instruction || depth > maxChainDepth)
        return std::nullopt;
    if (instruction->opcode() == op::Variable)
        return MemberKey{instruction->resultId(), {}};
    if (instruction->opcode() != op::AccessChain)
        return std::nullopt;
    const Instruction* base = module_.def(instruction->inOperand(0));
    std::optional<MemberKey> key = memberKey(base, depth + 1);
    if (!key)
        return std::nullopt;
    // base cannot be null here, since it already produced a key. The second in-operand of a
    // pointer type is its pointee, the type the first index selects from.
    const Instruction* pointer = module_.def(base->typeId());
    uint32_t current = pointer && pointer->opcode() == op::TypePointer ? pointer->inOperand(1) : 0;
    if (instruction->inOperandCount() == 0)
        return std::nullopt;
    const size_t indices = instruction->inOperandCount() - 1;
    // A chain without indices points at the same object as its base, so it shares the key.
    if (indices == 0)
        return key;
    for (size_t i = 0; i < indices; ++i) {
        const Instruction* type = current ? module_.def(current) : nullptr;
        if (!type || type->opcode() != op::TypeStruct)
            return std::nullopt;
        const std::optional<uint32_t> member = memberIndex(instruction->inOperand(1 + i));
        if (!member || *member >= type->inOperandCount())
            return std::nullopt;
        if (!key->second.empty())
            key->second += '.';
        key->second += memberName(type->resultId(), *member);
        current = type->inOperand(*member);
        if (current == 0 && i + 1 < indices)
            return std::nullopt;
    }
    return key;
}

// The first call scans the module and later calls only count up, since the variables added in
// between are not in the index. With bindings 0 and 3 taken in the target set, the calls return 4,
// 5 and so on; gaps are not filled, and a set without bindings starts at 0.
uint32_t OpaqueFixup::nextBinding() {
    if (nextBinding_)
        return (*nextBinding_)++;
    uint32_t binding = 0;
    for (const Instruction& variable : module_.section(Section::TypesValues)) {
        if (variable.removed || variable.opcode() != op::Variable)
            continue;
        // All ones marks a decoration not seen. Set and binding are separate decorations in either
        // order, so they can be judged only after all users were read.
        uint32_t set = 0xFFFFFFFF, bound = 0xFFFFFFFF;
        for (const Instruction* user : module_.users(variable.resultId()))
            if (user->opcode() == op::Decorate && user->words.size() >= 4 && user->words[1] == variable.resultId()) {
                if (user->words[2] == DecorationDescriptorSet)
                    set = user->words[3];
                else if (user->words[2] == DecorationBinding)
                    bound = user->words[3];
            }
        if (set == descriptorSet_ && bound != 0xFFFFFFFF)
            binding = std::max(binding, bound + 1);
    }
    nextBinding_ = binding + 1;
    return binding;
}

// Returns 0 both for a chain that cannot be resolved and when ids run out; the caller tells them
// apart by failed_.
uint32_t OpaqueFixup::standaloneVariable(const Instruction& chain) {
    const std::optional<MemberKey> key = memberKey(&chain, 0);
    if (!key)
        return 0;
    if (const auto found = variables_.find(*key); found != variables_.end())
        return found->second;
    const uint32_t binding = nextBinding();
    const uint32_t id = takeId();
    if (id == 0)
        return 0;
    const uint32_t storage[] = {StorageUniformConstant};
    // The variable takes over the chain's pointer type, so the redirected load keeps its result
    // type. Appending puts it after that type, as the format requires.
    appendTo(Section::TypesValues, Instruction::make(op::Variable, chain.typeId(), id, storage, {}));
    std::vector<uint32_t> name = {id};
    const std::vector<uint32_t> text = stringWords(key->second);
    name.insert(name.end(), text.begin(), text.end());
    // Marks the first operand as an id, so that the next rebuild lists the name and both
    // decorations as users of the variable.
    const uint16_t target[] = {0};
    appendTo(Section::Names, Instruction::make(op::Name, 0, 0, name, target));
    const uint32_t set[] = {id, DecorationDescriptorSet, descriptorSet_};
    const uint32_t bindingWords[] = {id, DecorationBinding, binding};
    appendTo(Section::Annotations, Instruction::make(op::Decorate, 0, 0, set, target));
    appendTo(Section::Annotations, Instruction::make(op::Decorate, 0, 0, bindingWords, target));
    variables_.emplace(*key, id);
    return id;
}

void OpaqueFixup::redirectSampledImageLoads() {
    // Collected first because standaloneVariable appends to the section walked here.
    std::vector<const Instruction*> sampledImages;
    for (const Instruction& type : module_.section(Section::TypesValues))
        if (type.opcode() == op::TypeSampledImage)
            sampledImages.push_back(&type);
    std::vector<Instruction*> moved;
    for (const Instruction* type : sampledImages)
        for (Instruction* load : module_.users(type->resultId())) {
            if (load->opcode() != op::Load)
                continue;
            Instruction* chain = module_.def(load->inOperand(0));
            // A chain used by anything but loads keeps its place: removing
            // it would leave that user reading an undefined id.
            if (!chain || chain->opcode() != op::AccessChain || !onlyLoadsUse(*chain))
                continue;
            const uint32_t variable = standaloneVariable(*chain);
            // Checked before the zero test: running out of ids ends the pass, while an
            // unresolvable chain merely leaves its load as it was.
            if (failed_)
                return;
            if (variable == 0)
                continue;
            changed_ = true;
            load->words[load->inOperandPosition(0)] = variable;
            moved.push_back(chain);
        }
    // Chains are flagged only after all loads were handled. def() hides removed instructions, so
    // with two loads on one chain the second would no longer find it and would keep reading an
    // undefined id.
    for (Instruction* chain : moved) {
        chain->removed = true;
        removedIds_.insert(chain->resultId());
    }
}

uint32_t OpaqueFixup::uintType() {
    if (uintType_)
        return uintType_;
    // At the front of the section, found or made: the structs retyped to it
    // may be declared before it, and a type has to precede its users. An
    // integer type depends on nothing, so it may always move up.
    auto& types = module_.section(Section::TypesValues);
    for (auto at = types.begin(); at != types.end(); ++at)
        if (!at->removed && at->opcode() == op::TypeInt && at->words.size() == 4 && at->words[2] == 32 &&
            at->words[3] == 0) {
            // splice relinks the node without copying it, so pointers held by the index stay
            // valid.
            types.splice(types.begin(), types, at);
            return uintType_ = types.front().resultId();
        }
    const uint32_t id = takeId();
    if (id == 0)
        return 0;
    const uint32_t operands[] = {32, 0};
    types.push_front(Instruction::make(op::TypeInt, 0, id, operands, {}));
    return uintType_ = id;
}

void OpaqueFixup::retypeOpaqueMembers() {
    // Collected first because uintType may move or insert a node in the list walked here. The
    // Instruction pointers survive that.
    std::vector<Instruction*> structs;
    for (Instruction& type : module_.section(Section::TypesValues))
        if (!type.removed && type.opcode() == op::TypeStruct)
            structs.push_back(&type);
    for (Instruction* type : structs)
        for (size_t member = 0; member < type->inOperandCount(); ++member) {
            if (!isOpaqueType(module_.def(type->inOperand(member))))
                continue;
            const uint32_t integer = uintType();
            if (integer == 0)
                return;
            changed_ = true;
            type->words[type->inOperandPosition(member)] = integer;
            // The name described the opaque member, which now lives on as the name of a standalone
            // variable if a load was redirected to it. Removing it here is why memberKey has to
            // run earlier.
            for (Instruction& name : module_.section(Section::Names))
                if (!name.removed && name.opcode() == op::MemberName && name.words.size() >= 3 &&
                    name.words[1] == type->resultId() && name.words[2] == member) {
                    name.removed = true;
                    break;
                }
        }
}

// The integer type must already be in the index when a pointer has to be made, because
// def(integer) is dereferenced; rewriteBoolChain rebuilds the index for this.
uint32_t OpaqueFixup::uintUniformPointer() {
    const uint32_t integer = uintType();
    if (integer == 0)
        return 0;
    for (const Instruction& type : module_.section(Section::TypesValues))
        if (!type.removed && type.opcode() == op::TypePointer && type.inOperand(0) == StorageUniform &&
            type.inOperand(1) == integer)
            return type.resultId();
    const uint32_t id = takeId();
    if (id == 0)
        return 0;
    const uint32_t operands[] = {StorageUniform, integer};
    const uint16_t pointee[] = {1};
    // Placed right behind the integer type, so the pointer follows its pointee and precedes later
    // users.
    insertAfter(*module_.def(integer), Section::TypesValues,
                Instruction::make(op::TypePointer, 0, id, operands, pointee));
    return id;
}

uint32_t OpaqueFixup::uintZero() {
    const uint32_t integer = uintType();
    if (integer == 0)
        return 0;
    // An existing zero of this type is reused. Otherwise one is made under the same precondition
    // as in uintUniformPointer.
    for (const Instruction& constant : module_.section(Section::TypesValues))
        if (!constant.removed && constant.opcode() == op::Constant && constant.typeId() == integer &&
            constant.words.size() == 4 && constant.words[3] == 0)
            return constant.resultId();
    const uint32_t id = takeId();
    if (id == 0)
        return 0;
    const uint32_t operands[] = {0};
    insertAfter(*module_.def(integer), Section::TypesValues, Instruction::make(op::Constant, integer, id, operands, {}));
    return id;
}

// SPIR-V gives bools no defined bit pattern in externally visible storage, so the value is read as
// an integer and turned back into a bool by a comparison.
void OpaqueFixup::rewriteBoolChain(Instruction& chain, uint32_t boolType) {
    // Retyping the chain would leave a non-load user with a pointer of the
    // wrong type.
    if (!onlyLoadsUse(chain))
        return;
    if (uintType_ == 0 || uintPointer_ == 0 || zero_ == 0) {
        uintType();
        // Makes an integer type created just above visible to def(), which the next two calls
        // need. The second rebuild does the same for the pointer and the constant. The caller's
        // references stay good, since list nodes do not move.
        module_.rebuildDefUse();
        uintPointer_ = uintUniformPointer();
        zero_ = uintZero();
        module_.rebuildDefUse();
        if (failed_ || uintPointer_ == 0 || zero_ == 0)
            return;
    }
    // Word 1 is the result type. The chain now points to an integer, so reaching it again through
    // rewriteAccessChain changes nothing.
    chain.words[1] = uintPointer_;
    for (Instruction* load : module_.users(chain.resultId())) {
        if (load->opcode() != op::Load)
            continue;
        load->words[1] = uintType_;
        const uint32_t id = takeId();
        if (id == 0)
            return;
        // If load %5 gave a bool, it now gives an integer, a new %9 = OpINotEqual %5 %zero follows
        // it, and former users of %5 read %9.
        const uint32_t operands[] = {load->resultId(), zero_};
        const uint16_t ids[] = {0, 1};
        Instruction& compare =
            insertAfter(*load, Section::Functions, Instruction::make(op::INotEqual, boolType, id, operands, ids));
        // The comparison is excepted because it must go on reading the load; otherwise it would
        // take its own result as operand.
        module_.replaceAllUses(load->resultId(), id, &compare);
    }
}

void OpaqueFixup::rewriteAccessChain(Instruction& chain, int depth) {
    // Users are passed in unfiltered, so loads, names and decorations are turned away here.
    if (chain.opcode() != op::AccessChain || depth > maxChainDepth || failed_)
        return;
    Instruction* pointer = module_.def(chain.typeId());
    if (!pointer || pointer->opcode() != op::TypePointer)
        return;
    // The pointer type is edited in place, so the change reaches whatever else is declared with
    // it, not just this chain.
    pointer->words[pointer->inOperandPosition(0)] = StorageUniform;
    const uint32_t pointeeId = pointer->inOperand(1);
    const Instruction* pointee = pointeeId ? module_.def(pointeeId) : nullptr;
    if (!pointee)
        return;
    // A bool needs its loads rewritten, and a struct may be the base of further chains, which are
    // followed in turn. For other pointees the new storage class is all that changes.
    if (pointee->opcode() == op::TypeBool)
        rewriteBoolChain(chain, pointeeId);
    else if (pointee->opcode() == op::TypeStruct)
        for (Instruction* user : module_.users(chain.resultId()))
            rewriteAccessChain(*user, depth + 1);
}

void OpaqueFixup::convertBaseVariables() {
    std::vector<uint32_t> bases;
    for (const auto& [key, variable] : variables_)
        bases.push_back(key.first);
    std::sort(bases.begin(), bases.end());
    // A variable that lost several members appears once per member, and it should be converted
    // only once.
    bases.erase(std::unique(bases.begin(), bases.end()), bases.end());
    for (uint32_t id : bases) {
        Instruction* variable = module_.def(id);
        if (!variable)
            continue;
        // The storage class is stated both in the variable and in its pointer type, and SPIR-V
        // requires the two to agree.
        variable->words[variable->inOperandPosition(0)] = StorageUniform;
        if (Instruction* pointer = module_.def(variable->typeId()); pointer && pointer->opcode() == op::TypePointer)
            pointer->words[pointer->inOperandPosition(0)] = StorageUniform;
        for (Instruction* user : module_.users(id))
            rewriteAccessChain(*user, 0);
        if (failed_)
            return;
    }
}

// Names and decorations of removed chains would name undefined ids.
void OpaqueFixup::dropNamesOfRemoved() {
    // In both sections word 1 is the target of a name or plain decoration. Flagging them before
    // the rebuild in run keeps them out of the new index.
    for (Section section : {Section::Names, Section::Annotations})
        for (Instruction& instruction : module_.section(section))
            if (instruction.words.size() >= 2 && removedIds_.count(instruction.words[1]))
                instruction.removed = true;
}

PassStatus OpaqueFixup::run() {
    if (module_.section(Section::TypesValues).empty())
        return PassStatus::SuccessWithoutChange;
    redirectSampledImageLoads();
    if (!failed_)
        retypeOpaqueMembers();
    // Nothing is undone on failure; the half-edited module is simply not written back.
    if (failed_)
        return PassStatus::Failure;
    if (!changed_)
        return PassStatus::SuccessWithoutChange;
    dropNamesOfRemoved();
    // Brings the new variables, integer type and retyped members into the index before the
    // conversion looks them up. No rebuild is needed afterwards, because serialize does not use
    // the index.
    module_.rebuildDefUse();
    convertBaseVariables();
    return failed_ ? PassStatus::Failure : PassStatus::SuccessWithChange;
}

} // namespace

PassStatus runUniformStructOpaqueFixup(std::vector<uint32_t>& words, uint32_t descriptorSet, spv_target_env env,
                                       const PassMessageConsumer& consume) {
    std::string error;
    std::optional<Module> module = Module::parse(words, env, error);
    // A refused module reports the parser's message and leaves the caller's words as they were.
    if (!module) {
        if (consume)
            consume(SPV_MSG_ERROR, error.c_str());
        return PassStatus::Failure;
    }
    const PassStatus status = OpaqueFixup(*module, descriptorSet, consume).run();
    if (status == PassStatus::SuccessWithChange)
        words = module->serialize();
    return status;
}

} // namespace korvalith::render::spirv
