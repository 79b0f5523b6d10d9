// A DrawingRecord: the command list that vector-drawing nodes and blend
// crops reference (engine_binary.h), converted from the assembly's command
// list (assembly_format.h: a DrawingCommandWord followed by its payload, up
// to a command of type 0). Per command:
//   strips and line strips: a DrawingCommandHead with the point count, then
//        2 n f32, each an assembly u16 (x, y per point) times the float
//        nearest 1/65535;
//   colours: a DrawingColorCommand of the operand's low three bytes;
//   gradients: a DrawingCommandHead with the key count, per key the first
//        6 of its 8 assembly bytes, then 2 zero bytes when the count is odd;
//   gradient fills: a DrawingGradientFillCommand with its 3 payload words;
//   types 6 and 7: nothing written, no payload;
// and two zero u32 end it.
#pragma once

#include "korvalith/byte_reader.h"
#include "linker/layout/binary_writer.h"

#include <cstdint>
#include <optional>

namespace korvalith::linker {

// Converts the command list at `offset` of the assembly data into the
// writer's block. Returns the number of points of its point lists, or
// nullopt when the list or a payload reaches outside the data.
std::optional<uint64_t> writeDrawingRecord(BinaryWriter& writer, korvalith::ByteReader data, uint64_t offset);

} // namespace korvalith::linker
