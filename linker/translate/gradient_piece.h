// The gradient keys of an assembly older than format version 8, rewritten
// at placement in the key layout the engines read: the key fields are
// copied bit for bit, only the trailing field is dropped or appended as 0.
#pragma once

#include "linker/layout/piece_fill.h"

#include <cstdint>

namespace korvalith::linker {

// variant: bits 24-25 of the gradient node's word. Bit 0: every old key
// ends with a field that is dropped (otherwise a zero field is appended);
// bit 1: the keys hold 32-bit floats instead of 16-bit values.
struct PreV8GradientLayout {
    bool colour;
    uint32_t variant;

    bool floatKeys() const { return (variant & 2) != 0; }
    bool dropsTrailingField() const { return (variant & 1) != 0; }
    // Position and value fields: u16 + u16 grey or four u8; f32 + one or four f32.
    uint32_t fieldBytes() const { return floatKeys() ? (colour ? 20 : 8) : (colour ? 6 : 4); }
    uint32_t trailingBytes() const { return floatKeys() ? 4 : 2; }
    uint32_t oldKeyBytes() const { return fieldBytes() + (dropsTrailingField() ? trailingBytes() : 0); }
    uint32_t newKeyBytes() const { return fieldBytes() + (dropsTrailingField() ? 0 : trailingBytes()); }
};

class DecodePreV8GradientData final : public PieceFillBase {
public:
    // keys: the first old key in the assembly data, keyCount x oldKeyBytes()
    // of them, valid until the layout.
    DecodePreV8GradientData(const uint8_t* keys, bool colour, uint32_t variant, uint32_t keyCount);

    uint64_t size() const override { return uint64_t(keyCount_) * layout_.newKeyBytes(); }
    uint32_t kind() const override { return PieceKind_PreV8Gradient; }
    // Old gradients are never shared.
    bool equals(const PieceFillBase&) const override { return false; }
    uint64_t hash() const override;
    void write(BinaryWriter& writer) const override;

private:
    const uint8_t* keys_;
    PreV8GradientLayout layout_;
    uint32_t keyCount_;
};

} // namespace korvalith::linker
