/*
 * Turns the bytes of a 7z file into a database of entries and decodes single entries on request.
 * Archive::open() checks the fixed signature header, follows it to the header proper, decodes that
 * while it is itself encoded, and parses it front to back with one cursor: packed streams, then
 * folders, substreams and files, each step relying on the counts the one before has checked. The
 * parsers throw ParseError on bad input, and the public methods turn it into an ArchiveFailure.
 * extract() and seek() share one forward-only decoder, kept between calls with its folder's
 * number, and a decode budget that shrinks with each folder opened, so the order of extraction
 * decides how much is decoded.
 */
#include "linker/package/sevenzip_archive.h"

#include "linker/package/sevenzip_folder_decoder.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace korvalith::linker::sevenzip {

namespace {

constexpr uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
// 6 signature bytes, 2 version bytes, a CRC at 8, then the next header's offset at 12, size at 20
// and CRC at 28. Offsets stored in the archive count from the end of these 32 bytes.
constexpr uint64_t kSignatureHeaderSize = 32;
// An encoded header may itself decode to an encoded header; real archives
// use one level.
constexpr int kMaxHeaderNesting = 4;

// Property ids of the header.
enum : uint8_t {
    // Ends a section or a property list; the parsers below fail if a section closes with another
    // id.
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    // Sizes and CRCs occur in several sections, so what these two ids describe depends on the
    // section being parsed.
    kSize = 0x09,
    kCrc = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    kEmptyStream = 0x0E,
    kEmptyFile = 0x0F,
    kName = 0x11,
    kEncodedHeader = 0x17,
};

// Thrown inside the header parser only; open() turns it into its result.
struct ParseError {
    ArchiveFailure failure;
};

// Being noreturn, it lets callers dereference an optional right after the check that calls it.
[[noreturn]] void fail(ArchiveError error, std::string detail) {
    throw ParseError{{error, std::move(detail)}};
}

// The final 0 is the start value of a fresh CRC; a nonzero value would continue an earlier one.
uint32_t crcOf(std::span<const uint8_t> bytes) {
    return lzma_crc32(bytes.data(), bytes.size(), 0);
}

// Sequential reads over header bytes; every read past the end is a
// truncation failure.
class HeaderCursor {
public:
    explicit HeaderCursor(std::span<const uint8_t> bytes) : reader_(bytes) {}

    // Cannot wrap below zero: offset_ moves only after a read has succeeded, so it stays within
    // the reader's size.
    uint64_t remaining() const { return reader_.size() - offset_; }

    uint8_t byte() {
        auto value = reader_.u8(offset_);
        if (!value) fail(ArchiveError::Truncated, "header ends early");
        ++offset_;
        return *value;
    }

    uint32_t u32() {
        auto value = reader_.u32(offset_);
        if (!value) fail(ArchiveError::Truncated, "header ends early");
        offset_ += 4;
        return *value;
    }

    // The 7z variable-length number: the count of leading one bits of the
    // first byte is the count of little-endian bytes that follow; the
    // remaining bits of the first byte are the value's high part.
    uint64_t number() {
        // For example 0x81 0x02: the top bit of 0x81 is set, so 0x02 becomes the low byte; the
        // next bit is clear, so the remaining bits (0x81 & 0x3F = 1) go above it, giving 0x102 =
        // 258. A first byte below 0x80 is the value itself.
        const uint8_t first = byte();
        uint8_t mask = 0x80;
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) {
                const uint64_t high = first & (mask - 1u);
                return value | (high << (8 * i));
            }
            value |= uint64_t(byte()) << (8 * i);
            mask >>= 1;
        }
        // Reached only with a first byte of 0xFF: all eight following bytes form the value and the
        // first byte adds nothing.
        return value;
    }

    // A count of items that each occupy at least `bytesPerItem` header bytes,
    // and at most `limit`.
    uint64_t count(uint64_t limit, uint64_t bytesPerItem, const char* what) {
        const uint64_t value = number();
        if (value > limit) fail(ArchiveError::TooLarge, std::string("too many ") + what);
        // Dividing what remains avoids the overflow that value * bytesPerItem could have. With 100
        // bytes left and 2 per item, 50 items pass and 51 fail, before the caller allocates
        // anything for them.
        if (bytesPerItem != 0 && value > remaining() / bytesPerItem)
            fail(ArchiveError::Truncated, std::string("header too short for its ") + what);
        return value;
    }

    // The length may be any number from the header; the range check comes before the offset moves,
    // so the addition cannot overflow. The span is a view into the header bytes, so callers copy
    // what they want to keep.
    std::span<const uint8_t> take(uint64_t length) {
        auto span = reader_.bytes(offset_, length);
        if (!span) fail(ArchiveError::Truncated, "header ends early");
        offset_ += length;
        return *span;
    }

    void expect(uint8_t id, const char* what) {
        if (byte() != id) fail(ArchiveError::Corrupt, std::string("expected ") + what);
    }

    // A bit vector of `count` bits, most significant bit first.
    std::vector<bool> bits(uint64_t count) {
        // Rounds up to whole bytes: 10 bits take 2 bytes, item 0 is bit 7 of the first and item 9
        // is bit 6 of the second. Taking the bytes before allocating the result ties its size to
        // bytes that are really there.
        auto bytes = take((count + 7) / 8);
        std::vector<bool> result(count);
        for (uint64_t i = 0; i < count; ++i) result[i] = (bytes[i / 8] >> (7 - i % 8)) & 1;
        return result;
    }

    // CRC digests: a flag for "all defined", else a bit vector, then one u32
    // per defined digest.
    std::vector<std::optional<uint32_t>> digests(uint64_t count) {
        // Any nonzero byte counts as "all defined". Digests that are not defined take no bytes and
        // stay nullopt, which later means that there is nothing to compare with.
        const bool allDefined = byte() != 0;
        std::vector<bool> defined = allDefined ? std::vector<bool>(count, true) : bits(count);
        std::vector<std::optional<uint32_t>> result(count);
        for (uint64_t i = 0; i < count; ++i)
            if (defined[i]) result[i] = u32();
        return result;
    }

private:
    korvalith::ByteReader reader_;
    uint64_t offset_ = 0;
};

uint64_t checkedAdd(uint64_t a, uint64_t b, const char* what) {
    // Compares against the distance to the maximum, since a + b itself would already have wrapped.
    if (b > UINT64_MAX - a) fail(ArchiveError::Corrupt, std::string(what) + " overflows");
    return a + b;
}

// The stream part of a header while it is being parsed. The substream lists are flat, in folder
// order and parallel to each other: with counts {2, 0, 1}, index 2 belongs to folder 2.
// readFilesInfo spreads them over the entries.
struct StreamsInfo {
    std::vector<PackStream> packStreams;
    std::vector<Folder> folders;
    std::vector<uint64_t> substreamCounts; // per folder
    std::vector<uint64_t> substreamSizes;
    std::vector<std::optional<uint32_t>> substreamCrcs;
};

// Packed streams lie back to back, so only sizes are stored and the offsets are summed up. With
// pack position 0 and sizes 100 and 50 the offsets are 32 and 132, and the archive must hold at
// least 182 bytes.
void readPackInfo(HeaderCursor& cursor, uint64_t archiveSize, StreamsInfo& streams) {
    const uint64_t packPosition = cursor.number();
    // Every packed stream of a real archive holds at least one of its bytes.
    const uint64_t count = cursor.count(std::min(kMaxEntries, archiveSize), 1, "packed streams");
    cursor.expect(kSize, "packed stream sizes");
    uint64_t offset = checkedAdd(kSignatureHeaderSize, packPosition, "pack position");
    streams.packStreams.resize(count);
    for (PackStream& stream : streams.packStreams) {
        stream.size = cursor.number();
        stream.offset = offset;
        offset = checkedAdd(offset, stream.size, "packed stream");
        if (offset > archiveSize) fail(ArchiveError::Truncated, "packed stream reaches past the archive");
    }
    uint8_t id = cursor.byte();
    if (id == kCrc) {
        auto crcs = cursor.digests(count);
        for (uint64_t i = 0; i < count; ++i) streams.packStreams[i].crc = crcs[i];
        id = cursor.byte();
    }
    if (id != kEnd) fail(ArchiveError::Corrupt, "unexpected property in pack info");
}

// Reads the coders, then the bind pairs that connect them, then which in-streams are fed from the
// archive. Stream indices run across all coders, so they can be checked only once every coder has
// been read.
Folder readFolder(HeaderCursor& cursor) {
    Folder folder;
    const uint64_t coderCount = cursor.number();
    if (coderCount == 0 || coderCount > kMaxCoderStreams) fail(ArchiveError::Corrupt, "bad coder count");
    uint64_t inTotal = 0;
    uint64_t outTotal = 0;
    folder.coders.resize(coderCount);
    for (Coder& coder : folder.coders) {
        const uint8_t flags = cursor.byte();
        // The low four bits are the length of the method id, 0x10 announces explicit stream counts
        // and 0x20 properties. Flags 0x23 with id bytes 03 01 01 thus give method 0x030101
        // followed by a property block; without 0x10 the coder keeps one in-stream and one
        // out-stream.
        const unsigned idSize = flags & 0x0F;
        if (idSize > 8) fail(ArchiveError::Unsupported, "method id longer than 8 bytes");
        if (flags & 0xC0) fail(ArchiveError::Unsupported, "alternative coder methods");
        for (uint8_t b : cursor.take(idSize)) coder.methodId = (coder.methodId << 8) | b;
        if (flags & 0x10) {
            const uint64_t in = cursor.number();
            const uint64_t out = cursor.number();
            // Each count is bounded here so that the totals below cannot overflow before they are
            // checked.
            if (in > kMaxCoderStreams || out > kMaxCoderStreams) fail(ArchiveError::TooLarge, "coder streams");
            coder.inStreams = uint32_t(in);
            coder.outStreams = uint32_t(out);
        }
        if (flags & 0x20) {
            auto properties = cursor.take(cursor.number());
            coder.properties.assign(properties.begin(), properties.end());
        }
        inTotal += coder.inStreams;
        outTotal += coder.outStreams;
    }
    if (outTotal == 0 || inTotal > kMaxCoderStreams || outTotal > kMaxCoderStreams)
        fail(ArchiveError::Corrupt, "bad coder stream counts");
    // Every out-stream but one feeds another coder; the one left is the folder's output. Two
    // simple coders have 2 in-streams and 2 out-streams, hence one bind pair and one packed
    // stream.
    const uint64_t bindPairCount = outTotal - 1;
    if (bindPairCount >= inTotal) fail(ArchiveError::Corrupt, "folder without packed stream");
    std::vector<bool> inBound(inTotal), outBound(outTotal);
    for (uint64_t i = 0; i < bindPairCount; ++i) {
        const uint64_t in = cursor.number();
        const uint64_t out = cursor.number();
        // Each stream may be bound once. The two searches for an unbound stream further down rely
        // on this.
        if (in >= inTotal || out >= outTotal || inBound[in] || outBound[out])
            fail(ArchiveError::Corrupt, "bad bind pair");
        inBound[in] = outBound[out] = true;
        folder.bindPairs.push_back({uint32_t(in), uint32_t(out)});
    }
    const uint64_t packedCount = inTotal - bindPairCount;
    // A single packed stream has no index in the header: it is the one in-stream still unbound.
    // With the pair in 0, out 1 over two simple coders, that is in-stream 1, and the main
    // out-stream is 0.
    if (packedCount == 1) {
        auto unbound = std::find(inBound.begin(), inBound.end(), false);
        folder.packedInStreams.push_back(uint32_t(unbound - inBound.begin()));
    } else {
        for (uint64_t i = 0; i < packedCount; ++i) {
            const uint64_t in = cursor.number();
            if (in >= inTotal || inBound[in]) fail(ArchiveError::Corrupt, "bad packed stream index");
            // Marking it makes a second mention of the same in-stream fail the check above.
            inBound[in] = true;
            folder.packedInStreams.push_back(uint32_t(in));
        }
    }
    // Exactly one out-stream is unbound here, because outTotal - 1 distinct ones were marked, so
    // the search always finds it.
    folder.mainOutStream = uint32_t(std::find(outBound.begin(), outBound.end(), false) - outBound.begin());
    // Only sized here: the header lists the sizes after all folders, and readUnpackInfo fills them
    // in. Until then unpackSize() returns 0.
    folder.unpackSizes.resize(outTotal);
    return folder;
}

void readUnpackInfo(HeaderCursor& cursor, StreamsInfo& streams) {
    cursor.expect(kFolder, "folders");
    // Two bytes are the least a folder can take: its coder count and the flags of one coder.
    const uint64_t count = cursor.count(kMaxEntries, 2, "folders");
    // Each folder reads at least one packed stream of its own.
    if (count > streams.packStreams.size()) fail(ArchiveError::Corrupt, "folders need more packed streams");
    if (cursor.byte() != 0) fail(ArchiveError::Unsupported, "external folder data");
    streams.folders.reserve(count);
    uint32_t packStream = 0;
    for (uint64_t i = 0; i < count; ++i) {
        Folder folder = readFolder(cursor);
        // Packed streams are handed to the folders in order, each taking as many as it has packed
        // in-streams. Folders needing 1, 2 and 1 start at streams 0, 1 and 3.
        folder.firstPackStream = packStream;
        packStream += uint32_t(folder.packedInStreams.size());
        streams.folders.push_back(std::move(folder));
    }
    // Makes firstPackStream a valid index for every folder, which the functions that read packed
    // streams use without a check.
    if (packStream > streams.packStreams.size()) fail(ArchiveError::Corrupt, "folders need more packed streams");
    cursor.expect(kCodersUnpackSize, "unpack sizes");
    for (Folder& folder : streams.folders) {
        for (uint64_t& size : folder.unpackSizes) size = cursor.number();
        // This bound also keeps later arithmetic on folder sizes far from overflow.
        if (folder.unpackSize() > kMaxFolderUnpackSize) fail(ArchiveError::TooLarge, "folder unpack size");
    }
    uint8_t id = cursor.byte();
    if (id == kCrc) {
        auto crcs = cursor.digests(count);
        for (uint64_t i = 0; i < count; ++i) streams.folders[i].crc = crcs[i];
        id = cursor.byte();
    }
    if (id != kEnd) fail(ArchiveError::Corrupt, "unexpected property in unpack info");
}

void readSubStreamsInfo(HeaderCursor& cursor, StreamsInfo& streams) {
    const size_t folderCount = streams.folders.size();
    // One substream per folder is the default that holds when the header gives no counts.
    streams.substreamCounts.assign(folderCount, 1);
    uint8_t id = cursor.byte();
    if (id == kNumUnpackStream) {
        uint64_t total = 0;
        for (uint64_t& count : streams.substreamCounts) {
            count = cursor.number();
            if (count > kMaxEntries) fail(ArchiveError::TooLarge, "too many substreams");
            total += count;
            if (total > kMaxEntries) fail(ArchiveError::TooLarge, "too many substreams");
        }
        id = cursor.byte();
    }
    const bool sizesGiven = id == kSize;
    for (size_t f = 0; f < folderCount; ++f) {
        const uint64_t count = streams.substreamCounts[f];
        if (count == 0) continue;
        const uint64_t folderSize = streams.folders[f].unpackSize();
        if (count > 1 && !sizesGiven) fail(ArchiveError::Corrupt, "substream sizes missing");
        uint64_t sum = 0;
        // The size of a folder's last substream is not stored but is what remains: a folder of 100
        // bytes with sizes 30 and 50 gets a third substream of 20. This makes the sizes of a
        // folder with substreams sum exactly to its unpack size. A folder with one substream reads
        // nothing here.
        for (uint64_t j = 1; j < count; ++j) {
            const uint64_t size = cursor.number();
            sum = checkedAdd(sum, size, "substream sizes");
            if (sum > folderSize) fail(ArchiveError::Corrupt, "substreams larger than their folder");
            streams.substreamSizes.push_back(size);
        }
        streams.substreamSizes.push_back(folderSize - sum);
    }
    // Without a size list, id still holds the property read before the loop, and reading another
    // byte would skip it.
    if (sizesGiven) id = cursor.byte();

    // A folder with one substream and its own CRC lends it that CRC; every
    // other substream takes a digest from the list.
    uint64_t digestCount = 0;
    // This condition must match the one in the assignment loop below, or digests would go to the
    // wrong substreams.
    for (size_t f = 0; f < folderCount; ++f) {
        const uint64_t count = streams.substreamCounts[f];
        if (!(count == 1 && streams.folders[f].crc)) digestCount += count;
    }
    std::vector<std::optional<uint32_t>> digests;
    while (id != kEnd) {
        if (id != kCrc) fail(ArchiveError::Corrupt, "unexpected property in substreams info");
        digests = cursor.digests(digestCount);
        id = cursor.byte();
    }
    // Walks the digest list across folders. Without a CRC property the list is empty and these
    // substreams get nullopt.
    size_t next = 0;
    for (size_t f = 0; f < folderCount; ++f) {
        const uint64_t count = streams.substreamCounts[f];
        if (count == 1 && streams.folders[f].crc) {
            streams.substreamCrcs.push_back(streams.folders[f].crc);
            continue;
        }
        for (uint64_t j = 0; j < count; ++j)
            streams.substreamCrcs.push_back(next < digests.size() ? digests[next++] : std::nullopt);
    }
}

// Each section is optional, but their order is fixed: folders are checked against the packed
// streams and substreams against the folders.
StreamsInfo readStreamsInfo(HeaderCursor& cursor, uint64_t archiveSize) {
    StreamsInfo streams;
    uint8_t id = cursor.byte();
    if (id == kPackInfo) {
        readPackInfo(cursor, archiveSize, streams);
        id = cursor.byte();
    }
    if (id == kUnpackInfo) {
        readUnpackInfo(cursor, streams);
        id = cursor.byte();
    }
    if (id == kSubStreamsInfo) {
        readSubStreamsInfo(cursor, streams);
        id = cursor.byte();
    } else {
        // Without substream information each folder holds exactly one stream, which takes over the
        // folder's size and CRC.
        streams.substreamCounts.assign(streams.folders.size(), 1);
        for (const Folder& folder : streams.folders) {
            streams.substreamSizes.push_back(folder.unpackSize());
            streams.substreamCrcs.push_back(folder.crc);
        }
    }
    if (id != kEnd) fail(ArchiveError::Corrupt, "unexpected property in streams info");
    return streams;
}

// The data is a byte that must be 0, then UTF-16 little-endian names, each ended by a zero unit.
// After that first byte, 61 00 00 00 is the single name "a".
std::vector<std::u16string> readNames(std::span<const uint8_t> data, uint64_t fileCount) {
    if (data.empty() || data[0] != 0) fail(ArchiveError::Unsupported, "external file names");
    data = data.subspan(1);
    if (data.size() % 2 != 0) fail(ArchiveError::Corrupt, "odd length of file names");
    std::vector<std::u16string> names;
    names.reserve(fileCount);
    std::u16string current;
    for (size_t i = 0; i < data.size(); i += 2) {
        const char16_t c = char16_t(data[i] | (data[i + 1] << 8));
        if (c != 0) {
            current.push_back(c);
            continue;
        }
        if (names.size() == fileCount) fail(ArchiveError::Corrupt, "more file names than files");
        names.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before the next name is
        // gathered.
        current.clear();
    }
    // A nonempty rest is a name without its terminator.
    if (!current.empty() || names.size() != fileCount) fail(ArchiveError::Corrupt, "file names do not match files");
    return names;
}

// A cursor of its own keeps a property that is too short from running on into the next one.
std::vector<bool> readBitProperty(std::span<const uint8_t> data, uint64_t count) {
    HeaderCursor cursor(data);
    return cursor.bits(count);
}

void readFilesInfo(HeaderCursor& cursor, const StreamsInfo& streams, Database& database) {
    // Every file carries at least the two bytes of its name's terminator.
    const uint64_t fileCount = cursor.count(kMaxEntries, 2, "files");
    std::vector<bool> emptyStream(fileCount), emptyFile;
    std::vector<std::u16string> names(fileCount);
    uint64_t emptyCount = 0;
    for (;;) {
        const uint8_t type = cursor.byte();
        if (type == kEnd) break;
        // Every property carries its length, which is what lets unknown types be skipped.
        auto data = cursor.take(cursor.number());
        switch (type) {
        case kEmptyStream:
            emptyStream = readBitProperty(data, fileCount);
            emptyCount = uint64_t(std::count(emptyStream.begin(), emptyStream.end(), true));
            // Has one flag per entry without a stream, not per file. Until an empty-file property
            // says otherwise, such entries are directories.
            emptyFile.assign(emptyCount, false);
            break;
        case kEmptyFile:
            emptyFile = readBitProperty(data, emptyCount);
            break;
        case kName:
            names = readNames(data, fileCount);
            break;
        default: // times, attributes, anti items and padding are not needed
            break;
        }
    }

    const uint64_t streamCount = fileCount - emptyCount;
    // With equal counts, each entry that has a stream finds exactly one substream, so the indexing
    // below stays within the lists and the folder search ends at a valid folder.
    if (streamCount != streams.substreamSizes.size()) fail(ArchiveError::Corrupt, "files do not match streams");
    database.entries.resize(fileCount);
    size_t substream = 0;
    size_t emptyIndex = 0;
    size_t folder = 0;
    uint64_t usedInFolder = 0;
    uint64_t offsetInFolder = 0;
    for (uint64_t i = 0; i < fileCount; ++i) {
        Entry& entry = database.entries[i];
        entry.name = std::move(names[i]);
        if (emptyStream[i]) {
            entry.isDirectory = !emptyFile[emptyIndex++];
            continue;
        }
        // A loop rather than a single step, since folders may have no substreams: with counts {2,
        // 0, 1} the third stream passes over folder 1 and lands in folder 2.
        while (folder < streams.folders.size() && usedInFolder == streams.substreamCounts[folder]) {
            ++folder;
            usedInFolder = 0;
            offsetInFolder = 0;
        }
        entry.hasStream = true;
        entry.folder = uint32_t(folder);
        entry.offsetInFolder = offsetInFolder;
        entry.size = streams.substreamSizes[substream];
        entry.crc = streams.substreamCrcs[substream];
        // Entries of a folder lie one after another in its output, so each starts where the one
        // before ended.
        offsetInFolder += entry.size;
        ++usedInFolder;
        ++substream;
    }
}

Database readHeader(HeaderCursor& cursor, uint64_t archiveSize) {
    Database database;
    uint8_t id = cursor.byte();
    if (id == kArchiveProperties) {
        while (cursor.byte() != kEnd) cursor.take(cursor.number());
        id = cursor.byte();
    }
    if (id == kAdditionalStreamsInfo) fail(ArchiveError::Unsupported, "additional streams");
    StreamsInfo streams;
    if (id == kMainStreamsInfo) {
        streams = readStreamsInfo(cursor, archiveSize);
        id = cursor.byte();
    }
    if (id == kFilesInfo) {
        readFilesInfo(cursor, streams, database);
        id = cursor.byte();
    } else if (!streams.substreamSizes.empty()) {
        fail(ArchiveError::Corrupt, "streams without files");
    }
    if (id != kEnd) fail(ArchiveError::Corrupt, "unexpected property in header");
    // Only packed streams and folders are kept; the substream lists have done their work once the
    // entries are built.
    database.packStreams = std::move(streams.packStreams);
    database.folders = std::move(streams.folders);
    return database;
}

std::span<const uint8_t> packedStreamOf(const Database& database, const Folder& folder,
                                        korvalith::ByteReader archive) {
    if (folder.packedInStreams.size() != 1) fail(ArchiveError::Unsupported, "folder with several packed streams");
    const PackStream& pack = database.packStreams[folder.firstPackStream];
    auto bytes = archive.bytes(pack.offset, pack.size);
    if (!bytes) fail(ArchiveError::Truncated, "packed stream reaches past the archive");
    // Runs over the whole packed stream on each call, so each opening of a folder pays for it
    // again. The result is a view into the archive's bytes.
    if (pack.crc && crcOf(*bytes) != *pack.crc) fail(ArchiveError::BadCrc, "packed stream CRC");
    return *bytes;
}

// Decodes a whole folder at once, for encoded headers; entries go through the decoder that seek()
// keeps.
AlignedBlock decodeOrFail(const Database& database, size_t folderIndex, korvalith::ByteReader archive) {
    const Folder& folder = database.folders[folderIndex];
    auto decoded = decodeFolder(folder, packedStreamOf(database, folder, archive));
    if (!decoded) throw ParseError{decoded.error()};
    return std::move(decoded.value());
}

// What decoding the folder takes besides its output; the folder's packed
// stream must be one (the only kind packedStreamOf reads).
uint64_t decoderMemoryOrFail(const Database& database, const Folder& folder) {
    if (folder.packedInStreams.size() != 1) fail(ArchiveError::Unsupported, "folder with several packed streams");
    auto memory = decoderMemory(folder, database.packStreams[folder.firstPackStream].size);
    if (!memory) throw ParseError{memory.error()};
    return *memory;
}

// decodeBudget bounds an encoded header's output and its decoder together.
Database openDatabase(korvalith::ByteReader bytes, AlignedBlock& headerStorage, uint64_t decodeBudget) {
    // The signature is tested before the length, so a short file of another kind is NotAnArchive,
    // while one that starts with the signature but stops before byte 32 is Truncated.
    if (bytes.size() < sizeof(kSignature) || std::memcmp(bytes.data(), kSignature, sizeof(kSignature)) != 0)
        fail(ArchiveError::NotAnArchive, "no 7z signature");
    if (bytes.size() < kSignatureHeaderSize) fail(ArchiveError::Truncated, "signature header ends early");
    if (bytes.data()[6] != 0) fail(ArchiveError::Unsupported, "major format version");
    // The CRC at 8 covers the 20 bytes from 12 to 31. The length check above guarantees that these
    // fixed reads have a value to dereference.
    auto startHeader = *bytes.bytes(12, 20);
    if (crcOf(startHeader) != *bytes.u32(8)) fail(ArchiveError::BadCrc, "start header CRC");
    const uint64_t nextOffset = *bytes.u64(12);
    const uint64_t nextSize = *bytes.u64(20);
    const uint32_t nextCrc = *bytes.u32(28);
    // A header of size zero means an archive without entries, which is valid.
    if (nextSize == 0) return {};
    if (nextSize > kMaxHeaderSize) fail(ArchiveError::TooLarge, "header size");
    auto header = bytes.bytes(checkedAdd(kSignatureHeaderSize, nextOffset, "header offset"), nextSize);
    if (!header) fail(ArchiveError::Truncated, "header reaches past the archive");
    if (crcOf(*header) != nextCrc) fail(ArchiveError::BadCrc, "header CRC");

    // Views the archive's own bytes at first and headerStorage after a decode, so headerStorage
    // must live until parsing ends.
    std::span<const uint8_t> current = *header;
    for (int level = 0; level < kMaxHeaderNesting; ++level) {
        HeaderCursor cursor(current);
        const uint8_t id = cursor.byte();
        if (id == kHeader) return readHeader(cursor, bytes.size());
        if (id != kEncodedHeader) fail(ArchiveError::Corrupt, "unknown header kind");
        // An encoded header is a streams description whose first folder
        // decodes to the real header.
        StreamsInfo streams = readStreamsInfo(cursor, bytes.size());
        if (streams.folders.empty()) fail(ArchiveError::Corrupt, "encoded header without folder");
        Database headerDatabase;
        headerDatabase.packStreams = std::move(streams.packStreams);
        headerDatabase.folders = std::move(streams.folders);
        const Folder& folder = headerDatabase.folders[0];
        if (folder.unpackSize() > kMaxHeaderSize) fail(ArchiveError::TooLarge, "header size");
        if (folder.unpackSize() + decoderMemoryOrFail(headerDatabase, folder) > decodeBudget)
            fail(ArchiveError::TooLarge, "the header decodes to more than the archive's budget");
        // Replaces the block that current may still view. That works because everything needed was
        // copied into headerDatabase, and the decoder reads from the archive, not from the
        // previous header.
        headerStorage = decodeOrFail(headerDatabase, 0, bytes);
        current = headerStorage.bytes();
    }
    // Each pass parses one header, so with a limit of four at most three encoded headers can
    // precede the real one.
    fail(ArchiveError::Corrupt, "encoded headers nest too deep");
}

} // namespace

const char* describe(ArchiveError error) {
    switch (error) {
    case ArchiveError::NotAnArchive: return "not a 7z archive";
    case ArchiveError::Truncated: return "truncated archive";
    case ArchiveError::BadCrc: return "CRC mismatch";
    case ArchiveError::Corrupt: return "corrupt archive";
    case ArchiveError::Unsupported: return "unsupported archive feature";
    case ArchiveError::TooLarge: return "archive exceeds limits";
    case ArchiveError::DecodeFailed: return "compressed data does not decode";
    }
    // Reached only by a value outside the enumeration, such as 0.
    return "unknown archive error";
}

Archive::Archive(korvalith::ByteReader bytes, Database database, uint64_t decodeBudget)
    : bytes_(bytes), database_(std::move(database)), decodeBudget_(decodeBudget) {}
// Defined here because the header only declares FolderDecoder, and the unique_ptr to it needs the
// complete type to destroy it.
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Expected<Archive, ArchiveFailure> Archive::open(korvalith::ByteReader bytes, uint64_t decodeBudget) {
    try {
        // May go out of scope on return: the database holds copies of names and coder properties,
        // not views of the decoded header.
        AlignedBlock headerStorage;
        Database database = openDatabase(bytes, headerStorage, decodeBudget);
        return Archive(bytes, std::move(database), decodeBudget);
    } catch (const ParseError& error) {
        return unexpected(error.failure);
    }
}

// Leaves the budget and the current decoder untouched, so it can be asked before extract(). The
// index is not checked and must be below entryCount().
Expected<uint64_t, ArchiveFailure> Archive::decoderMemory(size_t index) const {
    const Entry& entry = database_.entries[index];
    if (!entry.hasStream) return uint64_t(0);
    try {
        return decoderMemoryOrFail(database_, database_.folders[entry.folder]);
    } catch (const ParseError& error) {
        return unexpected(error.failure);
    }
}

std::optional<ArchiveFailure> Archive::seek(const Entry& entry) {
    // The decoder only moves forward, so it is reused only for the same folder at or before the
    // entry's start. With entries at 0 (100 bytes) and 100 (50 bytes), taking them in order opens
    // the folder once; going back to the first finds position 150 and opens it again.
    if (decoder_ == nullptr || decodedFolder_ != entry.folder || decoder_->position() > entry.offsetInFolder) {
        // Dropped before anything can fail, so an early return leaves no decoder paired with the
        // wrong folder.
        decoder_.reset();
        decodedFolder_ = UINT32_MAX;
        const Folder& folder = database_.folders[entry.folder];
        if (folder.unpackSize() > decodeBudget_)
            return ArchiveFailure{ArchiveError::TooLarge, "the archive decodes to more than its budget"};
        // Charged in full before the folder is opened, even if only one entry is wanted, and not
        // given back when opening fails.
        decodeBudget_ -= folder.unpackSize();
        std::span<const uint8_t> packed;
        try {
            packed = packedStreamOf(database_, folder, bytes_);
        } catch (const ParseError& error) {
            return error.failure;
        }
        auto opened = FolderDecoder::open(folder, packed);
        if (!opened) return opened.error();
        decoder_ = std::make_unique<FolderDecoder>(std::move(opened.value()));
        decodedFolder_ = entry.folder;
    }
    return decoder_->skip(entry.offsetInFolder - decoder_->position());
}

Expected<AlignedBlock, ArchiveFailure> Archive::extract(size_t index) {
    const Entry& entry = database_.entries[index];
    if (!entry.hasStream) return AlignedBlock();
    // A decoder that failed is not used again.
    auto failed = [this](ArchiveFailure failure) {
        // The next extract() then starts the folder afresh, which takes its size from the budget
        // again.
        decoder_.reset();
        decodedFolder_ = UINT32_MAX;
        return unexpected(std::move(failure));
    };
    if (auto error = seek(entry)) return failed(*error);
    auto bytes = readBlock(*decoder_, entry.size);
    if (!bytes) return failed(bytes.error());
    // An entry without a CRC of its own is checked with its folder's: the
    // rest of the folder is decoded (and dropped) first.
    const bool checkFolder = !entry.crc && database_.folders[entry.folder].crc;
    if (checkFolder) {
        // This leaves the decoder at the folder's end, so an earlier entry makes seek() decode the
        // folder again. Three nonempty entries covered only by a folder CRC therefore cost three
        // full decodes.
        if (auto error = decoder_->skip(decoder_->size() - decoder_->position())) return failed(*error);
    }
    // finish() is called only once all output has been produced; an entry that ends before that
    // leaves the decoder open for the next one.
    if (decoder_->position() == decoder_->size()) {
        if (auto error = decoder_->finish()) return failed(*error);
    }
    // The substream sizes of a folder sum to its unpack size (checked while
    // parsing), so the entry lies within its folder.
    if (entry.crc && crcOf(bytes->bytes()) != *entry.crc)
        return failed(ArchiveFailure{ArchiveError::BadCrc, "entry CRC"});
    return bytes;
}

} // namespace korvalith::linker::sevenzip
