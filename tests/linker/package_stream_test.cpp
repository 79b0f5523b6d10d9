// Packages opened from a stream.
#include "linker/package/package_archive.h"

#include "tests/support/package_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace korvalith::testing {
namespace {

using korvalith::linker::AlignedBlock;
using korvalith::linker::PackageArchive;
using linker::sevenzip::ArchiveError;

// In bytes, 64 * 1,048,576 = 67,108,864, whereas linker option 0 counts in MiB.
constexpr uint64_t kBudget = uint64_t(64) << 20;

TEST(PackageStreamTest, OpensAFileStreamAndKeepsItsBytes) {
    const Bytes content = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes archive = makePackage({{"assemblies/content/0000/a.bin", content}, {"b/", {}}}, {"-m0=LZMA"});
    TempDir dir;
    const std::string path = dir.write("p.7z", archive);
    std::ifstream file(path, std::ios::binary);
    PackageArchive package = PackageArchive::openStream(file, kBudget);
    // Closed before anything is extracted, so the extraction below can only succeed from bytes the
    // archive took in while opening.
    file.close();
    ASSERT_TRUE(package.isOpen());
    // The container outlives the stream and survives a move.
    PackageArchive moved = std::move(package);
    // Looked up by name, so the test does not depend on where the packer places "b/".
    uint32_t index = 0;
    ASSERT_TRUE(moved.findEntry(u"assemblies/content/0000/a.bin", &index));
    AlignedBlock bytes;
    ASSERT_TRUE(moved.extractEntry(index, bytes));
    EXPECT_EQ(Bytes(bytes.data(), bytes.data() + bytes.size()), content);
}

TEST(PackageStreamTest, ReadsFromTheStreamsPosition) {
    const Bytes archive = storedArchive({{u"x", Bytes{9, 9}}});
    std::string text = "prefix";
    // Appending by iterators keeps the archive's zero bytes, which a C string would end at.
    text.append(archive.begin(), archive.end());
    std::istringstream in(text);
    // Skips the six characters of "prefix", so the next byte read is the archive's first signature
    // byte.
    in.seekg(6);
    PackageArchive package = PackageArchive::openStream(in, kBudget);
    ASSERT_TRUE(package.isOpen());
    EXPECT_EQ(package.entryCount(), 1u);
}

TEST(PackageStreamTest, EmptyAndUnreadableStreamsStayClosed) {
    std::istringstream empty;
    PackageArchive none = PackageArchive::openStream(empty, kBudget);
    EXPECT_FALSE(none.isOpen());
    EXPECT_EQ(none.entryCount(), 0u);
    ASSERT_TRUE(none.failure().has_value());

    // Shares only the signature's first two bytes, 0x37 0x7A; the third is a space, not 0xBC.
    std::istringstream junk(std::string("7z not an archive"));
    EXPECT_FALSE(PackageArchive::openStream(junk, kBudget).isOpen());

    // Opening a missing file does not throw but sets failbit, so openStream gets an already failed
    // stream, unlike the empty one above.
    std::ifstream missing("/nonexistent/korvalith.7z", std::ios::binary);
    EXPECT_FALSE(PackageArchive::openStream(missing, kBudget).isOpen());
}

} // namespace
} // namespace korvalith::testing
