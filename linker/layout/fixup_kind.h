// The kinds of fix-up a record of the engine binary can carry: a 32-bit (or
// narrower) word written as a placeholder while the record is translated
// and patched once the layout knows where everything went. Kinds 1 and 2
// are resolved while blocks are placed, 3 to 16 by the layout writer; the
// layout leaves the bytes of every other kind as they were written.
#pragma once

#include <cstdint>

namespace korvalith::linker {

enum FixupKind : uint32_t {
    FixupKind_BlockOffset = 1, // u32: final offset of the target block
    FixupKind_NodeIndex = 2, // u32: final index of the target node entry
    FixupKind_InputSlot = 3, // u16: value already there + slot of the input whose UID is the target
    FixupKind_Class1Slot = 4, // u16: target + base of slot class 1
    FixupKind_Class2Slot = 5,
    FixupKind_Class3Slot = 6,
    FixupKind_InputSlotBytes = 7, // u32: ((u16 there & 3) + slot of the input UID) x 4
    FixupKind_Class1Bytes = 8, // u32: (target + base of class 1) x 4
    FixupKind_Class2Bytes = 9,
    FixupKind_Class3Bytes = 10,
    FixupKind_ConstantBytes = 11, // u32: byte offset of constant entry `target` in the constant pool
    FixupKind_InputSlotScaled = 12, // bits 10-21 of a u32 operand: scaled slot field
    FixupKind_Class1Scaled = 13,
    FixupKind_Class2Scaled = 14,
    FixupKind_Class3Scaled = 15,
    FixupKind_ConstantScaled = 16,
    FixupKind_BytecodeJump = 17,
    FixupKind_TableIndex = 19,
};

} // namespace korvalith::linker
