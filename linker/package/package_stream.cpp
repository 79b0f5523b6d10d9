// Packages read from a stream: the bytes are taken whole, within a bound,
// and opened as an archive in memory.
#include "linker/package/package_archive.h"

#include <algorithm>
#include <vector>

namespace korvalith::linker {

namespace {

constexpr size_t kReadChunk = size_t(1) << 16;

// Everything from the stream's position to its end, or nothing when the
// stream fails or holds more than `limit` bytes.
std::optional<std::vector<uint8_t>> readWhole(std::istream& in, uint64_t limit, sevenzip::ArchiveFailure& failure) {
    std::vector<uint8_t> bytes;
    for (;;) {
        const size_t used = bytes.size();
        const uint64_t room = limit - used;
        // One byte beyond the limit shows that the stream is too long.
        const size_t want = size_t(std::min<uint64_t>(kReadChunk, room + 1));
        bytes.resize(used + want);
        in.read(reinterpret_cast<char*>(bytes.data() + used), std::streamsize(want));
        const size_t got = size_t(in.gcount());
        bytes.resize(used + got);
        if (bytes.size() > limit) {
            failure = {sevenzip::ArchiveError::TooLarge, "stream longer than an archive may be"};
            return std::nullopt;
        }
        if (in.bad()) {
            failure = {sevenzip::ArchiveError::Truncated, "stream read failed"};
            return std::nullopt;
        }
        if (got < want) return bytes;
    }
}

} // namespace

PackageArchive PackageArchive::openStream(std::istream& in, uint64_t decodeBudget) {
    sevenzip::ArchiveFailure failure;
    std::optional<std::vector<uint8_t>> bytes = readWhole(in, kMaxStreamedArchiveBytes, failure);
    if (!bytes) {
        PackageArchive package;
        package.failure_ = std::move(failure);
        return package;
    }
    AlignedBlock owned;
    owned.assign(*bytes);
    bytes.reset();
    PackageArchive package = openMemory(owned.bytes(), decodeBudget);
    package.ownedBytes_ = std::move(owned);
    return package;
}

} // namespace korvalith::linker
