// One GLSL statement per intermediate instruction. A statement reads its
// sources in the classes its operation works in and writes an expression
// of one class, converted (bits kept) to the class of its temporary.
#include "linker/dyncl/glsl/glsl_emitter.h"

#include "linker/dyncl/glsl/glsl_text.h"
#include "linker/dyncl/gpu/shader_limit.h"

namespace korvalith::linker::dyncl {

namespace {

// Sample flags sit in the instruction's flags from bit kIrSampleFlagsShift on, while the kTexture
// values test the word textures_ holds per texture. kTextureSnap and kTextureClamp are two bits
// each, and both bits must be set for the test to pass.
constexpr uint32_t kNoSnapFlag = 1u << kIrSampleFlagsShift; // a bilinear sample is never snapped
constexpr uint32_t kClampFlag = 2u << kIrSampleFlagsShift;
constexpr uint32_t kTextureSnap = 0x6;
constexpr uint32_t kTextureClamp = 0x18;
constexpr uint32_t kTextureGrey = 0x20;

// Names the signed types that conversions pass through. The blanks before "int" mean nothing to
// GLSL, and a lane count outside 1 to 4 gives "error" instead of reading past the table.
const char* intTypeName(uint32_t lanes) {
    constexpr const char* kNames[5] = {"error", "  int", "ivec2", "ivec3", "ivec4"};
    return lanes >= 1 && lanes <= 4 ? kNames[lanes] : "error";
}

} // namespace

// Appends the finished line to the text but leaves line_ as it is, so whatever starts a statement
// has to clear it first: assign, emitStore and emitBreakIf do. Without that the previous statement
// would be written again.
void GlslEmitter::endStatement() {
    line_ += ";\n";
    body_ += line_;
}

// Opens a statement that endAssign must close with the same expressionClass, since the conversion
// opened here is closed there from the same three values. Between the two calls the caller appends
// an expression of that class to line_. No '=' is added here; destination has to supply it along
// with the name.
void GlslEmitter::assign(const IrInstruction& instruction, uint32_t expressionClass) {
    line_.clear();
    destination(instruction);
    openConversion(line_, expressionClass, classOf(instruction), instruction.lanes);
}

void GlslEmitter::endAssign(const IrInstruction& instruction, uint32_t expressionClass) {
    closeConversion(line_, expressionClass, classOf(instruction), instruction.lanes);
    endStatement();
}

// Statements are appended in call order, so instructions must arrive in program order with their
// loop markers nested properly. Integer operations work on uints: addition, subtraction and
// multiplication give the same low 32 bits for signed values, so 0xFFFFFFFF (-1) + 3 is 2.
void GlslEmitter::emitInstruction(const IrInstruction& instruction) {
    switch (instruction.opcode) {
    case IrOp_Load:
        return emitLoad(instruction);
    case IrOp_Store:
        return emitStore(instruction);
    case IrOp_InterleaveLow32:
        return emitInterleave(instruction);
    case IrOp_ShiftLeft:
        return emitShift(instruction, "<<");
    case IrOp_ShiftRightLogical:
        // The operand is read as a uint, so ">>" shifts in zeros; on a GLSL int it would copy the
        // sign bit.
        return emitShift(instruction, ">>");
    case IrOp_And:
        return emitBitwise(instruction, "&&", "&");
    case IrOp_Or:
        return emitBitwise(instruction, "||", "|");
    case IrOp_AndNot:
        return emitAndNot(instruction);
    case IrOp_Xor:
        return emitXor(instruction);
    case IrOp_Not:
        return emitNot(instruction);
    case IrOp_Select:
        return emitSelect(instruction);
    case IrOp_IntToFloat:
        return emitConversion(instruction, GlslClass_Uint, GlslClass_Float);
    case IrOp_FloatToInt:
        return emitConversion(instruction, GlslClass_Float, GlslClass_Uint);
    case IrOp_FloatBitsToUint:
        return emitBitCast(instruction, "floatBitsToUint(", GlslClass_Float, GlslClass_Uint);
    case IrOp_UintBitsToFloat:
        return emitBitCast(instruction, "uintBitsToFloat(", GlslClass_Uint, GlslClass_Float);
    case IrOp_Add:
        return emitBinary(instruction, GlslClass_Float, "+");
    case IrOp_Subtract:
        return emitBinary(instruction, GlslClass_Float, "-");
    case IrOp_Multiply:
        return emitBinary(instruction, GlslClass_Float, "*");
    case IrOp_Divide:
        return emitBinary(instruction, GlslClass_Float, "/");
    case IrOp_Log:
        return emitCall(instruction, "log(");
    case IrOp_Log2:
        return emitCall(instruction, "log2(");
    case IrOp_Exp2:
        return emitCall(instruction, "exp2(");
    case IrOp_Sin:
        return emitCall(instruction, "sin(");
    case IrOp_Cos:
        return emitCall(instruction, "cos(");
    case IrOp_Atan2:
        // GLSL's atan takes y first and x second. The order 1, 0 therefore makes source 1 the y
        // and source 0 the x.
        return emitCall2(instruction, "atan(", 1, 0);
    case IrOp_Abs:
        return emitCall(instruction, "abs(");
    case IrOp_Negate:
        return emitNegate(instruction);
    case IrOp_IntAdd:
        return emitBinary(instruction, GlslClass_Uint, "+");
    case IrOp_IntSubtract:
        return emitBinary(instruction, GlslClass_Uint, "-");
    case IrOp_IntMultiply:
        return emitBinary(instruction, GlslClass_Uint, "*");
    case IrOp_Equal:
        return emitComparison(instruction, GlslClass_Float, "==", "equal(");
    case IrOp_NotEqual:
        return emitComparison(instruction, GlslClass_Float, "!=", "notEqual(");
    case IrOp_Less:
        return emitComparison(instruction, GlslClass_Float, "<", "lessThan(");
    case IrOp_LessEqual:
        return emitComparison(instruction, GlslClass_Float, "<=", "lessThanEqual(");
    case IrOp_GreaterEqual:
        return emitComparison(instruction, GlslClass_Float, ">=", "greaterThanEqual(");
    case IrOp_Greater:
        return emitComparison(instruction, GlslClass_Float, ">", "greaterThan(");
    case IrOp_IntEqual:
        return emitComparison(instruction, GlslClass_Uint, "==", "equal(");
    case IrOp_Ceil:
        return emitCall(instruction, "ceil(");
    case IrOp_Floor:
        return emitCall(instruction, "floor(");
    case IrOp_Round:
        return emitRound(instruction);
    case IrOp_Trunc:
        return emitTrunc(instruction);
    case IrOp_ReciprocalSqrt:
        return emitCall(instruction, "inversesqrt(");
    case IrOp_Min:
        return emitCall2(instruction, "min(", 0, 1);
    case IrOp_Max:
        return emitCall2(instruction, "max(", 0, 1);
    case IrOp_TextureSample:
        return emitTextureSample(instruction);
    case IrOp_Sqrt:
        return emitCall(instruction, "sqrt(");
    case IrOp_LoopBegin:
        // Loop markers go straight to body_ and leave line_ alone. The loop has no condition of
        // its own, so it ends through a BreakIf between the two markers.
        body_ += "while(true) {\n";
        return;
    case IrOp_LoopEnd:
        body_ += "}\n";
        return;
    case IrOp_BreakIf:
        return emitBreakIf(instruction);
    default:
        // An opcode without a case stops the compile with an exception; nothing is written for it.
        throw ShaderLimitExceeded("its shader needs instruction " + std::to_string(instruction.opcode) +
                                  ", which has no GLSL form");
    }
}

void GlslEmitter::emitLoad(const IrInstruction& instruction) {
    // The expression takes the class of the result's own temporary, so both ends of the assign
    // pair name the same class and any change of class is left to loadText.
    const uint32_t glslClass = classOf(instruction);
    assign(instruction, glslClass);
    loadText(instruction, glslClass, instruction.lanes, kIdentitySelector);
    endAssign(instruction, glslClass);
}

// To "ocolor0" (float) or to a variable's temporary (its class), lanes from
// the slot's component on.
void GlslEmitter::emitStore(const IrInstruction& instruction) {
    // A store has no temporary of its own as destination, so it builds its line without assign.
    // The conversion happens on the reading side: source delivers the value in the class of the
    // place written.
    const uint32_t first = slotComponent(instruction.immediate);
    const uint32_t lanes = instruction.lanes;
    // The lanes written must fit behind the first component: component 2 with 2 lanes ends at w,
    // with 3 lanes it would need a fifth component and throws.
    if (first + lanes > 4) throw ShaderLimitExceeded("its shader stores beyond a vector");
    line_.clear();
    uint32_t glslClass = GlslClass_Float;
    const uint32_t entry = slotVariable(instruction.immediate);
    switch (instruction.operandClass()) {
    case IrOperandClass_CallSlot:
        line_ += "ocolor0";
        // Collects the colour components written over all stores of the function. Two lanes from
        // component 1 give (4 - 1) << 1 = 6, that is y and z.
        outputMask_ |= ((1u << lanes) - 1) << first;
        break;
    case IrOperandClass_NodeVariable:
    case IrOperandClass_LocalVariable:
    case IrOperandClass_GlobalVariable: {
        const uint32_t kind = instruction.operandClass() == IrOperandClass_NodeVariable    ? SlotKind_Node
                              : instruction.operandClass() == IrOperandClass_LocalVariable ? SlotKind_Local
                                                                                            : SlotKind_Global;
        // Slot kinds index the collector's slot tables and variable kinds index variables_, so the
        // kind is needed in both numberings.
        const uint32_t variableKind = kind == SlotKind_Node ? Variable_Node : kind == SlotKind_Local ? Variable_Local : Variable_Global;
        const std::vector<uint32_t>& temporaries = variables_[variableKind];
        // A variable has a temporary only if it was numbered as written before the text began.
        // Storing to another one would name something that has no declaration.
        if (entry >= temporaries.size() || temporaries[entry] == kNoValue)
            throw ShaderLimitExceeded("its shader stores a variable it did not mark as written");
        const uint32_t code = resources_.slotTables[kind].entries[entry].valueClass;
        // A class code outside the range from Float to Bool is treated as Float. The name's letter
        // and the class asked of source both follow from this value, so they cannot disagree.
        glslClass = code >= GlslClass_Float && code <= GlslClass_Bool ? code : GlslClass_Float;
        appendName(line_, classLetter(glslClass), temporaries[entry]);
        break;
    }
    default:
        throw ShaderLimitExceeded("its shader stores to a place GLSL has no name for");
    }
    appendSwizzle(line_, componentSelector(first), lanes);
    line_ += '=';
    source(instruction, 0, glslClass, lanes);
    endStatement();
}

// (a0, b0, a1, b1), cut to the instruction's lanes.
void GlslEmitter::emitInterleave(const IrInstruction& instruction) {
    const uint32_t glslClass = classOf(instruction);
    const uint32_t lanes = instruction.lanes;
    assign(instruction, glslClass);
    // One lane is just a0, so source 1 is not read at all.
    if (lanes == 1) {
        source(instruction, 0, glslClass, 1);
    } else {
        // Each source gives one lane for a result of two and two lanes for a result of three or
        // four. With half = 1 the constructor already yields (a0, b0) in order.
        const uint32_t half = lanes < 3 ? 1 : 2;
        line_ += typeName(glslClass, 2 * half);
        line_ += '(';
        source(instruction, 0, glslClass, half);
        line_ += ',';
        source(instruction, 1, glslClass, half);
        line_ += ')';
        // The constructor holds (a0, a1, b0, b1). The selector has two bits per lane, lowest
        // first: 0xD8 is 0, 2, 1, 3, which gives (a0, b0, a1, b1), or (a0, b0, a1) for three
        // lanes.
        if (lanes > 2) appendSwizzle(line_, 0xD8, lanes); // .xzyw
    }
    endAssign(instruction, glslClass);
}

// The count is the instruction's immediate, not a source, and is the same for all lanes; the
// constructor repeats it over a vector. GLSL defines the result for counts below 32.
void GlslEmitter::emitShift(const IrInstruction& instruction, const char* op) {
    assign(instruction, GlslClass_Uint);
    source(instruction, 0, GlslClass_Uint, instruction.lanes);
    line_ += op;
    if (instruction.lanes > 1) line_ += typeName(GlslClass_Uint, instruction.lanes);
    line_ += '(';
    appendUintLiteral(line_, instruction.immediate);
    line_ += ')';
    endAssign(instruction, GlslClass_Uint);
}

// Booleans of one lane use the logical operators; every other value the
// bit operators on uints (a boolean vector as masks).
void GlslEmitter::emitBitwise(const IrInstruction& instruction, const char* boolOp, const char* uintOp) {
    // GLSL's && and || accept single bools only, which is why a boolean vector takes the uint
    // path. There endAssign turns the resulting masks back into the class of the temporary.
    const bool logical = classOf(instruction) == GlslClass_Bool && instruction.lanes == 1;
    const uint32_t glslClass = logical ? GlslClass_Bool : GlslClass_Uint;
    assign(instruction, glslClass);
    source(instruction, 0, glslClass, instruction.lanes);
    line_ += logical ? boolOp : uintOp;
    source(instruction, 1, glslClass, instruction.lanes);
    endAssign(instruction, glslClass);
}

// The complement applies to source 0, not source 1: with a = 1100 and b = 1010 in binary the
// result is ~a & b = 0010. Swapping the sources changes the result.
void GlslEmitter::emitAndNot(const IrInstruction& instruction) {
    const bool logical = classOf(instruction) == GlslClass_Bool && instruction.lanes == 1;
    const uint32_t glslClass = logical ? GlslClass_Bool : GlslClass_Uint;
    assign(instruction, glslClass);
    line_ += logical ? "(!" : "(~";
    source(instruction, 0, glslClass, instruction.lanes);
    line_ += logical ? ")&&" : ")&";
    source(instruction, 1, glslClass, instruction.lanes);
    endAssign(instruction, glslClass);
}

void GlslEmitter::emitXor(const IrInstruction& instruction) {
    const uint32_t lanes = instruction.lanes;
    // For single bools, exclusive or is spelled as "one of them, but not both", so each source is
    // written twice. Two true sources give true && !(true), which is false.
    if (classOf(instruction) == GlslClass_Bool && lanes == 1) {
        assign(instruction, GlslClass_Bool);
        line_ += '(';
        source(instruction, 0, GlslClass_Bool, 1);
        line_ += "||";
        source(instruction, 1, GlslClass_Bool, 1);
        line_ += ")&&!(";
        source(instruction, 0, GlslClass_Bool, 1);
        line_ += "&&";
        source(instruction, 1, GlslClass_Bool, 1);
        line_ += ')';
        return endAssign(instruction, GlslClass_Bool);
    }
    assign(instruction, GlslClass_Uint);
    source(instruction, 0, GlslClass_Uint, lanes);
    line_ += '^';
    source(instruction, 1, GlslClass_Uint, lanes);
    endAssign(instruction, GlslClass_Uint);
}

void GlslEmitter::emitNot(const IrInstruction& instruction) {
    const uint32_t lanes = instruction.lanes;
    // Unlike the and/or case, boolean vectors stay boolean here, because GLSL has not() for them.
    // The "!" operator takes a single bool, and not() takes a vector, hence the choice by lanes.
    if (classOf(instruction) == GlslClass_Bool) {
        assign(instruction, GlslClass_Bool);
        line_ += lanes == 1 ? "!" : "not(";
        source(instruction, 0, GlslClass_Bool, lanes);
        if (lanes > 1) line_ += ')';
        return endAssign(instruction, GlslClass_Bool);
    }
    assign(instruction, GlslClass_Uint);
    line_ += '~';
    source(instruction, 0, GlslClass_Uint, lanes);
    endAssign(instruction, GlslClass_Uint);
}

// Lane by lane: source 1 where the mask (source 0) is true, else source 2.
void GlslEmitter::emitSelect(const IrInstruction& instruction) {
    const uint32_t lanes = instruction.lanes;
    uint32_t glslClass = classOf(instruction);
    // The ?: operator needs a single bool as its condition, so it serves one lane only, but there
    // it works for any class.
    if (lanes == 1) {
        assign(instruction, glslClass);
        source(instruction, 0, GlslClass_Bool, 1);
        line_ += '?';
        source(instruction, 1, glslClass, 1);
        line_ += ':';
        source(instruction, 2, glslClass, 1);
        return endAssign(instruction, glslClass);
    }
    if (glslClass == GlslClass_Float) {
        // mix with a boolean selector picks, it does not blend.
        assign(instruction, glslClass);
        // mix returns its second argument where the selector is true, so source 2 has to come
        // first and source 1 second.
        line_ += "mix(";
        source(instruction, 2, glslClass, lanes);
        line_ += ',';
        source(instruction, 1, glslClass, lanes);
        line_ += ',';
        source(instruction, 0, GlslClass_Bool, lanes);
        line_ += ')';
        return endAssign(instruction, glslClass);
    }
    // Uint and boolean vectors compute mask * (a - b) + b. Unsigned wraparound keeps this exact
    // when a < b: with a = 2 and b = 5, a - b is 4294967293, and adding 5 gives 2 again. A false
    // lane leaves 0 + b.
    glslClass = GlslClass_Uint;
    assign(instruction, glslClass);
    // The mask is read as bools and passed to the constructor, which makes true 1. Reading it as
    // uints would give a mask with its bits kept, not the factor 1 the product needs.
    line_ += typeName(GlslClass_Uint, lanes);
    line_ += '(';
    source(instruction, 0, GlslClass_Bool, lanes);
    line_ += ")*(";
    source(instruction, 1, glslClass, lanes);
    line_ += '-';
    source(instruction, 2, glslClass, lanes);
    line_ += ")+";
    source(instruction, 2, glslClass, lanes);
    endAssign(instruction, glslClass);
}

// Through int: integers are signed, as on the CPU (-7 / 2 is -3).
void GlslEmitter::emitConversion(const IrInstruction& instruction, uint32_t from, uint32_t to) {
    const uint32_t lanes = instruction.lanes;
    // This converts the value, unlike the bit-keeping conversion of assign and endAssign. Float
    // -3.5 becomes int -3 and is held as 0xFFFFFFFD; in the other direction 0xFFFFFFFF becomes
    // -1.0, where a direct float(uint) would give about 4.29e9.
    assign(instruction, to);
    line_ += typeName(to, lanes);
    line_ += '(';
    line_ += intTypeName(lanes);
    line_ += '(';
    source(instruction, 0, from, lanes);
    line_ += "))";
    endAssign(instruction, to);
}

// The function string carries its own opening parenthesis, and the closing one is added here; the
// call helpers below follow the same convention.
void GlslEmitter::emitBitCast(const IrInstruction& instruction, const char* function, uint32_t from, uint32_t to) {
    assign(instruction, to);
    line_ += function;
    source(instruction, 0, from, instruction.lanes);
    line_ += ')';
    endAssign(instruction, to);
}

// The operands get no parentheses, so the text that source writes must bind more tightly than op.
void GlslEmitter::emitBinary(const IrInstruction& instruction, uint32_t glslClass, const char* op) {
    assign(instruction, glslClass);
    source(instruction, 0, glslClass, instruction.lanes);
    line_ += op;
    source(instruction, 1, glslClass, instruction.lanes);
    endAssign(instruction, glslClass);
}

void GlslEmitter::emitCall(const IrInstruction& instruction, const char* function) {
    assign(instruction, GlslClass_Float);
    line_ += function;
    source(instruction, 0, GlslClass_Float, instruction.lanes);
    line_ += ')';
    endAssign(instruction, GlslClass_Float);
}

// first and second are source indices in the order of the GLSL arguments, which lets a caller swap
// the sources without another helper.
void GlslEmitter::emitCall2(const IrInstruction& instruction, const char* function, uint32_t first, uint32_t second) {
    assign(instruction, GlslClass_Float);
    line_ += function;
    source(instruction, first, GlslClass_Float, instruction.lanes);
    line_ += ',';
    source(instruction, second, GlslClass_Float, instruction.lanes);
    line_ += ')';
    endAssign(instruction, GlslClass_Float);
}

void GlslEmitter::emitNegate(const IrInstruction& instruction) {
    assign(instruction, GlslClass_Float);
    // The parentheses keep the minus apart from the operand: if its text began with a minus too,
    // "--" would be read as a decrement.
    line_ += "-(";
    source(instruction, 0, GlslClass_Float, instruction.lanes);
    line_ += ')';
    endAssign(instruction, GlslClass_Float);
}

// Vectors compare through the relational functions.
void GlslEmitter::emitComparison(const IrInstruction& instruction, uint32_t glslClass, const char* op,
                                 const char* function) {
    // On GLSL vectors == yields one bool for the whole vector and < is not defined, so the
    // functions are needed for a result per lane. glslClass is the class the operands are compared
    // in; the expression itself is Bool.
    const uint32_t lanes = instruction.lanes;
    assign(instruction, GlslClass_Bool);
    if (lanes > 1) line_ += function;
    source(instruction, 0, glslClass, lanes);
    line_ += lanes > 1 ? "," : op;
    source(instruction, 1, glslClass, lanes);
    if (lanes > 1) line_ += ')';
    endAssign(instruction, GlslClass_Bool);
}

// floor(x + 0.5): halves round up, unlike the CPU backends' nearest-even.
void GlslEmitter::emitRound(const IrInstruction& instruction) {
    assign(instruction, GlslClass_Float);
    line_ += "floor(";
    source(instruction, 0, GlslClass_Float, instruction.lanes);
    line_ += '+';
    // With several lanes the constructor spreads 0.5 over the vector; with one lane the bare
    // "(0.5)" is left. By this rule 2.5 becomes 3 and -2.5 becomes -2, where nearest-even gives 2
    // and -2.
    if (instruction.lanes > 1) line_ += typeName(GlslClass_Float, instruction.lanes);
    line_ += "(0.5))";
    endAssign(instruction, GlslClass_Float);
}

// Through int, so negative values truncate toward zero: trunc(-1.5) is -1.
void GlslEmitter::emitTrunc(const IrInstruction& instruction) {
    const uint32_t lanes = instruction.lanes;
    assign(instruction, GlslClass_Float);
    line_ += typeName(GlslClass_Float, lanes);
    line_ += '(';
    // The int in the middle drops the fraction and the outer constructor brings the value back to
    // float. The value has to fit a 32-bit int to survive the round trip.
    line_ += intTypeName(lanes);
    line_ += '(';
    source(instruction, 0, GlslClass_Float, lanes);
    line_ += "))";
    endAssign(instruction, GlslClass_Float);
}

// D + ((texture(sT, UV))) or D + vec4(dot(gT,texture(sT, UV))), where UV
// is the coordinate, clamped half a texel inside the image when asked and
// the texture is also wrapped elsewhere, and snapped to the texel centre
// when the texture is also sampled bilinearly elsewhere.
void GlslEmitter::emitTextureSample(const IrInstruction& instruction) {
    const uint32_t t = instruction.immediate;
    // A texture index beyond the table counts as having no flags, which gives the plain sample: no
    // snap, no clamp, no weights.
    const uint32_t flags = t < textures_.size() ? textures_[t] : 0;
    const bool snap = (flags & kTextureSnap) == kTextureSnap && !(instruction.flags & kNoSnapFlag);
    // Both sides have to agree: the texture word must carry both clamp bits and this instruction
    // must ask for clamping. A clamp request on a texture with one of the bits is ignored.
    const bool clamp = (flags & kTextureClamp) == kTextureClamp && (instruction.flags & kClampFlag);
    assign(instruction, GlslClass_Float);
    if (flags & kTextureGrey) {
        // The dot product with the weight vector gives one number, which vec4 repeats over the
        // four lanes. Either branch opens two parentheses, and the call to texture opens a third,
        // so the same ")))" closes both forms.
        line_ += "vec4(dot(";
        appendName(line_, 'g', t);
        line_ += ',';
    } else {
        line_ += "((";
    }
    line_ += "texture(";
    appendName(line_, 's', t);
    line_ += ',';
    std::string size;
    appendName(size, 'z', t);
    // In the size vector xy is the size in texels and zw its reciprocal. Snapping computes
    // (floor(uv * size) + 0.5) / size: for a width of 4, 0.3 becomes floor(1.2) + 0.5 = 1.5, then
    // 0.375, the centre of texel 1.
    if (snap) line_ += size + ".zw*(floor(";
    if (clamp) {
        line_ += "clamp(";
        source(instruction, 0, GlslClass_Float, 2);
        // For a width of 4 the bounds are 0.125 and 0.875, the centres of the first and last
        // texel. The clamp sits inside the snap, so a coordinate of 1.0 becomes 0.875 and stays in
        // texel 3; snapped without the clamp it would land at 1.125, outside the image.
        line_ += ',' + size + ".zw*vec2(0.5,0.5),vec2(1.0,1.0)-" + size + ".zw*vec2(0.5,0.5))";
    } else {
        source(instruction, 0, GlslClass_Float, 2);
    }
    if (snap) line_ += "*" + size + ".xy)+vec2(0.5))";
    line_ += ")))";
    endAssign(instruction, GlslClass_Float);
}

void GlslEmitter::emitBreakIf(const IrInstruction& instruction) {
    // There is no result to assign, so the line is started by hand. The break leaves the innermost
    // loop opened by a LoopBegin, so this statement must stand inside one; endStatement adds the
    // semicolon.
    line_.clear();
    line_ += "if(";
    source(instruction, 0, GlslClass_Bool, 1);
    line_ += ") break";
    endStatement();
}

} // namespace korvalith::linker::dyncl
