/*
 * Parses a shader record from its head through the container to the row entries, and stops at the
 * first thing that does not fit, returned as a message. readDxbcRecord checks the fixed offsets,
 * signatures, sizes and checksum first, because the later reads depend on them. It then hands the
 * tokens to StreamReader, which fills the view's declarations and instructions. The last checks
 * compare what the stream declared with what the head and the row entries say, so they must follow
 * the walk.
 */
#include "tests/support/dxbc_record_reader.h"

#include "linker/dyncl/shader_digest.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <optional>

namespace korvalith::testing {

namespace {

constexpr uint32_t kHead = 12; // samplingVariants, constantRows, containerSize
// 12 bytes of head, 148 to the shader chunk and 8 for that chunk's tag and size make 168.
constexpr uint32_t kStreamStart = 168; // record offset of the version token

// Operand count of each opcode the compiler writes; dcl_temps takes one
// raw token and dcl_resource one operand and a token of return types.
const std::map<uint32_t, uint32_t>& operandCounts() {
    // An opcode missing here is rejected as unknown, so a new one needs its entry before the
    // stream can be read. Opcode 104 has 0 because its raw token is read apart from the operand
    // loop.
    static const std::map<uint32_t, uint32_t> counts = {
        {0, 3},  {1, 3},  {3, 1},  {14, 3}, {22, 0}, {24, 3}, {25, 2}, {27, 2}, {29, 3}, {30, 3}, {32, 3},
        {41, 3}, {42, 3}, {43, 2}, {47, 2}, {48, 0}, {49, 3}, {51, 3}, {52, 3}, {54, 2}, {55, 4}, {56, 3},
        {57, 3}, {59, 2}, {60, 3}, {62, 0}, {64, 2}, {65, 2}, {66, 2}, {67, 2}, {68, 2}, {69, 4}, {75, 2},
        {77, 3}, {81, 4}, {85, 3}, {87, 3}, {88, 1}, {89, 1}, {90, 1}, {98, 1}, {101, 1}, {104, 0},
    };
    return counts;
}

bool isDeclaration(uint32_t opcode) { return opcode >= 88 && opcode <= 106; }

// Copies the bytes because the address may be unaligned. There is no bounds check: the caller must
// know that at + 4 lies within the span.
uint32_t word(std::span<const uint8_t> bytes, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// The signature chunk both sides expect: one element named `name` with
// component mask `mask`.
std::vector<uint8_t> expectedSignature(uint32_t tag, uint8_t mask, const char* name) {
    // Nine words and the four mask bytes put the name at byte 40, which is 32 past the 8-byte
    // chunk head, as the fifth word says. The name with its zero is padded with 0xAB to 12 bytes:
    // "TEXCOORD" takes 9 and gets 3. The chunk is then 52 bytes, 44 of them after the head, which
    // gives the chunk offsets 44, 96 and 148.
    std::vector<uint8_t> bytes;
    auto put = [&](uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
    };
    for (uint32_t value : {tag, 44u, 1u, 8u, 32u, 0u, 0u, 3u, 0u}) put(value);
    bytes.insert(bytes.end(), {mask, 0, 0, 0});
    const size_t nameStart = bytes.size();
    for (const char* c = name; *c != 0; ++c) bytes.push_back(uint8_t(*c));
    bytes.push_back(0);
    while (bytes.size() < nameStart + 12) bytes.push_back(0xAB);
    return bytes;
}

// Walks the tokens once, front to back, through the shared position at_. Its methods return a
// message on a problem and nullopt when all is well, so a caller must pass a message on at once:
// at_ may then stand inside an instruction.
class StreamReader {
public:
    explicit StreamReader(std::vector<uint32_t> tokens) : tokens_(std::move(tokens)) {}

    std::optional<std::string> read(DxbcRecordView& view) {
        bool declarations = true;
        while (at_ < tokens_.size()) {
            DxbcInstructionView instruction;
            if (auto problem = readInstruction(instruction)) return problem;
            if (isDeclaration(instruction.opcode)) {
                // The first instruction clears the flag for good, so a declaration after it is an
                // error.
                if (!declarations) return "a declaration after an instruction";
                if (auto problem = declare(view, instruction)) return problem;
                view.declarations.push_back(std::move(instruction));
            } else {
                declarations = false;
                view.instructions.push_back(std::move(instruction));
            }
        }
        if (view.instructions.empty() || view.instructions.back().opcode != DxbcTestOpcode_Ret)
            return "the stream does not end with ret";
        for (size_t i = 0; i + 1 < view.instructions.size(); ++i)
            if (view.instructions[i].opcode == DxbcTestOpcode_Ret) return "ret before the end";
        // Registers are checked after the whole walk, when the view holds the complete
        // declarations. The operands of the declarations themselves are not checked here.
        for (const DxbcInstructionView& instruction : view.instructions)
            for (const DxbcOperandView& operand : instruction.operands)
                if (auto problem = checkRegister(view, operand)) return problem;
        return std::nullopt;
    }

private:
    std::optional<std::string> readInstruction(DxbcInstructionView& instruction) {
        const size_t start = at_;
        instruction.token = tokens_[at_++];
        instruction.opcode = instruction.token & 0x7FF;
        instruction.length = (instruction.token >> 24) & 0x7F;
        instruction.testNonZero = (instruction.token >> 18) & 1;
        const auto known = operandCounts().find(instruction.opcode);
        if (known == operandCounts().end()) return "unknown opcode " + std::to_string(instruction.opcode);
        // With the length known to fit the stream, the operand reads need only compare at_ with
        // this instruction's end.
        if (instruction.length == 0 || start + instruction.length > tokens_.size())
            return "instruction length beyond the stream at token " + std::to_string(start);
        const size_t end = start + instruction.length;
        if (instruction.opcode == 104) { // dcl_temps
            if (instruction.length != 2) return "dcl_temps of length " + std::to_string(instruction.length);
            // A plain count, not an operand token; the length of 2 just checked guarantees that it
            // is there.
            instruction.extra.push_back(tokens_[at_++]);
            return std::nullopt;
        }
        for (uint32_t i = 0; i < known->second; ++i) {
            DxbcOperandView operand;
            if (auto problem = readOperand(operand, end)) return problem;
            instruction.operands.push_back(std::move(operand));
        }
        if (instruction.opcode == 88) instruction.extra.push_back(at_ < end ? tokens_[at_++] : 0); // return types
        // The operands must use up the length exactly. A mov from one temporary to another has two
        // operands of a token and an index each, so 1 + 2 + 2 = 5 tokens.
        if (at_ != end)
            return "opcode " + std::to_string(instruction.opcode) + " length " + std::to_string(instruction.length) +
                   " does not match its operands";
        return std::nullopt;
    }

    // Splits the token into its fields, then reads the modifier, indices and immediate values in
    // that order, as they follow it in the stream. For example 0x001020F2 gives components 2,
    // selection 0, mask 0xF, type 2 and one index.
    std::optional<std::string> readOperand(DxbcOperandView& operand, size_t end) {
        if (at_ >= end) return "an operand beyond its instruction";
        operand.token = tokens_[at_++];
        operand.components = operand.token & 3;
        operand.selection = (operand.token >> 2) & 3;
        operand.maskOrSwizzle = (operand.token >> 4) & 0xFF;
        operand.type = (operand.token >> 12) & 0xFF;
        const uint32_t dimension = (operand.token >> 20) & 3;
        // Bits 22 to 30 hold how the indices are represented; zero means plain 32-bit values, the
        // one form read below.
        if ((operand.token >> 22) & 0x1FF) return "an index that is not an immediate 32-bit index";
        if (operand.token >> 31) {
            if (at_ >= end) return "an extended token beyond its instruction";
            const uint32_t extended = tokens_[at_++];
            // Bit 31 of the extended token would announce yet another one, so it must be clear.
            if ((extended & 0x3F) != 1 || (extended >> 31)) return "an extended token other than a modifier";
            operand.modifier = (extended >> 6) & 0xFF;
            if (operand.modifier == 0 || operand.modifier > 3) return "an unknown operand modifier";
        }
        // A constant buffer operand has two indices, buffer and row; immediates and null have
        // none, and the other types have one.
        const uint32_t expectedDimension = operand.type == 8 ? 2 : (operand.type == 4 || operand.type == 13) ? 0 : 1;
        if (dimension != expectedDimension) return "operand type " + std::to_string(operand.type) + " with index dimension " + std::to_string(dimension);
        for (uint32_t i = 0; i < dimension; ++i) {
            if (at_ >= end) return "an index beyond its instruction";
            operand.indices.push_back(tokens_[at_++]);
        }
        if (operand.type == 4) {
            // Components is a code, not a count: 1 stands for one value and 2 for four.
            const uint32_t count = operand.components == 1 ? 1 : operand.components == 2 ? 4 : 0;
            if (count == 0) return "an immediate without components";
            for (uint32_t i = 0; i < count; ++i) {
                if (at_ >= end) return "an immediate beyond its instruction";
                operand.values.push_back(tokens_[at_++]);
            }
        }
        return std::nullopt;
    }

    static std::optional<std::string> declare(DxbcRecordView& view, const DxbcInstructionView& dcl) {
        switch (dcl.opcode) {
        case 89:
            view.constantBufferDeclared = true;
            // The second index of the declaration is the number of rows, not a row.
            view.declaredRows = dcl.operands[0].indices.at(1);
            if (dcl.operands[0].indices[0] != 0) return "a constant buffer other than cb0";
            break;
        case 104:
            view.temporaries = dcl.extra.at(0);
            break;
        case 88:
            view.resources.push_back(dcl.operands[0].indices.at(0));
            break;
        case 90:
            view.samplers.push_back(dcl.operands[0].indices.at(0));
            break;
        default:
            break;
        }
        return std::nullopt;
    }

    // Temporaries and constant rows are counts, so with 3 declared the valid indices are 0 to 2.
    // Without a declaration the count stays 0 and any use is reported. Resources and samplers must
    // be in the declared lists instead.
    static std::optional<std::string> checkRegister(const DxbcRecordView& view, const DxbcOperandView& operand) {
        auto declared = [](const std::vector<uint32_t>& list, uint32_t r) {
            return std::find(list.begin(), list.end(), r) != list.end();
        };
        switch (operand.type) {
        case 0:
            if (operand.indices.at(0) >= view.temporaries) return "r" + std::to_string(operand.indices[0]) + " is not declared";
            break;
        case 1:
        case 2:
            if (operand.indices.at(0) != 0) return "an input or output register other than 0";
            break;
        case 8:
            if (operand.indices.at(1) >= view.declaredRows) return "cb0[" + std::to_string(operand.indices[1]) + "] is not declared";
            break;
        case 7:
            if (!declared(view.resources, operand.indices.at(0))) return "t" + std::to_string(operand.indices[0]) + " is not declared";
            break;
        case 6:
            if (!declared(view.samplers, operand.indices.at(0))) return "s" + std::to_string(operand.indices[0]) + " is not declared";
            break;
        default:
            break;
        }
        return std::nullopt;
    }

    std::vector<uint32_t> tokens_;
    size_t at_ = 0;
};

} // namespace

std::variant<DxbcRecordView, std::string> readDxbcRecord(std::span<const uint8_t> record) {
    // The 8 bytes are the version and length tokens, so the shortest record let through has 176
    // bytes.
    if (record.size() < kStreamStart + 8 || record.size() % 4 != 0) return std::string("a record too short for its fixed part");
    DxbcRecordView view;
    view.samplingVariants = word(record, 0);
    view.constantRows = word(record, 4);
    view.containerSize = word(record, 8);
    if (view.samplingVariants > 0x1F) return std::string("unknown sampling variant bits");
    // The sum is made in 64 bits so that a huge size cannot wrap round. The lower bound is 168 -
    // 12 + 8 = 164 bytes, which covers the fixed reads below, the last of them at 160.
    if (uint64_t(view.containerSize) + kHead > record.size() || view.containerSize < kStreamStart - kHead + 8)
        return std::string("the container size leaves the record");
    const std::span<const uint8_t> container = record.subspan(kHead, view.containerSize);
    if (word(container, 0) != 0x43425844) return std::string("no DXBC magic");
    if (word(container, 20) != 1) return std::string("container word 20 is not 1");
    if (word(container, 24) != view.containerSize) return std::string("the container's total size differs from the head's");
    if (word(container, 28) != 3) return std::string("the chunk count is not 3");
    if (word(container, 32) != 44 || word(container, 36) != 96 || word(container, 40) != 148)
        return std::string("chunk offsets are not 44, 96, 148");
    const auto isgn = expectedSignature(0x4E475349, 0x3, "TEXCOORD");
    const auto osgn = expectedSignature(0x4E47534F, 0xF, "SV_Target");
    if (!std::equal(isgn.begin(), isgn.end(), container.begin() + 44)) return std::string("the input signature differs");
    if (!std::equal(osgn.begin(), osgn.end(), container.begin() + 96)) return std::string("the output signature differs");
    if (word(container, 148) != 0x52444853) return std::string("no SHDR chunk at 148");
    const uint32_t chunkSize = word(container, 152);
    // The chunk's data starts at 156, after its tag and size at 148 and 152.
    if (chunkSize != view.containerSize - 156) return std::string("the shader chunk size does not reach the container's end");
    if (word(container, 156) != 0x40) return std::string("the version token is not pixel shader 4.0");
    if (word(container, 160) != chunkSize / 4) return std::string("the stream length differs from the chunk size");
    // Record byte 32 is container byte 20, just past the magic and the 16 digest bytes, so the
    // digest does not cover itself.
    const auto digest = linker::dyncl::shaderDigest(record.subspan(32, view.containerSize + kHead - 32));
    if (!std::equal(digest.begin(), digest.end(), container.begin() + 4)) return std::string("the checksum is not the digest of bytes 32 on");

    // The stream length counts the version and length tokens too; the reader gets only what
    // follows them, from container byte 164. A stream with nothing after them gives no tokens and
    // fails for want of a ret.
    std::vector<uint32_t> tokens(chunkSize / 4 - 2);
    std::memcpy(tokens.data(), container.data() + 164, tokens.size() * 4);
    StreamReader stream(std::move(tokens));
    if (auto problem = stream.read(view)) return *problem;

    const size_t tableStart = kHead + size_t(view.containerSize);
    for (size_t at = tableStart; at + 4 <= record.size(); at += 4) view.rowEntries.push_back(word(record, at));
    if (view.rowEntries.size() != view.constantRows)
        return "row entries " + std::to_string(view.rowEntries.size()) + " for " + std::to_string(view.constantRows) + " rows";
    // With no constant rows the buffer must not be declared at all, not even with a size of 0.
    if (view.constantBufferDeclared != (view.constantRows != 0) || view.declaredRows != view.constantRows)
        return std::string("dcl_constantbuffer does not match constantRows");
    if ((view.samplingVariants & 0x10) && (view.rowEntries.empty() || view.rowEntries[0] != 0x0001FFFF))
        return std::string("the seed is read but row 0 is not the seed entry");
    // Only the low four bits ask for a sampler: variants 0x13 need two, as the seed bit 0x10 is
    // masked out.
    if (uint32_t(std::popcount(view.samplingVariants & 0xF)) != view.samplers.size())
        return std::string("one sampler per sampling variant is not declared");
    // Each declaration's own token is compared before its operand is touched: a match fixes an
    // opcode that has one operand, while dcl_temps has none to index.
    if (view.declarations.size() < 2 || view.declarations[0].token != 0x03001062 ||
        view.declarations[0].operands[0].token != 0x00101032 || view.declarations[1].token != 0x03000065 ||
        view.declarations[1].operands[0].token != 0x001020F2)
        return std::string("the declarations do not start with dcl_input_ps v0.xy and dcl_output o0.xyzw");
    view.container.assign(container.begin(), container.end());
    return view;
}

} // namespace korvalith::testing
