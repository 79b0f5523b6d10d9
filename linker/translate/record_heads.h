// Header bits that several kinds' records take from the node word in the
// same way, each set through the record type's own fields.
#pragma once

#include "linker/assembly/assembly_format.h"

#include <cstdint>

namespace korvalith::linker {

// Byte 2 of gradient maps, HSL, axis lookups and curves: the kind bits, the
// bit depth and sizeComputed.
template <typename Record>
void setKindDepthAndSize(Record& record, uint32_t nodeWord) {
    Record::kindBits.set(record, NodeWord::kindBits.get(nodeWord));
    Record::bitDepth.set(record, NodeWord::bitDepth.get(nodeWord));
    Record::sizeComputed.set(record, NodeWord::sizeComputed.get(nodeWord));
}

// Of warps, emboss, directional warps, sharpen, normal maps and distances:
// the axis-scale mode, and in byte 2 the tiling, the bit depth and
// sizeComputed.
template <typename Record>
void setScaleTilingDepthAndSize(Record& record, uint32_t nodeWord) {
    Record::axisScaleMode.set(record, ScaledNodeWord::axisScaleMode.get(nodeWord));
    Record::tiling.set(record, ScaledNodeWord::tiling.get(nodeWord));
    Record::bitDepth.set(record, NodeWord::bitDepth.get(nodeWord));
    Record::sizeComputed.set(record, NodeWord::sizeComputed.get(nodeWord));
}

// Byte 2 of the blurs: the axis-scale mode, withRegion and the tiling.
template <typename Record>
void setBlurScaleRegionAndTiling(Record& record, uint32_t nodeWord) {
    Record::axisScaleMode.set(record, ScaledNodeWord::axisScaleMode.get(nodeWord));
    Record::withRegion.set(record, NodeWord::withRegion.get(nodeWord));
    Record::tiling.set(record, ScaledNodeWord::tiling.get(nodeWord));
}

// withRegion, the bit depth and sizeComputed, where a kind has them by
// these names (blends, grayscale, channel shuffles, levels).
template <typename Record>
void setRegionDepthAndSize(Record& record, uint32_t nodeWord) {
    Record::withRegion.set(record, NodeWord::withRegion.get(nodeWord));
    Record::bitDepth.set(record, NodeWord::bitDepth.get(nodeWord));
    Record::sizeComputed.set(record, NodeWord::sizeComputed.get(nodeWord));
}

} // namespace korvalith::linker
