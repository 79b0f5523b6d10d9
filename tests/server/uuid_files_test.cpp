// Package identifiers and whole-file reads.
#include "server/package/files.h"
#include "server/package/uuid.h"

#include "tests/support/package_fixture.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

namespace Korvalith::QVR {
namespace {

// The words hold the identifier's bytes in little-endian order, so the lowest byte of the first
// word becomes the first text pair. The dashes are optional when parsing, but the writer puts them
// in and uses upper-case digits.
TEST(UuidTest, TextFormOfKnownBytesAndItsParse) {
    const UUID value(0x0706050403020100ul, 0x0F0E0D0C0B0A0908ul);
    EXPECT_EQ(value.str(), "00010203-0405-0607-0809-0A0B0C0D0E0F");
    EXPECT_EQ(UUID(value.str()), value);
    EXPECT_EQ(UUID("000102030405060708090A0B0C0D0E0F"), value);
    EXPECT_EQ(UUID().str(), "00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(UUID().empty());
    EXPECT_FALSE(value.empty());

    // Lower-case letters are skipped: 26 digits, bytes 10-12 zero, 13-15 unwritten.
    const UUID lower("00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(lower.first(), 0x0706050403020100ul);
    EXPECT_EQ(lower.second(), 0x0908ul);
    EXPECT_EQ(UUID("ABC").str(), "AB000000-0000-0000-0000-000000000000"); // the odd digit is dropped
}

// Comparison starts at the first byte in memory, which is a word's lowest. The byte runs here
// start with 01 and 02, so small sorts first although 0xFF00000000000001 is the larger integer.
TEST(UuidTest, OrderIsByteWiseNotByWord) {
    const UUID small(0xFF00000000000001ul, 0);
    const UUID large(0x0000000000000002ul, 0);
    EXPECT_TRUE(small < large);
    EXPECT_FALSE(large < small);
    EXPECT_FALSE(small < small);
}

TEST(UuidTest, GeneratedIdentifiersHaveTheVersionFourLayoutAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string text = UUID().Generate().str();
        ASSERT_EQ(text.size(), 36u);
        for (size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[at], '-') << text;
        // Character 14 is the version digit.
        EXPECT_EQ(text[14], '4') << text;
        // The variant's top two bits are binary 10, which leaves 8, 9, A or B as the digit at
        // position 19.
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << text;
        seen.insert(text);
    }
    // The set drops duplicates, so 200 entries mean that no two identifiers were equal.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(FilesTest, ReadsRegularFilesAndRefusesEverythingElse) {
    const korvalith::testing::TempDir dir;
    const std::string file = dir.write("bytes.bin", {1, 2, 3});
    const std::string empty = dir.write("empty.bin", {});
    // Starting with a byte in the buffer shows that a load replaces the contents and does not
    // append to them.
    std::vector<unsigned char> bytes{9};
    Files::loadFile(bytes, file, true);
    EXPECT_EQ(bytes, (std::vector<unsigned char>{1, 2, 3}));
    Files::loadFile(bytes, empty, true);
    EXPECT_TRUE(bytes.empty());

    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // This marker must survive each failed load below: on a throw, the caller's buffer stays as it
    // was.
    bytes = {7};
    // The FIFO has no writer, so a plain blocking open for reading would hang, and /dev/zero never
    // reaches an end.
    for (const std::string& path : {dir.path() + "/missing", dir.path(), fifo, std::string("/dev/zero")}) {
        EXPECT_THROW(Files::loadFile(bytes, path, true), Files::FileError) << path;
        EXPECT_EQ(bytes, std::vector<unsigned char>{7}) << path;
        EXPECT_FALSE(Files::isReadableRegularFile(path, 100)) << path;
    }
    EXPECT_THROW(Files::loadFile(bytes, file, true, 2), Files::FileError);
    // The size limit is inclusive: the three-byte file passes with 3 and fails with 2.
    EXPECT_TRUE(Files::isReadableRegularFile(file, 3));
    EXPECT_FALSE(Files::isReadableRegularFile(file, 2));
}

} // namespace
} // namespace Korvalith::QVR
