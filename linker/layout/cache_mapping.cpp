/*
 * Records where each unit's nodes and inputs ended up in a link, and compares that with the record
 * of an earlier link to pair new indices with old ones. writeSummary() serialises the link state
 * into summary bytes, and parseLinkSummary() reads the same layout back. usePrevious() takes the
 * old summary out of an earlier mapping and has to succeed before write() if the result is to hold
 * pairs. section() then walks both summaries in step, which relies on the units being sorted by
 * identity. write() appends the new summary to its output, so that output can be the next link's
 * previous mapping.
 */
#include "linker/layout/cache_mapping.h"

#include "korvalith/engine_binary.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace korvalith::linker {

using namespace korvalith::binary;

namespace {

constexpr uint32_t kNotInBinary = 0xFFFFFFFF;
// The highest user count that still comes with a list; kCacheRecordEveryUser itself stands for
// that many users or more and has none.
constexpr uint32_t kMaxListedUsers = kCacheRecordEveryUser - 1;

// A summary's input word of a constant is a cache record head without its
// slot; a live input's word is its slot.
uint32_t valueWordsOf(uint32_t inputWord) { return cacheRecordValueWords(inputWord); }
uint32_t usersOf(uint32_t inputWord) { return cacheRecordUsers(inputWord); }
// The number of user words in the payload, which differs from the user field at the top value: a
// field of 3 is followed by 3 words, a field of kCacheRecordEveryUser by none.
uint32_t listedUsersOf(uint32_t inputWord) {
    const uint32_t users = usersOf(inputWord);
    return users <= kMaxListedUsers ? users : 0;
}
// A live word is a bare slot and so stays within the slot mask; a constant's width and user bits
// lift it above. Word 0, an input never filled in, counts as live.
bool isConstant(uint32_t inputWord) { return inputWord > kCacheRecordSlotMask; }

// Leaves out the node and input counts, so two units can share an identity and still differ in
// shape; section() compares whole records for that reason.
std::array<uint32_t, 4> identityOf(const UnitRecord& record) {
    return {record.assemblyWord, record.definitionIndex, record.stateIndex, record.userValue};
}

// One input of a summary unit: its word and, for a constant, its value words
// and listed users in the unit's payload. Inputs are visited in order.
struct SummaryInput {
    uint32_t word;
    // Both spans point into the unit's payload and are empty for a live input.
    std::span<const uint32_t> value;
    std::span<const uint32_t> users;
};

class InputWalk {
public:
    explicit InputWalk(const SummaryUnit& unit) : unit_(unit) {}

    // Call with i rising from 0 and without gaps: the payload carries no offsets, so a skipped
    // constant would shift every later one. A constant of 2 value words and 3 listed users at
    // offset 0 yields words 0-1 and 2-4, and the next constant starts at 5.
    SummaryInput next(size_t i) {
        const uint32_t word = unit_.inputWords[i];
        if (!isConstant(word)) return {word, {}, {}};
        const std::span<const uint32_t> payload(unit_.payload);
        const SummaryInput input{word, payload.subspan(at_, valueWordsOf(word)),
                                 payload.subspan(at_ + valueWordsOf(word), listedUsersOf(word))};
        at_ += valueWordsOf(word) + listedUsersOf(word);
        return input;
    }

private:
    // Held by reference, so the unit must outlive the walk and the spans it returns.
    const SummaryUnit& unit_;
    size_t at_ = 0;
};

void appendWords(std::vector<uint8_t>& out, std::span<const uint32_t> words) {
    const size_t at = out.size();
    out.resize(at + 4 * words.size());
    if (!words.empty()) std::memcpy(out.data() + at, words.data(), 4 * words.size());
}

} // namespace

// Returns false and leaves `out` untouched when the link has no unit records.
bool LinkState::writeSummary(std::string& out) {
    if (unitRecords.empty()) return false;
    std::vector<SummaryUnit> units(unitRecords.size());
    for (size_t u = 0; u < units.size(); ++u) {
        units[u].record = unitRecords[u];
        // Both defaults are meaningful: a node that is dropped or never visited keeps
        // kNotInBinary, and an input the link does not hold keeps word 0, which section() skips.
        units[u].nodeWords.assign(unitRecords[u].nodeCount, kNotInBinary);
        units[u].inputWords.assign(unitRecords[u].inputCount, 0);
    }
    // Constants keep their values and users until every input word is known:
    // the payload follows the input order.
    std::vector<std::vector<std::vector<uint32_t>>> constants(units.size());
    for (size_t u = 0; u < units.size(); ++u) constants[u].resize(unitRecords[u].inputCount);
    for (auto& [uid, input] : inputs) {
        if (input.unitRecord < 0) continue;
        SummaryUnit& unit = units[size_t(input.unitRecord)];
        if (input.inputIndex >= unit.inputWords.size()) continue;
        // An input that was removed but not fused is stored as a constant with its value; any
        // other keeps its slot.
        if ((input.flags & InputFlag_Removed) && !(input.flags & InputFlag_Fused)) {
            std::vector<uint32_t> users = input.users;
            // Sorted and made unique before counting, since a repeated user would inflate the user
            // field and could push it past the listing limit.
            std::sort(users.begin(), users.end());
            users.erase(std::unique(users.begin(), users.end()), users.end());
            const uint32_t words = valueWordsOfType(input.valueType);
            const uint32_t userField = uint32_t(std::min<size_t>(users.size(), kCacheRecordEveryUser));
            unit.inputWords[input.inputIndex] = makeCacheRecordHead(0, words, userField);
            std::vector<uint32_t>& payload = constants[size_t(input.unitRecord)][input.inputIndex];
            payload.assign(input.defaults.begin(), input.defaults.begin() + words);
            if (userField >= 1 && userField <= kMaxListedUsers) payload.insert(payload.end(), users.begin(), users.end());
        } else {
            unit.inputWords[input.inputIndex] = cacheRecordSlot(input.slot);
        }
    }
    const bool renumbered = !finalNumbers.empty();
    for (size_t i = 0; i < nodes.size(); ++i) {
        const NodeEntry& node = nodes[i];
        // With no renumbering a node keeps its position; otherwise nodes past the end of the table
        // count as dropped. With finalNumbers {0, kDroppedNode, 1}, node 2 is recorded as 1 and
        // node 1 stays kNotInBinary.
        const uint32_t finalIndex = !renumbered ? uint32_t(i) : i < finalNumbers.size() ? finalNumbers[i] : kDroppedNode;
        if (node.unitRecord < 0 || finalIndex == kDroppedNode) continue;
        SummaryUnit& unit = units[size_t(node.unitRecord)];
        if (size_t(node.localIndex) < unit.nodeWords.size()) unit.nodeWords[size_t(node.localIndex)] = finalIndex;
    }
    for (size_t u = 0; u < units.size(); ++u)
        for (const std::vector<uint32_t>& payload : constants[u])
            units[u].payload.insert(units[u].payload.end(), payload.begin(), payload.end());

    // section() advances through two summaries like a merge and would miss matches in unsorted
    // ones. The sort is stable, so units with equal identities stay in unitRecords order.
    std::stable_sort(units.begin(), units.end(), [](const SummaryUnit& a, const SummaryUnit& b) {
        return identityOf(a.record) < identityOf(b.record);
    });
    std::vector<uint8_t> bytes;
    const uint32_t count = uint32_t(units.size());
    appendWords(bytes, {&count, 1});
    // The node and input word counts are not written on their own, as the record already carries
    // them; only the payload needs a length in front.
    for (const SummaryUnit& unit : units) {
        const size_t at = bytes.size();
        bytes.resize(at + sizeof(UnitRecord));
        std::memcpy(bytes.data() + at, &unit.record, sizeof(UnitRecord));
        appendWords(bytes, unit.nodeWords);
        appendWords(bytes, unit.inputWords);
        const uint32_t payloadWords = uint32_t(unit.payload.size());
        appendWords(bytes, {&payloadWords, 1});
        appendWords(bytes, unit.payload);
    }
    out.assign(bytes.begin(), bytes.end());
    return true;
}

// Yields nothing on truncated, inconsistent or trailing data, never a partial list.
std::optional<std::vector<SummaryUnit>> parseLinkSummary(korvalith::ByteReader summary) {
    korvalith::ByteCursor cursor(summary);
    uint32_t count = 0;
    if (!cursor.next(count)) return std::nullopt;
    std::vector<SummaryUnit> units;
    auto takeWords = [&](std::vector<uint32_t>& words, uint64_t n) {
        // Checked before the resize, so a count larger than the bytes left fails instead of
        // allocating; it also guarantees that the reads below find their words.
        if (n > cursor.remaining() / 4) return false;
        words.resize(size_t(n));
        for (uint32_t& word : words) cursor.next(word);
        return true;
    };
    for (uint32_t u = 0; u < count; ++u) {
        SummaryUnit unit;
        uint32_t payloadWords = 0;
        if (!cursor.next(unit.record) || !takeWords(unit.nodeWords, unit.record.nodeCount) ||
            !takeWords(unit.inputWords, unit.record.inputCount) || !cursor.next(payloadWords) ||
            !takeWords(unit.payload, payloadWords))
            return std::nullopt;
        // The payload holds exactly what the constant input words announce.
        uint64_t announced = 0;
        for (uint32_t word : unit.inputWords)
            if (isConstant(word)) announced += valueWordsOf(word) + listedUsersOf(word);
        // InputWalk takes its subspans without checking bounds and depends on this equality.
        if (announced != payloadWords) return std::nullopt;
        units.push_back(std::move(unit));
    }
    if (cursor.remaining() != 0) return std::nullopt;
    return units;
}

// On false, write() emits no mapping section unless an earlier call had stored a summary and this
// one stopped before parsing. The old mapping section is skipped over; just the summary behind it
// is read.
bool CacheMappingWriter::usePrevious(const KorvalithCacheMapping_* previous, std::optional<uint64_t> knownSize) {
    CacheMappingHeader header;
    if (knownSize && *knownSize < sizeof(header)) return false;
    std::memcpy(&header, previous, sizeof(header));
    // Summed in 64 bits, so two large 32-bit lengths cannot wrap round to a matching size.
    if (knownSize && sizeof(header) + uint64_t(header.mappingBytes) + header.summaryBytes != *knownSize) return false;
    if (std::memcmp(header.magic, kCacheMappingMagic, 4) != 0 || header.version != kCacheMappingVersion ||
        header.summaryBytes == 0)
        return false;
    // A mapping the host copied comes without its length: its head's
    // lengths are all there is to go by.
    const auto* summary = reinterpret_cast<const uint8_t*>(previous) + sizeof(header) + header.mappingBytes;
    previous_ = parseLinkSummary(korvalith::ByteReader(summary, header.summaryBytes));
    return previous_.has_value();
}

// Needs previous_ to be set, which write() checks. Five zero counts mean that nothing carries
// over.
std::vector<uint32_t> CacheMappingWriter::section() const {
    std::vector<uint32_t> counts(5, 0);
    const auto current = parseLinkSummary(korvalith::ByteReader(summary_));
    if (!current || current->empty() || previous_->empty()) return counts;
    const std::vector<SummaryUnit>& now = *current;
    const std::vector<SummaryUnit>& before = *previous_;

    std::map<uint32_t, uint32_t> nodePairs, valuePairs; // new -> old, the first pair of each new index
    std::vector<uint32_t> drops, constantToLive, liveToConstant;
    bool everyResultChanged = false;
    size_t i = 0, j = 0;
    while (i < now.size() && j < before.size()) {
        const SummaryUnit& fresh = now[i];
        const SummaryUnit& old = before[j];
        // The whole record is compared, counts included, so matched units have word lists of equal
        // length and the old lists can be indexed with the new unit's indices.
        if (std::memcmp(&fresh.record, &old.record, sizeof(UnitRecord)) != 0) {
            // Equal identities with other counts: the old unit is skipped.
            if (identityOf(fresh.record) < identityOf(old.record)) {
                ++i;
            } else {
                // Moving the old side on keeps the new unit available: if two old units share its
                // identity with 5 and 7 nodes and it has 7, the first is passed over and the
                // second matches.
                ++j;
            }
            continue;
        }
        for (size_t n = 0; n < fresh.nodeWords.size(); ++n)
            if (fresh.nodeWords[n] != kNotInBinary && old.nodeWords[n] != kNotInBinary)
                nodePairs.try_emplace(fresh.nodeWords[n], old.nodeWords[n]);
        InputWalk freshInputs(fresh), oldInputs(old);
        for (size_t k = 0; k < fresh.inputWords.size(); ++k) {
            // Both walks advance before any `continue`, which keeps their payload offsets right
            // for the inputs that follow.
            const SummaryInput g = freshInputs.next(k), h = oldInputs.next(k);
            // An input outside either link (word 0) has no value to carry.
            if (g.word == 0 || h.word == 0) continue;
            if (isConstant(g.word) && isConstant(h.word)) {
                const bool changed = !g.value.empty() && !std::equal(g.value.begin(), g.value.end(), h.value.begin(),
                                                                     h.value.end());
                if (!changed) continue;
                // No list exists for this many users, so single results cannot be picked out.
                if (usersOf(g.word) == kCacheRecordEveryUser) {
                    everyResultChanged = true;
                } else {
                    drops.insert(drops.end(), g.users.begin(), g.users.end());
                }
            } else if (isConstant(g.word)) {
                // Constant now, live before: the head carries the old slot with the new width and
                // user field, followed by the new value and its listed users.
                constantToLive.push_back(makeCacheRecordHead(h.word, valueWordsOf(g.word), usersOf(g.word)));
                constantToLive.insert(constantToLive.end(), g.value.begin(), g.value.end());
                constantToLive.insert(constantToLive.end(), g.users.begin(), g.users.end());
            } else if (!isConstant(h.word)) {
                valuePairs.try_emplace(g.word, h.word);
            } else {
                // Live now, constant before: the head carries the new slot and the old value
                // follows, with a user field of 0 as no users are listed.
                liveToConstant.push_back(makeCacheRecordHead(g.word, valueWordsOf(h.word), 0));
                liveToConstant.insert(liveToConstant.end(), h.value.begin(), h.value.end());
            }
        }
        ++i;
        ++j;
    }
    // A changed constant that every node uses leaves no result valid.
    if (everyResultChanged) {
        // Value pairs and liveToConstant stay, as they describe input values and not node results.
        nodePairs.clear();
        drops.clear();
        constantToLive.clear();
    }

    // The units differ: the first two count pairs, the third counts words, and the last two are
    // byte lengths because their records vary in size. Two node pairs give 2 but fill 4 words; one
    // constantToLive record with 1 value word and 2 users gives 16.
    std::vector<uint32_t> words = {uint32_t(nodePairs.size()), uint32_t(valuePairs.size()), uint32_t(drops.size()),
                                   uint32_t(4 * constantToLive.size()), uint32_t(4 * liveToConstant.size())};
    for (const auto& [fresh, old] : nodePairs) words.insert(words.end(), {fresh, old});
    for (const auto& [fresh, old] : valuePairs) words.insert(words.end(), {fresh, old});
    words.insert(words.end(), drops.begin(), drops.end());
    words.insert(words.end(), constantToLive.begin(), constantToLive.end());
    words.insert(words.end(), liveToConstant.begin(), liveToConstant.end());
    return words;
}

// Without a previous summary mappingBytes is 0 and the summary follows the header directly.
std::vector<uint8_t> CacheMappingWriter::write() const {
    const std::vector<uint32_t> mapping = previous_ ? section() : std::vector<uint32_t>{};
    CacheMappingHeader header{};
    std::memcpy(header.magic, kCacheMappingMagic, 4);
    header.version = kCacheMappingVersion;
    header.mappingBytes = uint32_t(4 * mapping.size());
    header.summaryBytes = uint32_t(summary_.size());
    std::vector<uint8_t> bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    appendWords(bytes, mapping);
    bytes.insert(bytes.end(), summary_.begin(), summary_.end());
    return bytes;
}

} // namespace korvalith::linker
