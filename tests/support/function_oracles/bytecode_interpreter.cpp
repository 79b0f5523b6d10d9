/*
 * Interprets function bytecode on a stack of 32-bit cells, whose bits are read as floats, masks or
 * integers depending on the instruction. layOutValueBlock() decides where parameters, inputs and
 * the three slot classes live, resolveSlots() writes those places into the instruction words, and
 * runBytecode() then executes the words against the block, so the three are used in that order
 * with the same layout. Machine::run() fetches words and step() carries them out until Return.
 * Malformed bytecode ends in an exception rather than a result.
 */
#include "tests/support/function_oracles/bytecode_interpreter.h"

#include "linker/dyncl/bytecode/bytecode_op.h"

#include <cmath>
#include <stdexcept>

namespace korvalith::testing {

using namespace korvalith::linker::dyncl;
using korvalith::linker::BinaryFixup;
using korvalith::linker::FixupKind_Class1Slot;
using korvalith::linker::FixupKind_Class3Slot;
using korvalith::linker::FixupKind_InputSlot;

namespace {

// Unbounded loops and backward jumps could otherwise keep a test running forever.
constexpr uint64_t kMaxSteps = 20'000'000;
// All bits set, so the bitwise And, Or and Not also work as logical operations: the complement of
// true is exactly 0.
constexpr uint32_t kTrue = 0xFFFFFFFF;

struct LoopFrame {
    size_t base; // stack depth when the loop began
    uint32_t remaining; // passes left of a counted loop; 0 unbounded
    bool counted;
    std::vector<uint32_t> lastPass; // the values the last finished pass left
};

// Holds references to its inputs, so they must outlive it. Store writes directly into the caller's
// value block, while the stack, the loops and the seed are its own.
class Machine {
public:
    Machine(std::span<const uint32_t> words, std::vector<uint32_t>& block, const FunctionWorld& world,
            const std::vector<uint32_t>& images, const FloatSemantics& semantics)
        : words_(words), block_(block), world_(world), images_(images), m_(semantics), seed_(world.seed) {}

    BytecodeOutcome run();

private:
    [[noreturn]] void fail(const char* what) const { throw std::runtime_error(what); }
    uint32_t pop() {
        if (stack_.empty()) fail("the bytecode pops an empty stack");
        const uint32_t top = stack_.back();
        stack_.pop_back();
        return top;
    }
    float popFloat() { return fromBits(pop()); }
    void push(uint32_t value) { stack_.push_back(value); }
    void pushFloat(float value) { push(bitsOf(value)); }
    uint32_t& slot(uint32_t index) {
        if (index >= block_.size()) fail("the bytecode names a slot outside the value block");
        return block_[index];
    }
    // Moves pc_ past the word it returns, so inside step() pc_ already points behind the
    // instruction.
    uint32_t next() {
        if (pc_ >= words_.size()) fail("the bytecode runs past its words");
        return words_[pc_++];
    }
    // The offset is signed and counts from the word after the jump: with pc_ at 10, operand 0xFFFA
    // is -6 and leads to word 4. A target right at the end is accepted here, but the next fetch
    // then fails.
    void jump(uint32_t operand) {
        const int64_t target = int64_t(pc_) + int16_t(uint16_t(operand));
        if (target < 0 || uint64_t(target) > words_.size()) fail("the bytecode jumps outside its words");
        pc_ = size_t(target);
    }
    template <typename Op>
    void binary(Op op) {
        // The right operand was pushed last and comes off first. The operation returns bits, not a
        // float, so that comparisons can push a mask through the same helper.
        const float b = popFloat();
        const float a = popFloat();
        push(op(a, b));
    }
    template <typename Op>
    void unary(Op op) {
        pushFloat(op(popFloat()));
    }
    void sample(uint32_t word);
    bool step(uint32_t word);

    std::span<const uint32_t> words_;
    std::vector<uint32_t>& block_;
    const FunctionWorld& world_;
    const std::vector<uint32_t>& images_;
    const FloatSemantics& m_;
    std::vector<uint32_t> stack_;
    std::vector<LoopFrame> loops_;
    size_t pc_ = 0;
    uint32_t seed_;
    uint32_t randomState_ = 0;
};

uint32_t mask(bool value) { return value ? kTrue : 0; }

void Machine::sample(uint32_t word) {
    const uint32_t binding = bytecodeOperand(word);
    if (binding >= images_.size()) fail("the bytecode samples an image it has not bound");
    const TestImage& image = world_.images.at(images_[binding]);
    // y lies on top of x, the order in which PolarToCartesian leaves its results.
    const float y = popFloat();
    const float x = popFloat();
    const uint32_t flags = (word & kBytecodeSampleBilinear) != 0 ? 1 : 0;
    const auto texel = sampleTestImage(image, x, y, flags, world_.gpuTarget);
    // The opcode may carry the bilinear flag, so only its low byte is compared.
    const bool colour = (bytecodeOpcode(word) & 0xFF) == BytecodeOp_SampleColor;
    // A colour sample leaves four cells with the last channel on top; a grayscale one leaves only
    // channel 0.
    for (uint32_t c = 0; c < (colour ? 4u : 1u); ++c) pushFloat(texel[c]);
}

// One instruction; false at Return.
bool Machine::step(uint32_t word) {
    const uint32_t operand = bytecodeOperand(word);
    switch (bytecodeOpcode(word)) {
    case BytecodeOp_Return:
        return false;
    // The value is the word after the instruction, which is fetched here so that it is not run as
    // an opcode.
    case BytecodeOp_PushImmediate:
        push(next());
        break;
    case BytecodeOp_Pop:
        pop();
        break;
    case BytecodeOp_Dup: {
        const uint32_t top = pop();
        push(top);
        push(top);
        break;
    }
    // Copies the second cell to the top: a b becomes a b a.
    case BytecodeOp_Over: {
        const uint32_t b = pop(), a = pop();
        push(a);
        push(b);
        push(a);
        break;
    }
    case BytecodeOp_Load:
        push(slot(operand));
        break;
    // The value stays on the stack after being stored; dropping it takes a separate Pop.
    case BytecodeOp_Store: {
        const uint32_t top = pop();
        slot(operand) = top;
        push(top);
        break;
    }
    // Converts the number instead of reinterpreting its bits: a slot holding 0xFFFFFFFF pushes
    // -1.0.
    case BytecodeOp_LoadInteger:
        pushFloat(float(int32_t(slot(operand))));
        break;
    // Any nonzero slot becomes the full mask; a plain 1 would still be nonzero after Not.
    case BytecodeOp_LoadBoolean:
        push(mask(slot(operand) != 0));
        break;
    case BytecodeOp_Add:
        binary([](float a, float b) { return bitsOf(a + b); });
        break;
    case BytecodeOp_Subtract:
        binary([](float a, float b) { return bitsOf(a - b); });
        break;
    case BytecodeOp_Multiply:
        binary([](float a, float b) { return bitsOf(a * b); });
        break;
    case BytecodeOp_Divide:
        binary([](float a, float b) { return bitsOf(a / b); });
        break;
    // Rounding the quotient down gives the result the sign of the divisor: -1 modulo 3 is -1 - (-1
    // * 3) = 2, where std::fmod would give -1.
    case BytecodeOp_Modulo:
        binary([&](float a, float b) { return bitsOf(a - m_.floor(a / b) * b); });
        break;
    // Flips the sign bit, so zero changes sign too, which subtracting from 0 would not do.
    case BytecodeOp_Negate:
        push(pop() ^ 0x80000000);
        break;
    case BytecodeOp_Min:
        binary([](float a, float b) { return bitsOf(minSse(a, b)); });
        break;
    case BytecodeOp_Max:
        binary([](float a, float b) { return bitsOf(maxSse(a, b)); });
        break;
    case BytecodeOp_Less:
        binary([](float a, float b) { return mask(a < b); });
        break;
    case BytecodeOp_Greater:
        binary([](float a, float b) { return mask(a > b); });
        break;
    case BytecodeOp_Equal:
        binary([](float a, float b) { return mask(a == b); });
        break;
    case BytecodeOp_NotEqual:
        binary([](float a, float b) { return mask(a != b); });
        break;
    case BytecodeOp_And: {
        const uint32_t b = pop();
        push(pop() & b);
        break;
    }
    case BytecodeOp_Or: {
        const uint32_t b = pop();
        push(pop() | b);
        break;
    }
    case BytecodeOp_Not:
        push(~pop());
        break;
    case BytecodeOp_Jump:
        jump(operand);
        break;
    // The condition is popped whether or not the jump is taken, so both ways go on at the same
    // stack depth.
    case BytecodeOp_JumpIfTrue:
        if (pop() != 0) jump(operand);
        break;
    case BytecodeOp_Random: {
        const float max = popFloat();
        pushFloat(nextRandomUnit(randomState_, world_.resultMode) * max);
        break;
    }
    case BytecodeOp_Abs:
        push(pop() & 0x7FFFFFFF);
        break;
    case BytecodeOp_Floor:
        unary([&](float x) { return m_.floor(x); });
        break;
    case BytecodeOp_Ceil:
        unary([&](float x) { return m_.ceil(x); });
        break;
    case BytecodeOp_Cos:
        unary([&](float x) { return m_.cos(x); });
        break;
    case BytecodeOp_Sin:
        unary([&](float x) { return m_.sin(x); });
        break;
    // Negative input is raised to 0 first, so -4 gives 0 and not NaN.
    case BytecodeOp_Sqrt:
        unary([](float x) { return std::sqrt(maxSse(x, 0.0f)); });
        break;
    case BytecodeOp_Tan:
        unary([&](float x) { return m_.tan(x); });
        break;
    case BytecodeOp_Log:
        unary([&](float x) { return m_.log(x); });
        break;
    case BytecodeOp_Exp:
        unary([&](float x) { return m_.exp(x); });
        break;
    case BytecodeOp_Exp2:
        unary([&](float x) { return m_.exp2(x); });
        break;
    case BytecodeOp_Log2:
        unary([&](float x) { return m_.log2(x); });
        break;
    case BytecodeOp_Pow:
        binary([&](float a, float b) { return bitsOf(m_.pow(a, b)); });
        break;
    // y is on top here, so binary() would hand over the operands the other way round.
    case BytecodeOp_Atan2: {
        const float y = popFloat();
        const float x = popFloat();
        pushFloat(m_.atan2(y, x));
        break;
    }
    case BytecodeOp_PolarToCartesian: {
        const float angle = popFloat();
        const float radius = popFloat();
        const auto [x, y] = m_.polar(radius, angle);
        pushFloat(x);
        pushFloat(y);
        break;
    }
    case BytecodeOp_RandomInit:
    {
        // The world is const and keeps its starting seed; the copy carries the seed as SetSeed and
        // AddSeed have left it. Those two only change seed_, so the random state follows them at
        // the next RandomInit.
        FunctionWorld seeded = world_;
        seeded.seed = seed_;
        randomState_ = initialRandomState(seeded);
        break;
    }
    case BytecodeOp_SetSeed:
        seed_ = pop();
        break;
    case BytecodeOp_AddSeed:
        seed_ += pop();
        break;
    case BytecodeOp_Zero:
        push(0);
        break;
    case BytecodeOp_One:
        pushFloat(1.0f);
        break;
    case BytecodeOp_SampleGrayscale:
    case BytecodeOp_SampleColor:
    case BytecodeOp_SampleGrayscale | kBytecodeSampleBilinear:
    case BytecodeOp_SampleColor | kBytecodeSampleBilinear:
        sample(word);
        break;
    // The word after the instruction is the pass count, and 0 makes the loop unbounded. The
    // current depth is noted so that values from a pass can be told from those below it.
    case BytecodeOp_LoopBegin: {
        const uint32_t passes = next();
        loops_.push_back({stack_.size(), passes, passes != 0, {}});
        break;
    }
    case BytecodeOp_LoopBack: {
        if (loops_.empty()) fail("the bytecode goes back to a loop it is not in");
        LoopFrame& loop = loops_.back();
        // A count of 3 goes 3 to 2 and 2 to 1 with a jump back, then 1 to 0 and falls through:
        // three passes. The last pass leaves its values on the stack.
        if (loop.counted && --loop.remaining == 0) break;
        if (stack_.size() < loop.base) fail("a loop pass pops what was there before the loop");
        // The results are set aside and removed so that each pass starts at the same depth and the
        // stack does not grow with the passes.
        loop.lastPass.assign(stack_.begin() + ptrdiff_t(loop.base), stack_.end());
        stack_.resize(loop.base);
        jump(operand);
        break;
    }
    case BytecodeOp_LoopEnd: {
        if (loops_.empty()) fail("the bytecode ends a loop it is not in");
        // Moved out before the pop, which destroys the frame.
        LoopFrame loop = std::move(loops_.back());
        loops_.pop_back();
        // An exit before the current pass has pushed anything takes the results of the last
        // finished pass. With base 2 and one saved value, leaving at depth 2 gives depth 3. In a
        // first pass nothing is saved, and values the current pass did leave are kept as they are.
        if (stack_.size() == loop.base) stack_.insert(stack_.end(), loop.lastPass.begin(), loop.lastPass.end());
        break;
    }
    default:
        fail("the bytecode holds an unknown opcode");
    }
    return true;
}

BytecodeOutcome Machine::run() {
    for (uint64_t steps = 0;; ++steps) {
        if (steps == kMaxSteps) fail("the bytecode does not end");
        if (!step(next())) break;
    }
    // The whole remaining stack is the result, bottom first, together with the seed as the
    // bytecode left it.
    return {stack_, seed_};
}

} // namespace

BytecodeOutcome runBytecode(std::span<const uint32_t> words, std::vector<uint32_t>& valueBlock,
                            const FunctionWorld& world, const std::vector<uint32_t>& boundImages,
                            const FloatSemantics& semantics) {
    Machine machine(words, valueBlock, world, boundImages, semantics);
    return machine.run();
}

BytecodeLayout layOutValueBlock(const FunctionWorld& world, const TestFunctionContext& context) {
    BytecodeLayout layout;
    // Parameters come first, then inputs, then the zeroed classes 1 to 3. With 4 parameter words,
    // one 3-word input and marks of 2, 1 and 0, the input starts at slot 4, the classes at 7, 9
    // and 10, and the block has 10 slots.
    layout.valueBlock.assign(world.parameters.begin(), world.parameters.end());
    for (const auto& [uid, words] : world.inputs) {
        layout.inputSlots[uid] = uint32_t(layout.valueBlock.size());
        layout.valueBlock.insert(layout.valueBlock.end(), words.begin(), words.end());
    }
    for (uint32_t slotClass = 1; slotClass < 4; ++slotClass) {
        layout.classBase[slotClass] = uint32_t(layout.valueBlock.size());
        layout.valueBlock.resize(layout.valueBlock.size() + context.slotMarks[slotClass], 0);
    }
    return layout;
}

std::vector<uint32_t> resolveSlots(const BytecodeProgram& program, const BytecodeLayout& layout) {
    // Patches a copy, so the same program can be resolved again for another layout.
    std::vector<uint32_t> words = program.words;
    for (const BinaryFixup& fixup : program.fixups) {
        // Fix-up positions are in bytes, the words are 4 bytes each; a position past the end
        // throws.
        uint32_t& word = words.at(fixup.position / 4);
        uint32_t operand = word >> 16;
        if (fixup.kind == FixupKind_InputSlot) {
            auto slot = layout.inputSlots.find(uint32_t(fixup.target));
            // The operand already there is an offset within the input: 2 with the input at slot 4
            // becomes 6. An input the layout does not list adds nothing.
            operand += slot == layout.inputSlots.end() ? 0 : slot->second;
        } else if (fixup.kind >= FixupKind_Class1Slot && fixup.kind <= FixupKind_Class3Slot) {
            // Here the old operand is replaced, not added to. The index relies on the class kinds
            // being consecutive: the second kind gives 1 + 1 and picks classBase[2].
            operand = uint32_t(fixup.target) + layout.classBase[fixup.kind - FixupKind_Class1Slot + 1];
        } else {
            throw std::runtime_error("a bytecode block keeps a fix-up the layout does not resolve");
        }
        // The low half keeps the opcode and the high half takes the slot, so slots must fit in 16
        // bits.
        word = (word & 0xFFFF) | operand << 16;
    }
    return words;
}

} // namespace korvalith::testing
