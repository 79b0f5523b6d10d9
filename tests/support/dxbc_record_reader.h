// A reader of Direct3D shader records for tests, written from the record's
// format alone: it checks the record head, the container header, the two
// signatures byte by byte, the shader chunk's sizes and checksum, walks the
// token stream (every instruction's length against its operands, the
// declarations before the instructions, registers within what is declared,
// ret last) and reads the row entries after the container. Never linked
// into a deliverable.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace korvalith::testing {

struct DxbcOperandView {
    uint32_t token = 0;
    uint32_t type = 0; // 0 temp, 1 input, 2 output, 4 immediate, 6 sampler, 7 resource, 8 cb, 13 null
    uint32_t components = 0; // 0 none, 1 one, 2 four
    uint32_t selection = 0; // 0 mask, 1 swizzle
    uint32_t maskOrSwizzle = 0;
    uint32_t modifier = 0; // 1 negate, 2 absolute, 3 both
    std::vector<uint32_t> indices;
    std::vector<uint32_t> values; // immediates
};

struct DxbcInstructionView {
    uint32_t token = 0;
    uint32_t opcode = 0;
    uint32_t length = 0; // in tokens
    bool testNonZero = false;
    std::vector<DxbcOperandView> operands;
    std::vector<uint32_t> extra; // dcl_temps' count, dcl_resource's return types
};

struct DxbcRecordView {
    uint32_t samplingVariants = 0;
    uint32_t constantRows = 0;
    uint32_t containerSize = 0;
    uint32_t declaredRows = 0; // dcl_constantbuffer, 0 when absent
    bool constantBufferDeclared = false;
    uint32_t temporaries = 0; // dcl_temps, 0 when absent
    std::vector<uint32_t> resources; // dcl_resource registers
    std::vector<uint32_t> samplers; // dcl_sampler registers
    std::vector<DxbcInstructionView> declarations;
    std::vector<DxbcInstructionView> instructions; // ret last
    std::vector<uint32_t> rowEntries;
    std::vector<uint8_t> container; // record bytes 12 to the end of the shader chunk
};

// The record's view, or what is wrong with it.
std::variant<DxbcRecordView, std::string> readDxbcRecord(std::span<const uint8_t> record);

// Opcode numbers the reader and the tests name.
enum DxbcTestOpcode : uint32_t {
    DxbcTestOpcode_Add = 0,
    DxbcTestOpcode_BreakC = 3,
    DxbcTestOpcode_Mov = 54,
    DxbcTestOpcode_Movc = 55,
    DxbcTestOpcode_Ret = 62,
    DxbcTestOpcode_Sample = 69,
    DxbcTestOpcode_DclConstantBuffer = 89,
    DxbcTestOpcode_DclSampler = 90,
};

} // namespace korvalith::testing
