// The last step of the GLSL compiler: the DynamicShaderRecord of one
// function, a fragment shader with the tables an engine feeds its uniforms
// and samplers from. Construction writes the head and the text up to the
// declarations of the temporaries; each emitInstruction one statement, at
// the temporaries GPU allocation gave; finish() the end of the text, the
// padding, the digest and the word tables.
//
// Names: "s", "g", "z" + hex4 of a texture (sampler, weight vector, size
// vector); "u" + hex4 of a uniform index; "f", "i", "b" + hex4 of a
// temporary of class float, uint or bool (different variables per class).
// The program's own variables (node, local and global variables it writes)
// are temporaries numbered from slotCount on, in that order, each kind in
// entry order. Every value is read in the class its temporary or uniform
// holds it in and converted, bits kept, where a statement reads it in
// another.
#pragma once

#include "korvalith/engine_binary.h"
#include "linker/dyncl/glsl/glsl_text.h"
#include "linker/dyncl/ir/compile_state.h"
#include "linker/dyncl/ir/compiler_base.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvalith::linker {
class BinaryWriter;
}

namespace korvalith::linker::dyncl {

enum GlslFlavour : uint32_t { GlslFlavour_OpenGl = 0, GlslFlavour_Vulkan = 1 };

class GlslEmitter {
public:
    // The resource collector must be finalised (finalizeNumbering).
    GlslEmitter(uint32_t flavour, BinaryWriter& out, const FunctionInfo& info, CompileState& state);
    GlslEmitter(const GlslEmitter&) = delete;
    GlslEmitter& operator=(const GlslEmitter&) = delete;

    void emitInstruction(const IrInstruction& instruction);
    // A zeroing move of GPU allocation: the value's temporary becomes zero.
    void emitZeroing(const RegisterMove& move);
    // The record is complete after it; the compile state's constant list is
    // back to where this function's compile started.
    void finish();

private:
    struct Uniform {
        uint32_t index; // uniform index
        uint32_t lanes;
        uint32_t glslClass;
    };
    enum VariableKind : uint32_t { Variable_Node = 0, Variable_Local = 1, Variable_Global = 2 };

    // --- Header and declarations (glsl_emitter.cpp) ------------------------
    void numberVariables();
    void writeHead();
    void declareTextures(bool& needBlock);
    void declareUniforms();
    void declareUniform(uint32_t glslClass, uint32_t lanes, char letter, uint32_t index);
    void declareTemporaries();
    void declareTemporary(uint32_t temporary, uint32_t glslClass, bool zeroed);
    void writeUniformWords();

    // --- Operands (glsl_emitter.cpp) ----------------------------------------
    uint32_t classOf(const IrInstruction& instruction) const;
    uint32_t storeClass(const IrInstruction& store) const;
    void source(const IrInstruction& instruction, uint32_t k, uint32_t glslClass, uint32_t lanes,
                uint32_t selector = kIdentitySelector);
    void registerText(uint32_t temporary, uint32_t held, uint32_t glslClass, uint32_t lanes, uint32_t selector);
    void loadText(const IrInstruction& load, uint32_t glslClass, uint32_t lanes, uint32_t selector);
    void heldText(uint32_t held, uint32_t glslClass, uint32_t lanes, const std::string& name, uint32_t selector,
                  bool swizzled);
    void pixelPositionText(uint32_t glslClass, uint32_t lanes, uint32_t selector);
    void variableText(uint32_t kind, uint32_t entry, uint32_t glslClass, uint32_t lanes, uint32_t selector);
    const Uniform* uniformOf(uint32_t slotKind, uint32_t entry) const;
    void destination(const IrInstruction& instruction);

    // --- Statements (glsl_statements.cpp) ---------------------------------
    void assign(const IrInstruction& instruction, uint32_t expressionClass);
    void endAssign(const IrInstruction& instruction, uint32_t expressionClass);
    void emitLoad(const IrInstruction& instruction);
    void emitStore(const IrInstruction& instruction);
    void emitInterleave(const IrInstruction& instruction);
    void emitShift(const IrInstruction& instruction, const char* op);
    void emitBitwise(const IrInstruction& instruction, const char* boolOp, const char* uintOp);
    void emitAndNot(const IrInstruction& instruction);
    void emitXor(const IrInstruction& instruction);
    void emitNot(const IrInstruction& instruction);
    void emitSelect(const IrInstruction& instruction);
    void emitConversion(const IrInstruction& instruction, uint32_t from, uint32_t to);
    void emitBitCast(const IrInstruction& instruction, const char* function, uint32_t from, uint32_t to);
    void emitBinary(const IrInstruction& instruction, uint32_t glslClass, const char* op);
    void emitCall(const IrInstruction& instruction, const char* function);
    void emitCall2(const IrInstruction& instruction, const char* function, uint32_t first, uint32_t second);
    void emitNegate(const IrInstruction& instruction);
    void emitComparison(const IrInstruction& instruction, uint32_t glslClass, const char* op, const char* function);
    void emitRound(const IrInstruction& instruction);
    void emitTrunc(const IrInstruction& instruction);
    void emitTextureSample(const IrInstruction& instruction);
    void emitBreakIf(const IrInstruction& instruction);
    void endStatement();

    uint32_t flavour_;
    BinaryWriter& out_;
    const std::vector<IrInstruction>& code_;
    const ShaderResourceCollector& resources_;
    const std::vector<uint32_t>& textures_;
    CompileState& state_;
    uint64_t firstConstant_;
    uint64_t recordStart_;
    uint32_t variableBase_;
    bool usesSeed_;
    uint32_t parameterBase_ = 0, inputBase_ = 0, localBase_ = 0, nodeBase_ = 0, uniformCount_ = 0;
    uint32_t uniformBlockSize_ = 0;
    // Per slot kind and entry: the uniform that holds it, index kNoValue
    // when none; per variable kind and entry: its temporary, kNoValue when
    // the program does not write it.
    std::vector<Uniform> uniforms_[4];
    std::vector<uint32_t> variables_[3];
    uint32_t variableCount_ = 0;
    std::vector<uint8_t> declared_; // per temporary: bit c once class c is declared
    uint32_t outputMask_ = 0;
    // Bytes from record offset 32: the Vulkan marker block, then the text.
    std::string body_;
    std::string line_; // the statement being written
};

} // namespace korvalith::linker::dyncl
