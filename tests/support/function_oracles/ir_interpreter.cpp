/*
 * Runs IR instructions one at a time on the host and returns the call slots, the seed and the step
 * count they lead to. IrMachine::run pairs the loop marks first, then steps through the code: it
 * handles loops and breaks itself and gives other instructions to execute, which fetches operands
 * through source and reaches outside state through load and store. The backend kind selects the
 * SSE or NEON result where the two differ. buildImageMemory supplies the bytes behind descriptor
 * and texel loads. Malformed code ends in an exception.
 */
#include "tests/support/function_oracles/ir_interpreter.h"

#include "korvalith/native_contract.h"
#include "tests/support/function_oracles/float_semantics.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace korvalith::testing {

using namespace korvalith::linker::dyncl;

namespace {

using Lanes = std::array<uint32_t, 4>;

// Turns a loop that does not break into an exception instead of a hanging test.
constexpr uint64_t kMaxSteps = 50'000'000;
// A true comparison sets every bit of its lane, so its result can serve directly as the mask of
// And, AndNot or Select.
constexpr uint32_t kTrue = 0xFFFFFFFF;

uint32_t mask(bool value) { return value ? kTrue : 0; }

template <typename Op>
Lanes lanewise(const Lanes& a, const Lanes& b, Op op) {
    Lanes r{};
    for (int i = 0; i < 4; ++i) r[i] = op(a[i], b[i]);
    return r;
}

// The operation returns bits, not a float, so one helper serves both arithmetic, through bitsOf,
// and comparisons, through mask.
template <typename Op>
Lanes floatwise(const Lanes& a, const Lanes& b, Op op) {
    return lanewise(a, b, [&](uint32_t x, uint32_t y) { return op(fromBits(x), fromBits(y)); });
}

// Unlike in floatwise, the operation returns a float and the conversion to bits happens here.
template <typename Op>
Lanes unaryFloat(const Lanes& a, Op op) {
    Lanes r{};
    for (int i = 0; i < 4; ++i) r[i] = bitsOf(op(fromBits(a[i])));
    return r;
}

// The 16 bytes of a value as elements of `width` bytes, interleaved low or high.
Lanes interleave(const Lanes& a, const Lanes& b, uint32_t width, bool high) {
    uint8_t x[16], y[16], out[16];
    std::memcpy(x, a.data(), 16);
    std::memcpy(y, b.data(), 16);
    const uint32_t half = 8 / width; // elements per half
    // With width 2 and high set there are 4 elements per half, so e = 0 copies bytes 8 and 9 of a
    // to the front of the output and bytes 8 and 9 of b right behind them.
    for (uint32_t e = 0; e < half; ++e) {
        const uint32_t from = (high ? half + e : e) * width;
        std::memcpy(out + 2 * e * width, x + from, width);
        std::memcpy(out + (2 * e + 1) * width, y + from, width);
    }
    Lanes r;
    std::memcpy(r.data(), out, 16);
    return r;
}

// C++ leaves a shift of a 32-bit value by 32 or more undefined, so that case is answered with zero
// before shifting.
uint32_t shiftLeft(uint32_t value, uint32_t count) { return count >= 32 ? 0 : value << count; }
uint32_t shiftRightLogical(uint32_t value, uint32_t count) { return count >= 32 ? 0 : value >> count; }
// USHL: the count is the signed low byte of the count lane; a negative
// count shifts right; 32 or more either way gives zero.
uint32_t shiftNeon(uint32_t value, uint32_t countLane) {
    // Bits above the low byte are ignored: 0xFE is -2 and shifts right by 2, while 0x100 is 0 and
    // leaves the value alone.
    const int32_t count = int8_t(countLane & 0xFF);
    if (count >= 0) return shiftLeft(value, uint32_t(count));
    return shiftRightLogical(value, uint32_t(-count));
}

uint32_t shiftRightArithmetic(uint32_t value, uint32_t count) {
    // A count above 31 acts as 31 and fills the lane with the sign bit: 0x80000000 shifted by 40
    // gives 0xFFFFFFFF.
    return uint32_t(int32_t(value) >> std::min(count, 31u));
}

// State of one run over one instruction list. Code, pool, world and image list are held by
// reference and must outlive the machine. The seed, slots and variables change as the code runs,
// so a second run needs a new machine.
class IrMachine {
public:
    IrMachine(const std::vector<IrInstruction>& code, const korvalith::linker::ConstantPool& pool,
              const FunctionWorld& world, const std::vector<uint32_t>& images, BackendKind backend)
        : code_(code), pool_(pool), world_(world), images_(images), backend_(backend), values_(code.size()) {
        outcome_.seed = world.seed;
    }

    IrOutcome run();

private:
    // Being noreturn lets functions with a result, such as execute, end in a failure without a
    // return value.
    [[noreturn]] void fail(const char* what) const { throw std::runtime_error(what); }
    // An operand must name an instruction placed before the current one. If a break skipped that
    // instruction, the read gives its value from an earlier pass, or zeros if it has not run at
    // all.
    const Lanes& source(const IrInstruction& ins, uint32_t j) const {
        const uint32_t s = ins.src[j];
        if (s == kNoValue || s >= current_) fail("an instruction reads a value that is not an earlier instruction");
        return values_[s];
    }
    Lanes load(const IrInstruction& ins);
    void store(const IrInstruction& ins, const Lanes& value);
    // Any class other than local or node variable falls through to the globals, so callers must
    // pass one of the three variable classes.
    std::map<uint32_t, uint32_t>& variables(uint32_t operandClass) {
        return operandClass == IrOperandClass_LocalVariable  ? locals_
               : operandClass == IrOperandClass_NodeVariable ? nodeVariables_
                                                             : globals_;
    }
    const IrImageMemory& image();
    Lanes execute(const IrInstruction& ins);
    void matchLoops();

    const std::vector<IrInstruction>& code_;
    const korvalith::linker::ConstantPool& pool_;
    const FunctionWorld& world_;
    const std::vector<uint32_t>& images_;
    BackendKind backend_;
    std::vector<Lanes> values_;
    // The instruction being run. source compares operands with it, so run sets it before anything
    // is read.
    uint32_t current_ = 0;
    IrOutcome outcome_;
    std::map<uint32_t, uint32_t> locals_, nodeVariables_, globals_;
    std::map<uint32_t, IrImageMemory> imageMemory_;
    // A position in images_, not an image index of the world. SelectImage sets it for the
    // descriptor and texel loads that follow.
    uint32_t selectedImage_ = kNoValue;
    std::vector<uint32_t> loopEnd_; // per LoopBegin: its LoopEnd
    std::vector<uint32_t> loopBegin_; // per LoopEnd: its LoopBegin
    std::vector<uint32_t> active_; // LoopBegins of the loops being run, innermost last
};

const IrImageMemory& IrMachine::image() {
    if (selectedImage_ == kNoValue || selectedImage_ >= images_.size()) fail("code reads an image it did not select");
    const uint32_t index = images_[selectedImage_];
    // The memory is built on first use and kept for later reads. The returned reference stays
    // valid when more images are added, because inserting into a map does not move its entries.
    auto known = imageMemory_.find(index);
    if (known == imageMemory_.end())
        known = imageMemory_.emplace(index, buildImageMemory(world_.images.at(index), world_.gpuTarget,
                                                             world_.openGlTarget)).first;
    return known->second;
}

Lanes IrMachine::load(const IrInstruction& ins) {
    Lanes r{};
    // At most four lanes are filled, and lanes beyond the count stay zero.
    const uint32_t count = std::min(ins.lanes, 4u);
    // The low two bits add single words to a word offset taken from the upper bits: 18 gives 4 + 2
    // = 6. store uses the same formula, so a variable is found again where it was written.
    const uint32_t word = (ins.immediate >> 2) + (ins.immediate & 3);
    for (uint32_t i = 0; i < count; ++i) {
        switch (ins.operandClass()) {
        case IrOperandClass_CallSlot:
            // Call slots are indexed by the immediate itself, not by the word computed above.
            r[i] = outcome_.callSlots[ins.immediate + i];
            break;
        case IrOperandClass_EngineConstant:
            if (ins.immediate >= native::kCompilerConstantCount) fail("an engine constant outside the table");
            r[i] = native::kCompilerConstants[ins.immediate].lane[i];
            break;
        case IrOperandClass_BinaryConstant:
            r[i] = pool_.entries.at(ins.immediate).value[i];
            break;
        case IrOperandClass_Parameter:
            r[i] = world_.parameters.at(word + i);
            break;
        case IrOperandClass_Input: {
            // The flags give the first component, and lanes past the fourth component read zero: a
            // start of 2 with three lanes yields components 2 and 3, then 0.
            const uint32_t component = ((ins.flags >> kIrInputComponentShift) & 3) + i;
            r[i] = component < 4 ? world_.inputValue(ins.immediate)[component] : 0;
            break;
        }
        case IrOperandClass_LocalVariable:
        case IrOperandClass_NodeVariable:
        case IrOperandClass_GlobalVariable:
            // Indexing the map creates a missing entry as zero, so a variable that was not written
            // reads as 0.
            r[i] = variables(ins.operandClass())[word + i];
            break;
        case IrOperandClass_Seed:
            // Each loaded lane gets the same seed, as with the random constants below.
            r[i] = outcome_.seed;
            break;
        case IrOperandClass_RandomMultiplier:
            if (ins.immediate >= native::kRandomConstantCount) fail("a random constant outside the table");
            r[i] = native::kRandomConstants[ins.immediate];
            break;
        case IrOperandClass_ImageDescriptor: {
            const IrImageMemory& memory = image();
            // Here the immediate is a byte offset. Lane i needs the four bytes that end at
            // immediate + 4 * (i + 1).
            if (ins.immediate + 4 * (i + 1) > memory.descriptor.size()) fail("a descriptor read leaves the descriptor");
            std::memcpy(&r[i], memory.descriptor.data() + ins.immediate + 4 * i, 4);
            break;
        }
        default:
            fail("a load of an operand class the compiler does not produce");
        }
    }
    return r;
}

void IrMachine::store(const IrInstruction& ins, const Lanes& value) {
    const uint32_t word = (ins.immediate >> 2) + (ins.immediate & 3);
    for (uint32_t i = 0; i < std::min(ins.lanes, 4u); ++i) {
        switch (ins.operandClass()) {
        case IrOperandClass_CallSlot:
            outcome_.callSlots[ins.immediate + i] = value[i];
            break;
        case IrOperandClass_LocalVariable:
        case IrOperandClass_NodeVariable:
        case IrOperandClass_GlobalVariable:
            variables(ins.operandClass())[word + i] = value[i];
            break;
        case IrOperandClass_Seed:
            // The seed is a single word, so further lanes of the stored value are ignored.
            if (i == 0) outcome_.seed = value[0];
            break;
        default:
            fail("a store to an operand class the compiler does not produce");
        }
    }
}

Lanes IrMachine::execute(const IrInstruction& ins) {
    // Operands are fetched on demand. Instructions such as Zero or Load may have no sources, and
    // fetching one up front would make source throw.
    auto a = [&]() -> const Lanes& { return source(ins, 0); };
    auto b = [&]() -> const Lanes& { return source(ins, 1); };
    Lanes r{};
    switch (ins.opcode) {
    case IrOp_Zero:
        return r;
    case IrOp_AllOnes:
        return {kTrue, kTrue, kTrue, kTrue};
    case IrOp_Load:
        return load(ins);
    case IrOp_Store:
        store(ins, a());
        return r;
    case IrOp_Move:
        return a();
    case IrOp_MoveLane0:
        // The other three lanes become zero, because r starts cleared.
        r[0] = a()[0];
        return r;
    case IrOp_InterleaveLow64:
        return {a()[0], a()[1], b()[0], b()[1]};
    case IrOp_InterleaveHigh64:
        return {a()[2], a()[3], b()[2], b()[3]};
    case IrOp_InterleaveLow32:
        return {a()[0], b()[0], a()[1], b()[1]};
    case IrOp_InterleaveHigh32:
        return {a()[2], b()[2], a()[3], b()[3]};
    case IrOp_InterleaveLow16:
    case IrOp_InterleaveHigh16:
        return interleave(a(), b(), 2, ins.opcode == IrOp_InterleaveHigh16);
    case IrOp_InterleaveLow8:
    case IrOp_InterleaveHigh8:
        return interleave(a(), b(), 1, ins.opcode == IrOp_InterleaveHigh8);
    case IrOp_Swizzle:
        // Two bits of the immediate select the source of each lane, lowest bits for lane 0: 0x1B
        // reverses the lanes to 3, 2, 1, 0.
        for (uint32_t i = 0; i < 4; ++i) r[i] = a()[(ins.immediate >> (2 * i)) & 3];
        return r;
    case IrOp_EvenLanes:
        return {a()[0], a()[2], b()[0], b()[2]};
    case IrOp_OddLanes:
        return {a()[1], a()[3], b()[1], b()[3]};
    case IrOp_ShiftLeft:
        for (int i = 0; i < 4; ++i) r[i] = shiftLeft(a()[i], ins.immediate);
        return r;
    case IrOp_ShiftRightArithmetic:
        for (int i = 0; i < 4; ++i) r[i] = shiftRightArithmetic(a()[i], ins.immediate);
        return r;
    case IrOp_ShiftRightLogical:
        for (int i = 0; i < 4; ++i) r[i] = shiftRightLogical(a()[i], ins.immediate);
        return r;
    case IrOp_ShiftLeftVariable:
        // Lane 0 of the second operand is the count for all four lanes. A count of -1 shifts right
        // by one on NEON, while elsewhere it is a huge unsigned count and gives zero.
        for (int i = 0; i < 4; ++i)
            r[i] = backend_ == BackendKind::Neon ? shiftNeon(a()[i], b()[0]) : shiftLeft(a()[i], b()[0]);
        return r;
    case IrOp_ShiftRightArithmeticVariable:
        // Here too one count from lane 0 applies to every lane.
        for (int i = 0; i < 4; ++i) r[i] = shiftRightArithmetic(a()[i], b()[0]);
        return r;
    case IrOp_ShiftRightLogicalVariable:
        for (int i = 0; i < 4; ++i) r[i] = shiftRightLogical(a()[i], b()[0]);
        return r;
    case IrOp_And:
        return lanewise(a(), b(), [](uint32_t x, uint32_t y) { return x & y; });
    // The first operand is the inverted one, as in the SSE instruction, so swapping the operands
    // changes the result.
    case IrOp_AndNot:
        return lanewise(a(), b(), [](uint32_t x, uint32_t y) { return ~x & y; });
    case IrOp_Or:
        return lanewise(a(), b(), [](uint32_t x, uint32_t y) { return x | y; });
    case IrOp_Xor:
        return lanewise(a(), b(), [](uint32_t x, uint32_t y) { return x ^ y; });
    case IrOp_Not:
        for (int i = 0; i < 4; ++i) r[i] = ~a()[i];
        return r;
    case IrOp_Select: {
        const Lanes& c = source(ins, 2);
        // Chooses bit by bit, not lane by lane: set bits of the first operand take the second
        // operand, clear bits the third.
        for (int i = 0; i < 4; ++i) r[i] = (a()[i] & b()[i]) | (~a()[i] & c[i]);
        return r;
    }
    case IrOp_IntToFloat:
        // The lane is read as signed, so 0xFFFFFFFF becomes -1.0.
        for (int i = 0; i < 4; ++i) r[i] = bitsOf(float(int32_t(a()[i])));
        return r;
    case IrOp_FloatToInt:
        for (int i = 0; i < 4; ++i) {
            const float x = fromBits(a()[i]);
            // x86 and ARM conversions disagree on NaN and on values outside the integer range,
            // hence a helper for each.
            r[i] = uint32_t(backend_ == BackendKind::Neon ? truncateToIntNeon(x) : truncateToInt(x));
        }
        return r;
    case IrOp_FloatBitsToUint:
    case IrOp_UintBitsToFloat:
        return a();
    case IrOp_Add:
        return floatwise(a(), b(), [](float x, float y) { return bitsOf(x + y); });
    case IrOp_Subtract:
        return floatwise(a(), b(), [](float x, float y) { return bitsOf(x - y); });
    case IrOp_Multiply:
        return floatwise(a(), b(), [](float x, float y) { return bitsOf(x * y); });
    case IrOp_Divide:
        return floatwise(a(), b(), [](float x, float y) { return bitsOf(x / y); });
    case IrOp_Reciprocal:
        return unaryFloat(a(), [](float x) { return 1.0f / x; });
    case IrOp_Log:
        return unaryFloat(a(), [](float x) { return std::log(x); });
    case IrOp_Log2:
        return unaryFloat(a(), [](float x) { return std::log2(x); });
    case IrOp_Exp2:
        return unaryFloat(a(), [](float x) { return std::exp2(x); });
    case IrOp_Sin:
        return unaryFloat(a(), [](float x) { return std::sin(x); });
    case IrOp_Cos:
        return unaryFloat(a(), [](float x) { return std::cos(x); });
    case IrOp_Atan2:
        // The first operand is x and the second is y, the reverse of std::atan2. Operands 0 and 1
        // therefore give atan2(1, 0), a quarter turn.
        return floatwise(a(), b(), [](float x, float y) { return bitsOf(std::atan2(y, x)); });
    case IrOp_Abs:
        // Abs and Negate touch the sign bit alone, which also gives the right answer for zeros and
        // leaves the other bits of a NaN as they were.
        for (int i = 0; i < 4; ++i) r[i] = a()[i] & 0x7FFFFFFF;
        return r;
    case IrOp_Negate:
        for (int i = 0; i < 4; ++i) r[i] = a()[i] ^ 0x80000000;
        return r;
    case IrOp_IntAdd:
        return lanewise(a(), b(), [](uint32_t x, uint32_t y) { return x + y; });
    case IrOp_IntSubtract:
        return lanewise(a(), b(), [](uint32_t x, uint32_t y) { return x - y; });
    case IrOp_MultiplyWide: {
        // PMULUDQ: lanes 0 and 2 of each source; UMULL: lanes 0 and 1.
        const uint32_t second = backend_ == BackendKind::Neon ? 1 : 2;
        // Each 64-bit product fills two result lanes, low word first: 0xFFFFFFFF times 2 gives
        // 0xFFFFFFFE and 1.
        const uint64_t low = uint64_t(a()[0]) * b()[0], high = uint64_t(a()[second]) * b()[second];
        return {uint32_t(low), uint32_t(low >> 32), uint32_t(high), uint32_t(high >> 32)};
    }
    case IrOp_IntMultiply:
        return lanewise(a(), b(), [](uint32_t x, uint32_t y) { return x * y; });
    case IrOp_Equal:
        return floatwise(a(), b(), [](float x, float y) { return mask(x == y); });
    case IrOp_NotEqual:
        // NaN is unequal to everything, itself included, so this is true for a NaN operand where
        // the other float comparisons are false.
        return floatwise(a(), b(), [](float x, float y) { return mask(x != y); });
    case IrOp_Less:
        return floatwise(a(), b(), [](float x, float y) { return mask(x < y); });
    case IrOp_LessEqual:
        return floatwise(a(), b(), [](float x, float y) { return mask(x <= y); });
    case IrOp_GreaterEqual:
        return floatwise(a(), b(), [](float x, float y) { return mask(x >= y); });
    case IrOp_Greater:
        return floatwise(a(), b(), [](float x, float y) { return mask(x > y); });
    case IrOp_IntEqual:
        return lanewise(a(), b(), [](uint32_t x, uint32_t y) { return mask(x == y); });
    case IrOp_Ceil:
        return unaryFloat(a(), [](float x) { return std::ceil(x); });
    case IrOp_Floor:
        return unaryFloat(a(), [](float x) { return std::floor(x); });
    case IrOp_Round:
        // Follows the rounding mode of the host, by default to nearest with ties to even: 2.5
        // becomes 2 and 3.5 becomes 4.
        return unaryFloat(a(), [](float x) { return std::nearbyint(x); });
    case IrOp_Trunc:
        return unaryFloat(a(), [](float x) { return std::trunc(x); });
    case IrOp_ReciprocalSqrt:
        return unaryFloat(a(), [](float x) { return 1.0f / std::sqrt(x); });
    case IrOp_Min:
        // Minimum instructions of x86 and ARM treat NaN operands differently, so each backend has
        // its own helper. Max is split the same way.
        if (backend_ == BackendKind::Neon)
            return floatwise(a(), b(), [](float x, float y) { return bitsOf(minNeon(x, y)); });
        return floatwise(a(), b(), [](float x, float y) { return bitsOf(minSse(x, y)); });
    case IrOp_Max:
        if (backend_ == BackendKind::Neon)
            return floatwise(a(), b(), [](float x, float y) { return bitsOf(maxNeon(x, y)); });
        return floatwise(a(), b(), [](float x, float y) { return bitsOf(maxSse(x, y)); });
    case IrOp_IntMin:
        // Lanes are stored unsigned but compared signed, so 0xFFFFFFFF counts as -1 and is less
        // than 0.
        return lanewise(a(), b(), [](uint32_t x, uint32_t y) { return int32_t(x) < int32_t(y) ? x : y; });
    case IrOp_IntMax:
        return lanewise(a(), b(), [](uint32_t x, uint32_t y) { return int32_t(x) > int32_t(y) ? x : y; });
    case IrOp_SelectImage:
        // Just records the selection. Whether it is in range is tested by image() when a later
        // load needs the memory.
        selectedImage_ = ins.immediate;
        return r;
    case IrOp_LoadTexel: {
        const IrImageMemory& memory = image();
        // The SSE code reads the element index from lane 0.
        const uint32_t lane = backend_ == BackendKind::Sse ? 0 : (ins.immediate >> 8) & 3;
        // The low byte is the element size and bits 8 and 9 name the index lane outside SSE. For
        // 0x204 the size is 4 and the lane is 2, so an index of 3 there reads bytes 12 to 15.
        const uint64_t size = ins.immediate & 0xFF;
        const uint64_t at = uint64_t(a()[lane]) * size;
        // The size limit protects the 16 bytes of r, and the 64-bit offset keeps a large index
        // from wrapping back into range. Lanes beyond the element size stay zero.
        if (size > 16 || at + size > memory.elements.size()) fail("a texel load leaves the image");
        std::memcpy(r.data(), memory.elements.data() + at, size_t(size));
        return r;
    }
    case IrOp_TextureSample: {
        // The immediate names the bound image directly, so sampling does not depend on an earlier
        // SelectImage.
        if (ins.immediate >= images_.size()) fail("code samples an image it did not bind");
        const TestImage& source = world_.images.at(images_[ins.immediate]);
        // Lanes 0 and 1 hold the coordinates as floats, and two bits of the flags go along as the
        // sampling mode.
        const auto texel = sampleTestImage(source, fromBits(a()[0]), fromBits(a()[1]),
                                           (ins.flags >> kIrSampleFlagsShift) & 3, world_.gpuTarget);
        for (int i = 0; i < 4; ++i) r[i] = bitsOf(texel[i]);
        return r;
    }
    case IrOp_Sqrt:
        return unaryFloat(a(), [](float x) { return std::sqrt(x); });
    default:
        fail("an opcode the interpreter does not know");
    }
}

// Fills both jump tables before the run starts. Loops must nest, and a LoopEnd must carry the same
// immediate as the innermost open LoopBegin, since breaks name their loop by that number.
void IrMachine::matchLoops() {
    loopEnd_.assign(code_.size(), kNoValue);
    loopBegin_.assign(code_.size(), kNoValue);
    std::vector<uint32_t> open;
    for (uint32_t i = 0; i < code_.size(); ++i) {
        if (code_[i].opcode == IrOp_LoopBegin) open.push_back(i);
        if (code_[i].opcode != IrOp_LoopEnd) continue;
        if (open.empty() || code_[open.back()].immediate != code_[i].immediate) fail("a LoopEnd without its LoopBegin");
        loopEnd_[open.back()] = i;
        loopBegin_[i] = open.back();
        open.pop_back();
    }
    if (!open.empty()) fail("a LoopBegin without its LoopEnd");
}

IrOutcome IrMachine::run() {
    matchLoops();
    uint32_t pc = 0;
    while (pc < code_.size()) {
        // Loop marks and breaks count as steps too, so even a loop with an empty body reaches the
        // limit.
        if (++outcome_.steps > kMaxSteps) fail("the code does not end");
        const IrInstruction& ins = code_[pc];
        current_ = pc;
        switch (ins.opcode) {
        case IrOp_LoopBegin:
            active_.push_back(pc);
            ++pc;
            continue;
        case IrOp_LoopEnd:
            // Jumps behind the LoopBegin, not onto it, so the loop is not entered in active_ a
            // second time. With marks at 3 and 9 the next pass starts at 4.
            pc = loopBegin_[pc] + 1;
            continue;
        case IrOp_BreakIf: {
            // Lane 0 alone decides. Any bit set in it breaks, so a true comparison mask does.
            if ((source(ins, 0)[0]) == 0) {
                ++pc;
                continue;
            }
            while (!active_.empty() && code_[active_.back()].immediate != ins.immediate) active_.pop_back();
            // Inner loops were dropped on the way to the named one. A break from an inner loop to
            // the outer one thus removes both and resumes behind the outer LoopEnd.
            if (active_.empty()) fail("a BreakIf outside the loop it names");
            pc = loopEnd_[active_.back()] + 1;
            active_.pop_back();
            continue;
        }
        default:
            // Stores and image selections also land here and leave zeros as their value.
            values_[pc] = execute(ins);
            ++pc;
        }
    }
    return outcome_;
}

} // namespace

// Each call builds its own machine, so nothing carries over between runs. boundImages translates
// the image positions used in the code to image indices of the world.
IrOutcome runIr(const std::vector<IrInstruction>& code, const korvalith::linker::ConstantPool& pool,
                const FunctionWorld& world, const std::vector<uint32_t>& boundImages, BackendKind backend) {
    IrMachine machine(code, pool, world, boundImages, backend);
    return machine.run();
}

IrImageMemory buildImageMemory(const TestImage& image, bool gpuTarget, bool openGlTarget) {
    IrImageMemory memory;
    // Gives the base-2 logarithm of the width just when the width is a power of two. The masks and
    // the row shifts below depend on that as well.
    const uint32_t rowShift = uint32_t(std::countr_zero(image.width));
    const float size[2] = {float(image.width), float(image.height)};
    // Size minus one wraps a coordinate with a single And: for a width of 64, x = 70 masked with
    // 63 gives 6. The pair is repeated to fill four lanes.
    const uint32_t masks[4] = {image.width - 1, image.height - 1, image.width - 1, image.height - 1};
    // The descriptor holds the float size at byte 16, the masks at 32 and the row shift at 48.
    // Descriptor loads address these by the byte offset in their immediate.
    std::memcpy(memory.descriptor.data() + 16, size, 8);
    std::memcpy(memory.descriptor.data() + 32, masks, 16);
    std::memcpy(memory.descriptor.data() + 48, &rowShift, 4);
    const uint32_t format = texelFormatOf(image, gpuTarget);
    const uint32_t channels = image.channels();
    // The format is the logarithm of the bytes per channel: 0, 1 and 2 mean 1, 2 and 4 bytes.
    const uint32_t channelBytes = 1u << format;
    auto index = [&](uint32_t x, uint32_t y) -> uint64_t {
        // GPU targets keep plain rows, one after the other.
        if (gpuTarget) return x + (uint64_t(y) << rowShift);
        // Other targets use tiles 4 texels wide and 16 high, 64 elements each. For a width of 64,
        // the texel x = 5, y = 17 is 1 + 4 + 64 + 1024 = 1093: column 1 and row 1 of its tile, one
        // tile to the right, one row of tiles down.
        return (x & 3) | (y & 15) << 2 | uint64_t(x & ~3u) << 4 | uint64_t(y & ~15u) << rowShift;
    };
    // Tiles can reach past width times height when the height is not a multiple of 16. An 8 by 8
    // image has its last texel at index 95 and needs 96 elements, not 64, and the gaps stay zero.
    uint64_t elements = 0;
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x) elements = std::max(elements, index(x, y) + 1);
    memory.elements.assign(elements * channels * channelBytes, 0);
    for (uint32_t y = 0; y < image.height; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            for (uint32_t c = 0; c < channels; ++c) {
                // 8-bit colour of OpenGL targets arrives as B, G, R, A.
                const uint32_t stored = format == 0 && channels == 4 && openGlTarget && c != 3 ? 2 - c : c;
                // Source texels lie in plain rows with their channels side by side, whatever
                // layout the target memory has.
                const uint32_t value = image.texels[(size_t(y) * image.width + x) * channels + c];
                // Copies the first channelBytes bytes of the value, which on a little-endian host
                // are its low ones: a one-byte channel keeps the low 8 bits.
                std::memcpy(memory.elements.data() + (index(x, y) * channels + stored) * channelBytes, &value,
                            channelBytes);
            }
        }
    }
    return memory;
}

} // namespace korvalith::testing
