#include "linker/translate/drawing_record.h"

namespace korvalith::linker {

namespace {

constexpr float kUnitOver65535 = float(1.0 / 65535.0);

enum DrawingCommand : uint32_t {
    DrawingCommand_End = 0,
    DrawingCommand_Points1 = 1,
    DrawingCommand_Points2 = 2,
    DrawingCommand_Bytes = 3,
    DrawingCommand_Stops = 4,
    DrawingCommand_Words = 5,
};

void writeCommandHead(BinaryWriter& writer, uint32_t type, uint32_t count) {
    writer.u8(uint8_t(type));
    writer.zeros(3);
    writer.u32(count);
}

} // namespace

std::optional<uint64_t> writeDrawingRecord(BinaryWriter& writer, korvalith::ByteReader data, uint64_t offset) {
    uint64_t points = 0;
    for (;;) {
        const auto command = data.u32(offset);
        if (!command) return std::nullopt;
        offset += 4;
        const uint32_t type = *command & 7;
        const uint32_t operand = *command >> 3;
        if (type == DrawingCommand_End) break;
        switch (type) {
        case DrawingCommand_Points1:
        case DrawingCommand_Points2: {
            const auto payload = data.bytes(offset, 4 * uint64_t(operand));
            if (!payload) return std::nullopt;
            writer.reserve(8 + 8 * uint64_t(operand));
            writeCommandHead(writer, type, operand);
            for (size_t i = 0; i < payload->size(); i += 2)
                writer.f32(float(uint32_t((*payload)[i]) | uint32_t((*payload)[i + 1]) << 8) * kUnitOver65535);
            offset += payload->size();
            points += operand;
            break;
        }
        case DrawingCommand_Bytes:
            writer.u8(uint8_t(type));
            writer.u8(uint8_t(operand));
            writer.u8(uint8_t(operand >> 8));
            writer.u8(uint8_t(operand >> 16));
            break;
        case DrawingCommand_Stops: {
            const auto payload = data.bytes(offset, 8 * uint64_t(operand));
            if (!payload) return std::nullopt;
            writer.reserve(8 + 6 * uint64_t(operand) + 2);
            writeCommandHead(writer, type, operand);
            for (size_t i = 0; i < payload->size(); i += 8) writer.bytes(payload->subspan(i, 6));
            if (operand & 1) writer.zeros(2);
            offset += payload->size();
            break;
        }
        case DrawingCommand_Words: {
            const auto payload = data.bytes(offset, 12);
            if (!payload) return std::nullopt;
            writer.u8(uint8_t(type));
            writer.u8(uint8_t(*command >> 6));
            writer.u8(uint8_t(operand & 7));
            writer.u8(0);
            writer.bytes(*payload);
            offset += 12;
            break;
        }
        default: // 6 and 7 carry nothing
            break;
        }
    }
    writer.zeros(8);
    return points;
}

} // namespace korvalith::linker
