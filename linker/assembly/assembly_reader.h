// The assembly container (.kvxasm): the header, the chain of chunks with
// their entry tables, and the unpacked data built from the data-block
// entries. Everything is little-endian and read through ByteReader; a chain
// or table that reaches outside the assembly is refused like a truncated
// file.
#pragma once

#include "korvalith/byte_reader.h"
#include "linker/assembly/assembly_format.h"
#include "linker/link_message.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace korvalith::linker {

// Reads and checks the header at offset 0. A refused header queues message
// 1001, 1002 or 1003.
class HeaderInfo {
public:
    HeaderInfo(MessageQueue& messages, std::span<const uint8_t> assembly);

    bool valid() const { return valid_; }
    // The format version as read, also when the header was refused for it;
    // 0 when the header could not be read that far.
    uint16_t formatVersion() const { return formatVersion_; }
    uint32_t assemblyWord() const { return assemblyWord_; }
    uint32_t firstChunkOffset() const { return firstChunkOffset_; }
    uint32_t flags() const { return flags_; }
    // The optional words after the fixed header, in file order, and the
    // entry count of the optional table (its entries are not read).
    const std::vector<uint32_t>& optionalWords() const { return optionalWords_; }
    uint32_t optionalTableCount() const { return optionalTableCount_; }
    std::span<const uint8_t> assembly() const { return assembly_; }

private:
    std::span<const uint8_t> assembly_;
    bool valid_ = false;
    uint16_t formatVersion_ = 0;
    uint32_t assemblyWord_ = 0;
    uint32_t firstChunkOffset_ = 0;
    uint32_t flags_ = 0;
    std::vector<uint32_t> optionalWords_;
    uint32_t optionalTableCount_ = 0;
};

struct AssemblyEntry {
    uint32_t type;       // AssemblyEntryType; unknown types read as None
    uint32_t attributes; // the type word with bits 0-7 cleared
    uint32_t dataOffset; // from the start of the chunk's data
    uint32_t length;     // 0 for the last entry of a chunk that is not stored plainly
};

struct AssemblyChunk {
    uint32_t storage; // 0: stored plainly
    bool last;
    std::span<const uint8_t> data; // the chunk's data; empty unless stored plainly
    std::vector<AssemblyEntry> entries;

    bool plain() const { return storage == 0; }
    std::span<const uint8_t> entryData(const AssemblyEntry& entry) const {
        return data.subspan(entry.dataOffset, entry.length);
    }
};

// The chunks of a valid header, first to the one flagged last; nullopt (with
// message 1001 queued) when a chunk or entry table reaches outside the
// assembly, entry offsets decrease, or the chain ends without a last chunk.
std::optional<std::vector<AssemblyChunk>> readChunks(MessageQueue& messages, const HeaderInfo& header);

// Every data block (type 1 entry) of the plainly stored chunks placed at its
// destination: bits 8-20 of its attributes in 512 KiB units. A single block
// at destination 0 is not copied: the data then points into the assembly.
// Otherwise the blocks are copied into zeroed storage, allocated once at its
// final size; the gaps between blocks stay untouched zero pages.
struct UnpackedData {
    struct Free {
        void operator()(uint8_t* memory) const { std::free(memory); }
    };

    const uint8_t* data = nullptr;
    size_t size = 0;
    std::unique_ptr<uint8_t, Free> storage;

    korvalith::ByteReader reader() const { return korvalith::ByteReader(data, size); }
};

// Destinations reach up to 4 GiB; unpacked data above this is refused.
inline constexpr uint64_t kMaxUnpackedSize = uint64_t(1) << 28;

uint64_t dataBlockDestination(uint32_t attributes);

// nullopt, before anything is allocated, when the blocks must be copied
// and would exceed kMaxUnpackedSize, or leave more zeros than one 512 KiB
// unit before each block besides the rest of its own last unit (blocks at
// successive units, or a unit apart, never do), or exceed `storageBudget`;
// each with its message 12309. The bytes copied are taken from the budget;
// a single block at destination 0 is used in place and costs none.
std::optional<std::shared_ptr<const UnpackedData>> buildUnpackedData(MessageQueue& messages,
                                                                     const std::vector<AssemblyChunk>& chunks,
                                                                     uint64_t& storageBudget);

void queueTruncated(MessageQueue& messages);
// Message 12309: what the pushes before a link keep would exceed option 0.
void queueStorageExceeded(MessageQueue& messages);

} // namespace korvalith::linker
