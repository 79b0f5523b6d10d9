// The cache mapping of a link: which node results and input values of the
// previous link's render handle an engine may move to the new one, and
// which results it must drop.
//
// Every link condenses its numbering into a link summary (little-endian u32
// words): U, then per identified unit in ascending identity its 24-byte
// UnitRecord, N node words (final node index or 0xFFFFFFFF), I input words
// (live: the value slot; constant: value word count << 16 | min(users,
// 4095) << 20; 0: not in the link), W and W payload words (per constant
// input its value words, then its users when there are 1 to 4094). The
// mapping is computed from the summary of this link against the summary
// carried by the previous mapping, and carries this link's summary for the
// next one.
#pragma once

#include "korvalith/byte_reader.h"
#include "korvalith/engine_api.h"
#include "linker/link_state.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvalith::linker {

struct SummaryUnit {
    UnitRecord record;
    std::vector<uint32_t> nodeWords;
    std::vector<uint32_t> inputWords;
    std::vector<uint32_t> payload;
};

// The units of a summary; nullopt when its counts reach past its bytes or
// leave bytes over.
std::optional<std::vector<SummaryUnit>> parseLinkSummary(korvalith::ByteReader summary);

class CacheMappingWriter {
public:
    // summary: the link summary of the handle's last link.
    explicit CacheMappingWriter(std::span<const uint8_t> summary) : summary_(summary) {}

    // Takes the link summary of a previous KorvalithCacheMapping_ when its
    // magic is "PAMC", its version 1 and its summary not empty, and that
    // summary holds together within the length its head gives; false
    // otherwise (the caller reports KorvalithLinkerErrorCode_BadPreviousMapping).
    // knownSize: the mapping's length when the caller knows it (the handle's
    // own last mapping); the head's lengths must then add up to it exactly.
    bool usePrevious(const KorvalithCacheMapping_* previous, std::optional<uint64_t> knownSize = std::nullopt);
    // The whole mapping: head, the mapping section (none when no previous
    // summary was taken) and the current summary.
    std::vector<uint8_t> write() const;

private:
    std::vector<uint32_t> section() const;

    std::span<const uint8_t> summary_;
    std::optional<std::vector<SummaryUnit>> previous_;
};

} // namespace korvalith::linker
