#include "linker/translate/drawing_record.h"

#include "korvalith/engine_binary.h"
#include "linker/assembly/assembly_format.h"

#include <cstring>

namespace korvalith::linker {

using namespace korvalith::binary;

namespace {

constexpr float kUnitOver65535 = float(1.0 / 65535.0);

void writeListHead(BinaryWriter& writer, uint32_t type, uint32_t count) {
    writer.record(DrawingListHead{uint8_t(type), {}, count});
}

} // namespace

std::optional<uint64_t> writeDrawingRecord(BinaryWriter& writer, korvalith::ByteReader data, uint64_t offset) {
    uint64_t points = 0;
    for (;;) {
        const auto command = data.u32(offset);
        if (!command) return std::nullopt;
        offset += 4;
        const uint32_t type = DrawingCommandWord::type.get(*command);
        const uint32_t operand = DrawingCommandWord::operand.get(*command);
        if (type == DrawingCommand_End) break;
        switch (type) {
        case DrawingCommand_Points1:
        case DrawingCommand_Points2: {
            const auto payload = data.bytes(offset, 4 * uint64_t(operand));
            if (!payload) return std::nullopt;
            writer.reserve(sizeof(DrawingListHead) + 8 * uint64_t(operand));
            writeListHead(writer, type, operand);
            for (size_t i = 0; i < payload->size(); i += 2) {
                uint16_t coordinate = 0;
                std::memcpy(&coordinate, payload->data() + i, sizeof(coordinate));
                writer.f32(float(coordinate) * kUnitOver65535);
            }
            offset += payload->size();
            points += operand;
            break;
        }
        case DrawingCommand_Bytes: {
            DrawingBytesCommand bytes{uint8_t(type), {}};
            std::memcpy(bytes.bytes, &operand, sizeof(bytes.bytes)); // its low three bytes, little-endian
            writer.record(bytes);
            break;
        }
        case DrawingCommand_Stops: {
            const auto payload = data.bytes(offset, kAssemblyStopBytes * uint64_t(operand));
            if (!payload) return std::nullopt;
            writer.reserve(sizeof(DrawingListHead) + kDrawingStopBytes * uint64_t(operand) + 2);
            writeListHead(writer, type, operand);
            for (size_t i = 0; i < payload->size(); i += kAssemblyStopBytes)
                writer.bytes(payload->subspan(i, kDrawingStopBytes));
            if (operand & 1) writer.zeros(2);
            offset += payload->size();
            break;
        }
        case DrawingCommand_Words: {
            DrawingWordsCommand words{uint8_t(type), uint8_t(DrawingCommandWord::shape.get(*command)),
                                      uint8_t(DrawingCommandWord::variant.get(*command)), 0, {}};
            const auto payload = data.bytes(offset, sizeof(words.words));
            if (!payload) return std::nullopt;
            std::memcpy(words.words, payload->data(), sizeof(words.words));
            writer.record(words);
            offset += sizeof(words.words);
            break;
        }
        default: // 6 and 7 carry nothing
            break;
        }
    }
    writer.zeros(2 * sizeof(uint32_t));
    return points;
}

} // namespace korvalith::linker
