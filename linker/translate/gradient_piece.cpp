/*
 * Rewrites old gradient keys one by one straight from the assembly bytes, stepping by the old key
 * size while writing the new one.
 */
#include "linker/translate/gradient_piece.h"

#include "linker/layout/binary_writer.h"

namespace korvalith::linker {

DecodePreV8GradientData::DecodePreV8GradientData(const uint8_t* keys, bool colour, uint32_t variant,
                                                 uint32_t keyCount)
    : keys_(keys), layout_{colour, variant & 3}, keyCount_(keyCount) {}

uint64_t DecodePreV8GradientData::hash() const {
    return combineHash(combineHash(0, reinterpret_cast<uint64_t>(keys_)), uint64_t(int64_t(int32_t(layout_.variant))));
}

void DecodePreV8GradientData::write(BinaryWriter& writer) const {
    writer.reserve(size());
    const uint8_t* key = keys_;
    // Colour keys of variant 0 step 6 bytes and write 8; those of variant 1 step 8 and write 6.
    for (uint32_t i = 0; i < keyCount_; ++i, key += layout_.oldKeyBytes()) {
        writer.bytes({key, layout_.fieldBytes()});
        if (!layout_.dropsTrailingField()) writer.zeros(layout_.trailingBytes());
    }
}

} // namespace korvalith::linker
