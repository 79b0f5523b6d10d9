// The archive database of a 7z file held in memory: folders (coder chains
// over packed streams), their unpack sizes and CRCs, and the entries with
// their UTF-16 names, sizes and places inside the folders. Every number read
// from the archive is checked against the archive's length and the limits
// below before it is used, so a hostile archive yields an ArchiveFailure and
// never an oversized allocation.
#pragma once

#include "korvalith/byte_reader.h"
#include "linker/aligned_block.h"
#include "linker/expected.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvalith::linker::sevenzip {

enum class ArchiveError : uint8_t {
    NotAnArchive = 1, // no 7z signature
    Truncated,        // a size or offset reaches past the end of the archive
    BadCrc,           // a stored CRC does not match the bytes
    Corrupt,          // the structure contradicts itself
    Unsupported,      // a valid feature this reader does not implement
    TooLarge,         // a count or size above the limits below
    DecodeFailed,     // the compressed data does not decode to the declared size
};

struct ArchiveFailure {
    ArchiveError error;
    std::string detail;
};

const char* describe(ArchiveError error);

// Limits against hostile archives; legitimate packages stay far below them.
// Entries bounds the files, folders, packed streams and substreams of an
// archive; packed streams are further bounded by the archive's size and
// folders by the packed streams, since an encoded header can describe far
// more than its archive holds.
inline constexpr uint64_t kMaxEntries = 1u << 16;
// A bound on declared folder sizes that keeps their sums far from
// overflowing; what a folder may really decode to is the archive's decode
// budget, checked before it is decoded.
inline constexpr uint64_t kMaxFolderUnpackSize = uint64_t(1) << 40;
// What the folders of one archive may decode to all together (each decode
// of a folder counts) unless the caller gives another budget.
inline constexpr uint64_t kMaxArchiveDecodedBytes = uint64_t(2) << 30;
inline constexpr uint64_t kMaxHeaderSize = uint64_t(1) << 26;
inline constexpr uint32_t kMaxCoderStreams = 64;

struct Coder {
    uint64_t methodId = 0; // the id bytes read big-endian (LZMA 0x030101)
    uint32_t inStreams = 1;
    uint32_t outStreams = 1;
    std::vector<uint8_t> properties;
};

// In-stream inIndex of the folder is fed by out-stream outIndex; streams are
// numbered across the folder's coders in coder order.
struct BindPair {
    uint32_t inIndex;
    uint32_t outIndex;
};

struct Folder {
    std::vector<Coder> coders;
    std::vector<BindPair> bindPairs;
    std::vector<uint32_t> packedInStreams; // in-stream index of each packed stream
    std::vector<uint64_t> unpackSizes;     // one per out-stream
    std::optional<uint32_t> crc;           // of the folder's final output
    uint32_t firstPackStream = 0;
    uint32_t mainOutStream = 0; // the out-stream no bind pair consumes

    uint64_t unpackSize() const { return unpackSizes[mainOutStream]; }
};

struct PackStream {
    uint64_t offset; // from the start of the archive
    uint64_t size;
    std::optional<uint32_t> crc;
};

struct Entry {
    std::u16string name;
    bool hasStream = false;
    bool isDirectory = false;
    uint64_t size = 0;
    std::optional<uint32_t> crc;
    uint32_t folder = 0;
    uint64_t offsetInFolder = 0;
};

struct Database {
    std::vector<PackStream> packStreams;
    std::vector<Folder> folders;
    std::vector<Entry> entries;
};

class FolderDecoder;

class Archive {
public:
    // Reads the signature header, the (possibly encoded) header and builds
    // the database. The archive bytes are not copied: they must outlive the
    // Archive. The folders decoded by extract() may produce `decodeBudget`
    // bytes in all; an encoded header's output and its decoder's memory
    // together must fit it as well.
    static Expected<Archive, ArchiveFailure> open(korvalith::ByteReader bytes,
                                                  uint64_t decodeBudget = kMaxArchiveDecodedBytes);

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    size_t entryCount() const { return database_.entries.size(); }
    const Entry& entry(size_t index) const { return database_.entries[index]; }
    const Database& database() const { return database_; }

    // The entry's bytes in a block of their own, decoded straight into it
    // (the folder's other bytes are never held), checked against the
    // entry's CRC, or when it has none against its folder's. The decoder
    // stays where the entry ends, so the entries of a solid folder taken in
    // order decode it once; an entry before that point decodes the folder
    // again. Each decode of a folder takes its size from the decode budget;
    // a folder larger than what is left is refused (TooLarge) before it is
    // decoded.
    Expected<AlignedBlock, ArchiveFailure> extract(size_t index);
    // What extracting the entry takes besides its bytes: the decoder of its
    // folder, dictionary included (sevenzip::decoderMemory); 0 for an entry
    // without data. Allocates nothing.
    Expected<uint64_t, ArchiveFailure> decoderMemory(size_t index) const;

private:
    Archive(korvalith::ByteReader bytes, Database database, uint64_t decodeBudget);
    // A decoder positioned at the entry's start in its folder.
    std::optional<ArchiveFailure> seek(const Entry& entry);

    korvalith::ByteReader bytes_;
    Database database_;
    uint64_t decodeBudget_;
    uint32_t decodedFolder_ = UINT32_MAX;
    std::unique_ptr<FolderDecoder> decoder_;
};

} // namespace korvalith::linker::sevenzip
