// A DrawingRecord: the drawing data that vector-drawing nodes and blend crops
// reference, converted from the assembly's command list. The assembly holds
// commands, each a u32 command word (bits 0-2 type, bits 3-31 operand)
// followed by its payload, up to a command of type 0. The record holds per
// command:
//   1, 2 (point lists): u8 type, 3 zero bytes, u32 n = operand, then 2n f32,
//        each an assembly u16 (x, y per point) times the float nearest 1/65535;
//   3:   u8 3, then operand bits 0-7, 8-15 and 16-23 (no payload);
//   4 (stops): u8 4, 3 zero bytes, u32 n, per stop the first 6 of its 8
//        assembly bytes, then 2 zero bytes when n is odd;
//   5:   u8 5, u8 (command word >> 6), u8 (operand bits 0-2), a zero byte,
//        then the 3 payload words;
//   6, 7: nothing written, no payload;
// and ends with two zero u32.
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
