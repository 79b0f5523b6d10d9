/*
 * Writes one pixel program as a shader record: a head, GLSL source, then a word for each uniform
 * and texture. The constructor numbers uniforms and temporaries and writes the head and all
 * declarations. The caller then passes zeroing moves and instructions in program order, and
 * operands are built in `line_`. finish() closes the text, fills the digest and length left open
 * in the head, and appends the words. Names in statements come from the numbering done at the
 * start, so the instruction list, register allocation and resource tables must be final before
 * construction.
 */
#include "linker/dyncl/glsl/glsl_emitter.h"

#include "korvalith/native_contract.h"
#include "linker/dyncl/glsl/glsl_text.h"
#include "linker/dyncl/gpu/gpu_temporary_allocator.h"
#include "linker/dyncl/gpu/shader_limit.h"
#include "linker/dyncl/ir/backend_traits.h"
#include "linker/dyncl/shader_digest.h"
#include "linker/layout/binary_writer.h"
#include "linker/layout/fixup_kind.h"

#include <algorithm>
#include <cstring>

namespace korvalith::linker::dyncl {

using korvalith::binary::DynamicShaderRecordHead;
using korvalith::binary::DynamicShaderVulkanBlock;
using korvalith::binary::ShaderUniformWord;

namespace {

// Digest and text length depend on the complete text, so the head goes out with these marker
// values and finish() overwrites them at `recordStart_`.
constexpr uint32_t kDigestPlaceholder = 0xBADF00D0; // words 0xBADF00D0 to 0xBADF00D3
constexpr uint32_t kTextLengthPlaceholder = 0xBADF00DF;
constexpr uint32_t kPixelPositionWord = native::DynamicValueWord_PixelX;
// Snap and clamp are two-bit masks, and the tests below compare with the whole mask. A texture
// with just one of the two bits is sampled in a single way and needs no extra uniform.
constexpr uint32_t kTextureSnap = 0x6; // nearest and bilinear samples: nearest ones snap to texel centres
constexpr uint32_t kTextureClamp = 0x18; // wrapped and clamped samples: clamped ones clamp by hand
constexpr uint32_t kTextureGrey = 0x20;

constexpr char kVersion450[] = "#version 450\nlayout(location=1) in vec2 uv0;\nlayout(location=0) out vec4 ocolor0;\n";
constexpr char kVersion330[] = "#version 330\nin vec2 uv0;\nout vec4 ocolor0;\n";
// Adding and subtracting 256 drops the low bits of the coordinate. In 32-bit floats, values from
// 256 to 512 are 2^-15 apart, so a non-negative `uv0` below 256 leaves `uv1` a multiple of 2^-15.
// Position reads use `uv1`, not `uv0`.
constexpr char kMainStart[] = "void main()\n{\nvec2 uv1=uv0+vec2(256.0);uv1=uv1-vec2(256.0);\n";

// Codes outside the range Float to Bool count as float, so an entry with no recorded class still
// gets a valid type. The test relies on the enumerators between those two being the GLSL classes.
uint32_t glslClassOfCode(uint32_t valueClassCode) {
    return valueClassCode >= GlslClass_Float && valueClassCode <= GlslClass_Bool ? valueClassCode : GlslClass_Float;
}

// Boolean wins over integer and integer over float when several flags are set. 0 means that no
// class flag is present, and classOf() then falls back on the opcode.
uint32_t glslClassOfFlags(uint32_t flags) {
    if (flags & IrValueClass_Boolean) return GlslClass_Bool;
    if (flags & IrValueClass_Integer) return GlslClass_Uint;
    if (flags & IrValueClass_Float) return GlslClass_Float;
    return 0;
}

// One lane gives just the parenthesised literal; more lanes put the type name in front, and the
// GLSL constructor spreads the single scalar over all of them.
void appendZero(std::string& text, uint32_t glslClass, uint32_t lanes) {
    if (lanes > 1) text += typeName(glslClass, lanes);
    text += glslClass == GlslClass_Uint ? "(0u)" : glslClass == GlslClass_Bool ? "(false)" : "(0.0)";
}

// Takes the highest index in use, not a count. Callers subtract 1 only when the count is above
// zero, so an empty table checks index 0 instead of wrapping round to a huge value.
void checkIndex(uint64_t index, const char* what) {
    if (index > kMaxGlslIndex) throw ShaderLimitExceeded(std::string("its shader needs more ") + what + " than GLSL names");
}

} // namespace

// `variableBase_` is the allocator's slot count, so variables never share a temporary with an
// instruction result. `recordStart_` is taken before the head is written, because finish() patches
// relative to it. Numbering has to precede writeHead(), which stores the uniform count and
// declares the names.
GlslEmitter::GlslEmitter(uint32_t flavour, BinaryWriter& out, const FunctionInfo& info, CompileState& state)
    : flavour_(flavour), out_(out), code_(state.instructions), resources_(state.resources),
      textures_(state.textureUsage), state_(state), firstConstant_(state.firstConstantOfCompile),
      recordStart_(out.position()), variableBase_(info.slotCount),
      usesSeed_((info.featureFlags & FeatureFlag_Seed) != 0) {
    numberVariables();
    writeHead();
}

// --- Header and declarations --------------------------------------------------------

// Uniforms: parameters, inputs, the local and node variables the program
// reads and does not write, in this order, each kind in entry order.
// Temporaries of the variables the program writes (and of every global
// variable) follow the allocation's temporaries.
void GlslEmitter::numberVariables() {
    const Uniform none{kNoValue, 0, 0};
    uint32_t next = 0;
    // Unused entries keep kNoValue and take no index, so numbers stay dense. With parameter
    // entries 0 and 2 used out of three and one input, the parameters get 0 and 1, the input 2,
    // and local variables start at 3. With `skipWritten`, a variable the program writes is left
    // out, since a GLSL uniform cannot be assigned.
    auto numberUniforms = [&](uint32_t kind, bool skipWritten) {
        const SlotUsageTable& table = resources_.slotTables[kind];
        uniforms_[kind].assign(table.entries.size(), none);
        for (size_t e = 0; e < table.entries.size(); ++e) {
            const SlotUsageEntry& entry = table.entries[e];
            if (entry.usage == 0 || (skipWritten && (entry.usage & SlotUsage_Written))) continue;
            uniforms_[kind][e] = {next++, std::max<uint32_t>(entry.components, 1), glslClassOfCode(entry.valueClass)};
        }
    };
    parameterBase_ = next;
    numberUniforms(SlotKind_Parameter, false);
    inputBase_ = next;
    // Every input takes an index, with no gaps, so its uniform is `inputBase_` plus its position
    // in the table and needs no entry in `uniforms_`.
    next += uint32_t(resources_.inputs.size());
    localBase_ = next;
    numberUniforms(SlotKind_Local, true);
    nodeBase_ = next;
    numberUniforms(SlotKind_Node, true);
    uniformCount_ = next;
    checkIndex(uint64_t(uniformCount_) - (uniformCount_ > 0), "uniforms");
    checkIndex(uint64_t(textures_.size()) - (!textures_.empty()), "textures");

    // The position in this array is also the index into `variables_`, which variableText() reads
    // through Variable_Node, Variable_Local and Variable_Global. The order must match those, and
    // the same array in declareTemporaries().
    const uint32_t kinds[3] = {SlotKind_Node, SlotKind_Local, SlotKind_Global};
    variableCount_ = 0;
    for (uint32_t v = 0; v < 3; ++v) {
        const SlotUsageTable& table = resources_.slotTables[kinds[v]];
        variables_[v].assign(table.entries.size(), kNoValue);
        for (size_t e = 0; e < table.entries.size(); ++e) {
            const uint16_t usage = table.entries[e].usage;
            // Node and local variables that are only read stay uniforms. Globals have no uniform
            // form, so any use gives them a temporary. With a slot count of 5, one written node
            // variable and one used global get temporaries 5 and 6.
            const bool temporary = kinds[v] == SlotKind_Global ? usage != 0 : (usage & SlotUsage_Written) != 0;
            if (temporary) variables_[v][e] = variableBase_ + variableCount_++;
        }
    }
    checkIndex(uint64_t(variableBase_) + variableCount_ - (variableBase_ + variableCount_ > 0), "temporaries");
    declared_.assign(size_t(variableBase_) + variableCount_, 0);
}

void GlslEmitter::writeHead() {
    const uint32_t textureCount = uint32_t(textures_.size());
    out_.reserve(uint64_t(textureCount) * 79 + uint64_t(uniformCount_) * 21 + 296);
    DynamicShaderRecordHead head{};
    head.usesSeed = usesSeed_ ? 1 : 0;
    head.uniformCount = uniformCount_;
    head.textureCount = textureCount;
    const uint32_t digestPlaceholders[4] = {kDigestPlaceholder, kDigestPlaceholder + 1, kDigestPlaceholder + 2,
                                            kDigestPlaceholder + 3};
    std::memcpy(head.digest, digestPlaceholders, sizeof head.digest);
    head.textLength = kTextLengthPlaceholder;
    out_.record(head);

    // For Vulkan the binary block comes first in `body_`, ahead of the version line, so the text
    // length and the digest both cover it. Its uniform block size starts as 0 and is filled in
    // below once the members are known; without a uniform block it stays 0.
    body_.clear();
    if (flavour_ == GlslFlavour_Vulkan) {
        const DynamicShaderVulkanBlock block{korvalith::binary::kDynamicShaderMarker, 0, textureCount};
        body_.append(reinterpret_cast<const char*>(&block), sizeof block);
    }
    body_ += flavour_ == GlslFlavour_Vulkan ? kVersion450 : kVersion330;
    bool needBlock = usesSeed_ || uniformCount_ > 0;
    // Must run before the block is opened: samplers cannot be members of a uniform block, and this
    // call can also turn `needBlock` on when a texture alone requires extra uniforms.
    declareTextures(needBlock);
    const bool block = flavour_ == GlslFlavour_Vulkan && needBlock;
    if (block) body_ += "layout(std140,binding=0,set=1) uniform zyn_sl_ubo {\n";
    // The per-texture vectors come first, then the seed, then the numbered uniforms. In the Vulkan
    // flavour this order fixes the std140 offset of every member, so moving a declaration changes
    // where its value is read from.
    for (uint32_t t = 0; t < textureCount; ++t) {
        const uint32_t flags = textures_[t];
        if (flags & kTextureGrey) declareUniform(GlslClass_Float, 4, 'g', t);
        if ((flags & kTextureSnap) == kTextureSnap || (flags & kTextureClamp) == kTextureClamp)
            declareUniform(GlslClass_Float, 4, 'z', t);
    }
    if (usesSeed_) {
        body_ += flavour_ == GlslFlavour_Vulkan ? "uint useed;\n" : "uniform uint useed;\n";
        uniformBlockSize_ += 4;
    }
    declareUniforms();
    if (block) {
        body_ += "};\n";
        const uint32_t size = uniformBlockSize_;
        // The size goes to the struct's own offset within `body_`, which is valid only because the
        // Vulkan block was appended to an empty string.
        std::memcpy(body_.data() + offsetof(DynamicShaderVulkanBlock, uniformBlockSize), &size, 4);
    }
    body_ += kMainStart;
    // Temporaries are locals of main(), so they are declared after its opening brace and before
    // the first statement.
    declareTemporaries();
}

void GlslEmitter::declareTextures(bool& needBlock) {
    for (uint32_t t = 0; t < textures_.size(); ++t) {
        if (flavour_ == GlslFlavour_Vulkan) {
            body_ += "layout(binding=0x";
            appendHex4(body_, t);
            body_ += ",set=0) ";
        }
        body_ += "uniform sampler2D ";
        appendName(body_, 's', t);
        body_ += ";\n";
        const uint32_t flags = textures_[t];
        if ((flags & kTextureGrey) || (flags & kTextureSnap) == kTextureSnap || (flags & kTextureClamp) == kTextureClamp)
            needBlock = true;
    }
}

void GlslEmitter::declareUniforms() {
    // Kinds are declared in the order numberVariables() gave them indices, so the declarations run
    // in ascending index order, as do the words that writeUniformWords() appends.
    auto declareKind = [&](uint32_t kind) {
        for (const Uniform& uniform : uniforms_[kind])
            if (uniform.index != kNoValue) declareUniform(uniform.glslClass, uniform.lanes, 'u', uniform.index);
    };
    declareKind(SlotKind_Parameter);
    for (uint32_t i = 0; i < resources_.inputs.size(); ++i) {
        const InputUse& input = resources_.inputs[i];
        declareUniform(glslClassOfCode(input.valueClass), std::clamp<uint32_t>(input.components, 1, 4), 'u', inputBase_ + i);
    }
    declareKind(SlotKind_Local);
    declareKind(SlotKind_Node);
}

// std140: scalars take 4 bytes, pairs 8 on a multiple of 8, three or four
// lanes 4 per lane on a multiple of 16.
void GlslEmitter::declareUniform(uint32_t glslClass, uint32_t lanes, char letter, uint32_t index) {
    // In OpenGL each uniform is a declaration of its own; in Vulkan the same text is a member of
    // the open block. The size is counted in both flavours but stored only for Vulkan.
    if (flavour_ == GlslFlavour_OpenGl) body_ += "uniform ";
    body_ += typeName(glslClass, lanes);
    body_ += ' ';
    appendName(body_, letter, index);
    body_ += ";\n";
    // Alignment comes before the size is added. A grey texture's vector ends at 16 and the seed at
    // 20; a pair then moves up to 24 and ends at 32. Three lanes starting from 20 would move to 32
    // and end at 44, leaving 44 for a following scalar.
    if (lanes == 2) uniformBlockSize_ = (uniformBlockSize_ + 7) & ~7u;
    if (lanes >= 3) uniformBlockSize_ = (uniformBlockSize_ + 15) & ~15u;
    uniformBlockSize_ += 4 * lanes;
}

void GlslEmitter::declareTemporaries() {
    const uint32_t kinds[3] = {SlotKind_Node, SlotKind_Local, SlotKind_Global};
    // Program variables are declared first so that they get their zero initialiser.
    // declareTemporary() ignores a repeated declaration, so the first one decides whether the
    // temporary starts as zero.
    for (uint32_t v = 0; v < 3; ++v) {
        const SlotUsageTable& table = resources_.slotTables[kinds[v]];
        for (size_t e = 0; e < variables_[v].size(); ++e)
            if (variables_[v][e] != kNoValue)
                declareTemporary(variables_[v][e], glslClassOfCode(table.entries[e].valueClass), true);
    }
    const uint32_t* traits = backendOpTraits(BackendKind::Glsl);
    for (const IrInstruction& instruction : code_) {
        // Folded instructions and those without a result own no temporary. Their values, if any,
        // are written inside the reader's expression by source().
        if ((instruction.flags & IrFlag_NoCode) || !(traits[instruction.opcode] & BackendOpTraits_Result)) continue;
        if (instruction.resultRegister == kNoValue) continue;
        checkIndex(instruction.resultRegister, "temporaries");
        declareTemporary(instruction.resultRegister, classOf(instruction), false);
    }
}

// Temporaries are four lanes; the program's variables start as zero.
void GlslEmitter::declareTemporary(uint32_t temporary, uint32_t glslClass, bool zeroed) {
    if (declared_.size() <= temporary) declared_.resize(size_t(temporary) + 1, 0);
    // One bit per class: a temporary reused for another class becomes a second GLSL variable with
    // the same number and a different letter. If number 3 holds a float and later a uint, both are
    // declared once, and further uses of either find their bit set.
    const uint8_t bit = uint8_t(1u << glslClass);
    if (declared_[temporary] & bit) return;
    declared_[temporary] |= bit;
    body_ += typeName(glslClass, 4);
    body_ += ' ';
    appendName(body_, classLetter(glslClass), temporary);
    if (zeroed) {
        body_ += '=';
        appendZero(body_, glslClass, 4);
    }
    body_ += ";\n";
}

// --- Operands -----------------------------------------------------------------------

// The class a statement writes its result in, which is the class of its
// temporary.
uint32_t GlslEmitter::classOf(const IrInstruction& instruction) const {
    // Opcodes with a fixed result class are settled here, before the flags are looked at. Integer
    // arithmetic is done in uint, where add, subtract and multiply wrap and give the same bits as
    // signed operands. Declaration, destination and reads all ask this method, so they agree on
    // the letter of a temporary.
    switch (instruction.opcode) {
    case IrOp_ShiftLeft:
    case IrOp_ShiftRightLogical:
    case IrOp_FloatToInt:
    case IrOp_FloatBitsToUint:
    case IrOp_IntAdd:
    case IrOp_IntSubtract:
    case IrOp_IntMultiply:
        return GlslClass_Uint;
    case IrOp_IntToFloat:
    case IrOp_UintBitsToFloat:
    case IrOp_Add:
    case IrOp_Subtract:
    case IrOp_Multiply:
    case IrOp_Divide:
    case IrOp_Log:
    case IrOp_Log2:
    case IrOp_Exp2:
    case IrOp_Sin:
    case IrOp_Cos:
    case IrOp_Atan2:
    case IrOp_Abs:
    case IrOp_Negate:
    case IrOp_Ceil:
    case IrOp_Floor:
    case IrOp_Round:
    case IrOp_Trunc:
    case IrOp_ReciprocalSqrt:
    case IrOp_Min:
    case IrOp_Max:
    case IrOp_TextureSample:
    case IrOp_Sqrt:
        return GlslClass_Float;
    case IrOp_Equal:
    case IrOp_NotEqual:
    case IrOp_Less:
    case IrOp_LessEqual:
    case IrOp_GreaterEqual:
    case IrOp_Greater:
    case IrOp_IntEqual:
        return GlslClass_Bool;
    default:
        break;
    }
    if (const uint32_t glslClass = glslClassOfFlags(instruction.flags)) return glslClass;
    // Bit operations without a class work on uints; the rest on floats.
    const bool bitwise = instruction.opcode >= IrOp_And && instruction.opcode <= IrOp_Not;
    return bitwise ? GlslClass_Uint : GlslClass_Float;
}

// Null means that the entry is out of range or was given no uniform; the callers then write zero
// for the read.
const GlslEmitter::Uniform* GlslEmitter::uniformOf(uint32_t slotKind, uint32_t entry) const {
    const std::vector<Uniform>& uniforms = uniforms_[slotKind];
    return entry < uniforms.size() && uniforms[entry].index != kNoValue ? &uniforms[entry] : nullptr;
}

// Source k of the instruction, `lanes` lanes read in `glslClass`, lane i
// taken from lane selector[i] of the source: from its temporary, or folded
// into this use (a load, Zero, AllOnes, or a swizzle of another source).
void GlslEmitter::source(const IrInstruction& instruction, uint32_t k, uint32_t glslClass, uint32_t lanes,
                         uint32_t selector) {
    // The loop walks through folded swizzles. After each one the swizzle becomes the reader and
    // its source 0 the operand, so its own fold flag and source register apply. The selectors are
    // composed on the way: if the use wants lane 1 and the swizzle fills lane 1 from lane 3, lane
    // 3 of the inner source is read.
    const IrInstruction* reader = &instruction;
    for (;;) {
        const IrInstruction& value = code_.at(reader->src[k]);
        if (!(reader->flags & (IrFlag_FoldedSource0 << k))) {
            registerText(reader->sourceRegister[k], classOf(value), glslClass, lanes, selector);
            return;
        }
        switch (value.opcode) {
        case IrOp_Load:
            loadText(value, glslClass, lanes, selector);
            return;
        case IrOp_Zero:
            appendZero(line_, glslClass, lanes);
            return;
        case IrOp_AllOnes: {
            const uint32_t ones[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
            appendConstant(line_, glslClass, lanes, ones);
            return;
        }
        case IrOp_Swizzle:
            selector = composeSelectors(selector, value.immediate);
            reader = &value;
            k = 0;
            continue;
        default:
            throw ShaderLimitExceeded("its shader folds an instruction GLSL cannot fold");
        }
    }
}

void GlslEmitter::registerText(uint32_t temporary, uint32_t held, uint32_t glslClass, uint32_t lanes,
                               uint32_t selector) {
    // A source not marked as folded must have been given a temporary by the allocator. Stopping
    // here prevents a name being built from kNoValue.
    if (temporary == kNoValue) throw ShaderLimitExceeded("its shader reads a value that has no temporary");
    openConversion(line_, held, glslClass, lanes);
    appendName(line_, classLetter(held), temporary);
    appendSwizzle(line_, selector, lanes);
    closeConversion(line_, held, glslClass, lanes);
}

// A uniform or variable named `name` that holds class `held`: swizzled
// when it has lanes to choose from, else widened to `lanes`.
void GlslEmitter::heldText(uint32_t held, uint32_t glslClass, uint32_t lanes, const std::string& name,
                           uint32_t selector, bool swizzled) {
    // A one-lane uniform is a GLSL scalar, which version 3.30 does not let the text swizzle. Read
    // in three lanes it is wrapped in the three-lane constructor of its held class, and the
    // selector plays no part. Conversion to the wanted class is the outer layer, so opening and
    // closing need the same arguments.
    openConversion(line_, held, glslClass, lanes);
    if (swizzled) {
        line_ += name;
        appendSwizzle(line_, selector, lanes);
    } else if (lanes > 1) {
        line_ += typeName(held, lanes);
        line_ += '(' + name + ')';
    } else {
        line_ += name;
    }
    closeConversion(line_, held, glslClass, lanes);
}

// Words 8 and 9 are the pixel position, "uv1"; a parameter that reads on
// past them reads words a pixel program leaves zero.
void GlslEmitter::pixelPositionText(uint32_t glslClass, uint32_t lanes, uint32_t selector) {
    // `uv1` has just two components, so a swizzle naming a third would not compile. A read of
    // lanes 0, 1 and 2 is therefore spelled out as a constructor of `uv1.x`, `uv1.y` and `0.0`.
    bool beyond = false;
    for (uint32_t i = 0; i < lanes; ++i) beyond |= selectorLane(selector, i) > 1;
    if (!beyond) return heldText(GlslClass_Float, glslClass, lanes, "uv1", selector, true);
    openConversion(line_, GlslClass_Float, glslClass, lanes);
    if (lanes > 1) line_ += typeName(GlslClass_Float, lanes);
    line_ += '(';
    for (uint32_t i = 0; i < lanes; ++i) {
        if (i > 0) line_ += ',';
        const uint32_t lane = selectorLane(selector, i);
        line_ += lane == 0 ? "uv1.x" : lane == 1 ? "uv1.y" : "0.0";
    }
    line_ += ')';
    closeConversion(line_, GlslClass_Float, glslClass, lanes);
}

void GlslEmitter::variableText(uint32_t kind, uint32_t entry, uint32_t glslClass, uint32_t lanes, uint32_t selector) {
    const uint32_t variableKind = kind == SlotKind_Node ? Variable_Node : kind == SlotKind_Local ? Variable_Local : Variable_Global;
    const std::vector<uint32_t>& temporaries = variables_[variableKind];
    std::string name;
    // The temporary is tried first because a written variable has no uniform. A variable with
    // neither reads as zero. Globals skip the uniform lookup since none are numbered for them.
    if (entry < temporaries.size() && temporaries[entry] != kNoValue) {
        const uint32_t held = glslClassOfCode(resources_.slotTables[kind].entries[entry].valueClass);
        appendName(name, classLetter(held), temporaries[entry]);
        heldText(held, glslClass, lanes, name, selector, true);
    } else if (const Uniform* uniform = kind != SlotKind_Global ? uniformOf(kind, entry) : nullptr) {
        appendName(name, 'u', uniform->index);
        heldText(uniform->glslClass, glslClass, lanes, name, selector, uniform->lanes > 1);
    } else {
        appendZero(line_, glslClass, lanes);
    }
}

void GlslEmitter::loadText(const IrInstruction& load, uint32_t glslClass, uint32_t lanes, uint32_t selector) {
    const uint32_t immediate = load.immediate;
    auto constant = [&](const uint32_t* words) {
        uint32_t picked[4];
        for (uint32_t i = 0; i < lanes; ++i) picked[i] = words[selectorLane(selector, i)];
        appendConstant(line_, glslClass, lanes, picked);
    };
    // Adds the component at which the slot reference starts to the lanes asked for. Parameters and
    // variables use this selector; constants hold whole four-lane values and use the plain one.
    const uint32_t slotSelector = composeSelectors(selector, componentSelector(slotComponent(immediate)));
    std::string name;
    switch (load.operandClass()) {
    case IrOperandClass_EngineConstant:
        // An index outside a constant table leaves the switch and reaches the throw at the end.
        // That differs from parameters and inputs without a uniform, which read as zero.
        if (immediate >= native::kCompilerConstantCount) break;
        constant(native::kCompilerConstants[immediate].lane);
        return;
    case IrOperandClass_BinaryConstant:
        if (immediate >= state_.constants().size()) break;
        constant(state_.constants()[immediate].value);
        return;
    case IrOperandClass_Parameter: {
        if (slotVariable(immediate) == kPixelPositionWord) {
            pixelPositionText(glslClass, lanes, slotSelector);
            return;
        }
        const Uniform* uniform = uniformOf(SlotKind_Parameter, slotVariable(immediate));
        if (uniform == nullptr) {
            appendZero(line_, glslClass, lanes);
            return;
        }
        appendName(name, 'u', uniform->index);
        heldText(uniform->glslClass, glslClass, lanes, name, slotSelector, uniform->lanes > 1);
        return;
    }
    case IrOperandClass_Input: {
        const uint32_t position = resources_.findInput(immediate);
        if (position == kNoValue) {
            appendZero(line_, glslClass, lanes);
            return;
        }
        const InputUse& input = resources_.inputs[position];
        // For inputs the immediate is the input's identifier, so the starting component is carried
        // in the instruction's flags instead.
        const uint32_t component = (load.flags >> kIrInputComponentShift) & 3;
        appendName(name, 'u', inputBase_ + position);
        heldText(glslClassOfCode(input.valueClass), glslClass, lanes, name,
                 composeSelectors(selector, componentSelector(component)), input.components > 1);
        return;
    }
    case IrOperandClass_LocalVariable:
        variableText(SlotKind_Local, slotVariable(immediate), glslClass, lanes, slotSelector);
        return;
    case IrOperandClass_NodeVariable:
        variableText(SlotKind_Node, slotVariable(immediate), glslClass, lanes, slotSelector);
        return;
    case IrOperandClass_GlobalVariable:
        variableText(SlotKind_Global, slotVariable(immediate), glslClass, lanes, slotSelector);
        return;
    case IrOperandClass_RandomMultiplier: {
        if (immediate >= native::kRandomConstantCount) break;
        // The same word fills all four lanes, so whatever lane the selector picks gives the same
        // multiplier.
        const uint32_t words[4] = {native::kRandomConstants[immediate], native::kRandomConstants[immediate],
                                   native::kRandomConstants[immediate], native::kRandomConstants[immediate]};
        constant(words);
        return;
    }
    case IrOperandClass_Seed:
        // `useed` is a scalar and is widened, not swizzled. It is declared only when the Seed
        // feature flag was set in the function info, so that flag must be set for any program that
        // loads the seed.
        heldText(GlslClass_Uint, glslClass, lanes, "useed", selector, false);
        return;
    default:
        break;
    }
    throw ShaderLimitExceeded("its shader reads an operand GLSL has no name for");
}

// Writes just the lanes the instruction produces; the other lanes of the four-lane temporary keep
// their previous contents.
void GlslEmitter::destination(const IrInstruction& instruction) {
    appendName(line_, classLetter(classOf(instruction)), instruction.resultRegister);
    appendSwizzle(line_, kIdentitySelector, instruction.lanes);
    line_ += '=';
}

// Clears all four lanes, however many the value has. Temporaries of instruction results are
// declared without an initialiser, so their lanes are undefined in GLSL until something writes
// them. The class is that of the value, which selects the right variable among those sharing the
// number.
void GlslEmitter::emitZeroing(const RegisterMove& move) {
    const uint32_t glslClass = classOf(code_.at(move.value));
    line_.clear();
    appendName(line_, classLetter(glslClass), move.to);
    line_ += '=';
    appendZero(line_, glslClass, 4);
    endStatement();
}

// --- Finishing -----------------------------------------------------------------------

void GlslEmitter::finish() {
    // With just the first output lane written, its value is copied to the other three; they would
    // otherwise be undefined.
    if (outputMask_ == 1) body_ += "ocolor0.yzw=ocolor0.xxx;";
    body_ += "\n}\n";
    // Measured before the padding, so the stored length excludes the terminating zeros but
    // includes the Vulkan block when there is one.
    const uint32_t textLength = uint32_t(body_.size());
    // At least one zero is added, then more until head and text together fill whole 32-bit words.
    // A remainder of 3 takes one zero; a remainder of 0 takes four.
    do {
        body_ += '\0';
    } while ((sizeof(DynamicShaderRecordHead) + body_.size()) % 4 != 0);
    // The digest covers the text with its padding, but not the head or the uniform and texture
    // words that follow. It must be taken after the last change to `body_`.
    const ShaderDigest digest = shaderDigest({reinterpret_cast<const uint8_t*>(body_.data()), body_.size()});
    out_.putBytes(recordStart_ + offsetof(DynamicShaderRecordHead, digest), digest);
    out_.putU32(recordStart_ + offsetof(DynamicShaderRecordHead, textLength), textLength);
    out_.bytes({reinterpret_cast<const uint8_t*>(body_.data()), body_.size()});
    writeUniformWords();
    for (uint32_t usage : textures_) out_.u32(korvalith::binary::shaderTextureWord(usage));
    // The constants this function added are already spelled out in its text, so the shared list
    // returns to its length at the start of the compile.
    state_.constants().resize(firstConstant_);
    if (state_.constantInstructions.size() > firstConstant_) state_.constantInstructions.resize(firstConstant_);
    declared_.clear();
}

// In uniform-index order. Inputs and variables name their slot through the
// layout's 16-bit fix-ups on the word's low half; parameters their value
// block word.
void GlslEmitter::writeUniformWords() {
    // The kinds are filled in separately, each by uniform index, and the words are written
    // afterwards in one ascending pass. Since numbering left no gaps, every initial value is
    // replaced.
    std::vector<uint32_t> words(uniformCount_, 0xBADF00D7);
    std::vector<std::pair<uint32_t, uint64_t>> fixups(uniformCount_, {0, 0}); // kind, target
    auto fill = [&](uint32_t kind, uint32_t fixupKind) {
        const std::vector<Uniform>& uniforms = uniforms_[kind];
        for (uint32_t e = 0; e < uniforms.size(); ++e) {
            const Uniform& uniform = uniforms[e];
            if (uniform.index == kNoValue) continue;
            // A parameter's entry number goes straight into the word. For local and node variables
            // the word holds 0 there, and the entry number becomes the target of the fix-up. Kind
            // 0 marks a word without a fix-up.
            words[uniform.index] = ShaderUniformWord::make(fixupKind == 0 ? e : 0, uniform.lanes, uniform.glslClass);
            fixups[uniform.index] = {fixupKind, e};
        }
    };
    fill(SlotKind_Parameter, 0);
    fill(SlotKind_Local, FixupKind_Class1Slot);
    fill(SlotKind_Node, FixupKind_Class2Slot);
    for (uint32_t i = 0; i < resources_.inputs.size(); ++i) {
        const InputUse& input = resources_.inputs[i];
        words[inputBase_ + i] = ShaderUniformWord::make(0, std::clamp<uint32_t>(input.components, 1, 4),
                                                        glslClassOfCode(input.valueClass));
        fixups[inputBase_ + i] = {FixupKind_InputSlot, input.input};
    }
    for (uint32_t u = 0; u < uniformCount_; ++u) {
        // The fix-up is recorded before its word is written, while the output position is still
        // that of the word.
        if (fixups[u].first != 0) out_.block().addFixup(out_.position(), fixups[u].first, fixups[u].second);
        out_.u32(words[u]);
    }
}

} // namespace korvalith::linker::dyncl
