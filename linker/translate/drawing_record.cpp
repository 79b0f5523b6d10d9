/*
 * Translates one drawing from the assembly's command words into the record written to the binary.
 * The loop reads a command word, then checks and converts the payload its operand announces,
 * moving offset past both, until the End command. The result is the number of strip and line-strip
 * points, or nothing when a word or payload reaches outside the data. What was written before such
 * a failure is not taken back here.
 */
#include "linker/translate/drawing_record.h"

#include "korvalith/engine_binary.h"
#include "linker/assembly/assembly_format.h"

#include <cstring>

namespace korvalith::linker {

using namespace korvalith::binary;

namespace {

constexpr float kUnitOver65535 = float(1.0 / 65535.0);

void writeCountedHead(BinaryWriter& writer, uint32_t opcode, uint32_t count) {
    writer.record(DrawingCommandHead{opcode, count});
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
        if (type == DrawingOpcode_End) break;
        switch (type) {
        case DrawingOpcode_Strip:
        case DrawingOpcode_LineStrip: {
            // A point is two u16 in the assembly and two floats in the record: an operand of 3
            // reads 12 bytes and writes 24 after the head. The 64-bit product cannot wrap.
            const auto payload = data.bytes(offset, 4 * uint64_t(operand));
            if (!payload) return std::nullopt;
            writer.reserve(sizeof(DrawingCommandHead) + 8 * uint64_t(operand));
            writeCountedHead(writer, type, operand);
            for (size_t i = 0; i < payload->size(); i += 2) {
                uint16_t coordinate = 0;
                std::memcpy(&coordinate, payload->data() + i, sizeof(coordinate));
                writer.f32(float(coordinate) * kUnitOver65535);
            }
            offset += payload->size();
            points += operand;
            break;
        }
        case DrawingOpcode_Color: {
            DrawingColorCommand colour{uint8_t(type), {}};
            std::memcpy(colour.rgb, &operand, sizeof(colour.rgb)); // its low three bytes, little-endian
            writer.record(colour);
            break;
        }
        case DrawingOpcode_Gradient: {
            const auto payload = data.bytes(offset, kAssemblyGradientKeyBytes * uint64_t(operand));
            if (!payload) return std::nullopt;
            writer.reserve(sizeof(DrawingCommandHead) + kDrawingGradientKeyBytes * uint64_t(operand) + 2);
            writeCountedHead(writer, type, operand);
            // Steps by the assembly's key size but copies only the leading
            // kDrawingGradientKeyBytes of each key.
            for (size_t i = 0; i < payload->size(); i += kAssemblyGradientKeyBytes)
                writer.bytes(payload->subspan(i, kDrawingGradientKeyBytes));
            // An odd key count gets two bytes of padding, which the reservation above allows for
            // in either case.
            if (operand & 1) writer.zeros(2);
            offset += payload->size();
            break;
        }
        case DrawingOpcode_GradientFill: {
            DrawingGradientFillCommand words{uint8_t(type), uint8_t(DrawingCommandWord::shape.get(*command)),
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
    // End writes no head of its own; two zero words close the record, so an empty drawing takes 8
    // bytes and returns 0.
    writer.zeros(2 * sizeof(uint32_t));
    return points;
}

} // namespace korvalith::linker
