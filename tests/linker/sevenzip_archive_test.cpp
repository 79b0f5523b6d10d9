// The 7z reader over archives made by Debian's 7z tool with each supported
// method, and over corrupted, truncated and crafted hostile archives.
#include "linker/package/sevenzip_archive.h"

#include "tests/support/package_fixture.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <map>
#include <random>
#include <string>

namespace korvalith::testing {
namespace {

using linker::sevenzip::Archive;
using linker::sevenzip::ArchiveError;

Bytes patternBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    // Compressible but not trivial: runs of repeated random bytes.
    for (size_t i = 0; i < size; ++i) bytes[i] = i % 7 == 0 ? uint8_t(random()) : bytes[i ? i - 1 : 0];
    return bytes;
}

// x86-like code so that BCJ has calls to convert.
Bytes codeLikeBytes(size_t size) {
    Bytes bytes = patternBytes(size, 3);
    for (size_t i = 0; i + 5 < size; i += 17) {
        bytes[i] = 0xE8;
        bytes[i + 1] = uint8_t(i);
    }
    return bytes;
}

std::map<std::u16string, Bytes> extractAll(const Bytes& archiveBytes) {
    auto archive = Archive::open(ByteReader(archiveBytes.data(), archiveBytes.size()));
    EXPECT_TRUE(archive) << (archive ? "" : archive.error().detail);
    std::map<std::u16string, Bytes> entries;
    if (!archive) return entries;
    for (size_t i = 0; i < archive->entryCount(); ++i) {
        auto bytes = archive->extract(i);
        EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().detail);
        if (bytes) entries[archive->entry(i).name] = Bytes(bytes->bytes().begin(), bytes->bytes().end());
    }
    return entries;
}

struct MethodCase {
    const char* name;
    std::vector<std::string> switches;
};

void PrintTo(const MethodCase& method, std::ostream* out) {
    *out << method.name;
}

class SevenZipMethodTest : public ::testing::TestWithParam<MethodCase> {};

TEST_P(SevenZipMethodTest, ExtractsWhatTheToolArchived) {
    const std::vector<PackageFile> files = {
        {"assemblies/content/0000/graph.kvxasm", codeLikeBytes(70000)},
        {"assemblies/content/0000/desc.xml", Bytes{'<', 'a', '/', '>'}},
        {"assemblies/content/0000/empty.bin", {}},
        {"assemblies/content/0000/noise.bin", patternBytes(5000, 9)},
    };
    const Bytes archive = makePackage(files, GetParam().switches);
    ASSERT_FALSE(archive.empty());
    const auto entries = extractAll(archive);
    ASSERT_EQ(entries.size(), files.size());
    for (const PackageFile& file : files) {
        const std::u16string name(file.path.begin(), file.path.end());
        ASSERT_EQ(entries.count(name), 1u) << file.path;
        EXPECT_EQ(entries.at(name), file.bytes) << file.path;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, SevenZipMethodTest,
    ::testing::Values(MethodCase{"lzma_solid", {"-m0=LZMA", "-ms=on"}},
                      MethodCase{"lzma_nonsolid", {"-m0=LZMA", "-ms=off"}},
                      MethodCase{"lzma2", {"-m0=LZMA2", "-ms=on"}},
                      MethodCase{"lzma2_nonsolid_plain_header", {"-m0=LZMA2", "-ms=off", "-mhc=off"}},
                      MethodCase{"bcj_lzma", {"-m0=BCJ", "-m1=LZMA"}},
                      MethodCase{"bcj_lzma2", {"-m0=BCJ", "-m1=LZMA2", "-ms=off"}},
                      MethodCase{"delta_lzma2", {"-m0=Delta:4", "-m1=LZMA2"}},
                      MethodCase{"store", {"-mx0"}},
                      MethodCase{"store_plain_header", {"-mx0", "-mhc=off"}}),
    [](const ::testing::TestParamInfo<MethodCase>& info) { return std::string(info.param.name); });

TEST(SevenZipArchiveTest, DirectoriesAndEmptyFilesHaveNoStream) {
    const Bytes archive =
        makePackage({{"assemblies/", {}}, {"assemblies/content/0000/a.bin", Bytes{1, 2}}}, {"-m0=LZMA2"});
    auto opened = Archive::open(ByteReader(archive.data(), archive.size()));
    ASSERT_TRUE(opened);
    size_t directories = 0;
    for (size_t i = 0; i < opened->entryCount(); ++i) {
        const auto& entry = opened->entry(i);
        if (entry.isDirectory) {
            ++directories;
            EXPECT_FALSE(entry.hasStream);
            auto bytes = opened->extract(i);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(bytes->size(), 0u);
        }
    }
    EXPECT_GE(directories, 3u); // assemblies, assemblies/content, assemblies/content/0000
}

// The fuzzers' seed packages must be the same bytes at every test run: 7z
// keeps each entry's modification time, which the fixture fixes.
TEST(SevenZipArchiveTest, TheFixtureMakesTheSameArchiveFromTheSameFiles) {
    const std::vector<PackageFile> files = {{"assemblies/", {}}, {"assemblies/content/0000/a.bin", Bytes{1, 2, 3}}};
    for (const std::vector<std::string>& switches : {std::vector<std::string>{"-m0=LZMA2"}, {"-m0=Copy"}}) {
        const Bytes first = makePackage(files, switches);
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first, makePackage(files, switches)) << switches[0];
    }
}

TEST(SevenZipArchiveTest, EmptyArchiveHasNoEntries) {
    const Bytes archive = buildSevenZip({}, {});
    auto opened = Archive::open(ByteReader(archive.data(), archive.size()));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->entryCount(), 0u);
}

// Every truncation and every single-byte corruption of real archives: the
// reader refuses or reports a bad entry, and never reads out of bounds.
TEST(SevenZipArchiveTest, TruncatedAndCorruptedArchivesFailCleanly) {
    const std::vector<PackageFile> files = {{"a.bin", patternBytes(300, 1)}, {"b.bin", patternBytes(200, 2)}};
    for (const auto& switches : {std::vector<std::string>{"-m0=LZMA2"}, std::vector<std::string>{"-m0=BCJ", "-m1=LZMA"},
                                 std::vector<std::string>{"-mx0", "-mhc=off"}}) {
        const Bytes archive = makePackage(files, switches);
        ASSERT_FALSE(archive.empty());
        for (size_t length = 0; length < archive.size(); ++length) {
            const Bytes prefix(archive.begin(), archive.begin() + length);
            EXPECT_FALSE(Archive::open(ByteReader(prefix.data(), prefix.size()))) << length;
        }
        std::vector<size_t> accepted;
        for (size_t position = 0; position < archive.size(); ++position) {
            Bytes corrupted = archive;
            corrupted[position] ^= 0x5A;
            auto opened = Archive::open(ByteReader(corrupted.data(), corrupted.size()));
            bool allGood = bool(opened);
            for (size_t i = 0; opened && i < opened->entryCount(); ++i) allGood = allGood && bool(opened->extract(i));
            if (allGood) accepted.push_back(position);
        }
        // CRCs cover the start header, the header and every stream; only the
        // minor format version is free.
        EXPECT_EQ(accepted, std::vector<size_t>{7});
    }
}

struct HostileCase {
    const char* name;
    Bytes archive;
    ArchiveError expected;
};

// `coder`: the folder record from its coder count on; one unpack size per
// coder output.
Bytes headerWithFolder(const Bytes& coder, const std::vector<uint64_t>& unpackSizes, uint64_t packSize) {
    SevenZipHeader header;
    header.byte(0x01).byte(0x04);
    header.byte(0x06).number(0).number(1).byte(0x09).number(packSize).byte(0x00);
    header.byte(0x07).byte(0x0B).number(1).byte(0).raw(coder);
    header.byte(0x0C);
    for (uint64_t size : unpackSizes) header.number(size);
    header.byte(0x00);
    header.byte(0x00);
    header.byte(0x05).number(1).byte(0x11).number(5).byte(0).name(u"x").byte(0x00);
    header.byte(0x00);
    return header.bytes();
}

// An archive whose header is LZMA-encoded: a few bytes that describe
// whatever `header` says.
Bytes withEncodedHeader(const Bytes& header) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 1);
    options.dict_size = 1u << 16;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes packed(header.size() + 1024);
    size_t packedSize = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, header.data(), header.size(), packed.data(), &packedSize,
                                     packed.size()),
              LZMA_OK);
    packed.resize(packedSize);
    const uint8_t properties = uint8_t((options.pb * 5 + options.lp) * 9 + options.lc);
    SevenZipHeader encoded;
    encoded.byte(0x17);
    encoded.byte(0x06).number(0).number(1).byte(0x09).number(packed.size()).byte(0x00);
    encoded.byte(0x07).byte(0x0B).number(1).byte(0).number(1).byte(0x23).raw(Bytes{0x03, 0x01, 0x01}).number(5);
    encoded.byte(properties).u32(options.dict_size);
    encoded.byte(0x0C).number(header.size()).byte(0x00).byte(0x00);
    return buildSevenZip(packed, encoded.bytes());
}

std::vector<HostileCase> hostileCases() {
    std::vector<HostileCase> cases;
    const Bytes valid = storedArchive({{u"a", Bytes{1, 2, 3}}});
    cases.push_back({"no_signature", Bytes{'7', 'z', 0, 0}, ArchiveError::NotAnArchive});
    cases.push_back({"short_signature_header", Bytes(valid.begin(), valid.begin() + 20), ArchiveError::Truncated});
    {
        Bytes bad = valid;
        bad[9] ^= 1;
        cases.push_back({"start_header_crc", bad, ArchiveError::BadCrc});
    }
    {
        const Bytes header = headerWithFolder(Bytes{0x01, 0x00}, {3}, 3);
        const uint32_t wrong = crc32Of(header) ^ 1;
        cases.push_back({"header_crc", buildSevenZip(Bytes{1, 2, 3}, header, &wrong), ArchiveError::BadCrc});
    }
    {
        // Next header claims to lie far beyond the end of the archive.
        Bytes start = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
        Bytes fields;
        for (uint64_t value : {uint64_t(1) << 40, uint64_t(1) << 20})
            for (int i = 0; i < 8; ++i) fields.push_back(uint8_t(value >> (8 * i)));
        appendU32(fields, 0);
        appendU32(start, crc32Of(fields));
        start.insert(start.end(), fields.begin(), fields.end());
        cases.push_back({"header_past_end", start, ArchiveError::Truncated});
    }
    {
        SevenZipHeader header;
        header.byte(0x01).byte(0x05).number(uint64_t(1) << 40);
        cases.push_back({"huge_file_count", buildSevenZip({}, header.bytes()), ArchiveError::TooLarge});
    }
    {
        SevenZipHeader header;
        header.byte(0x01).byte(0x05).number(1000).byte(0x00).byte(0x00);
        cases.push_back({"file_count_beyond_header", buildSevenZip({}, header.bytes()), ArchiveError::Truncated});
    }
    {
        // Enough header bytes for the names of 65,537 files, one too many.
        SevenZipHeader header;
        const uint32_t files = 65537;
        header.byte(0x01).byte(0x05).number(files).raw(Bytes(2 * files + 2, 0));
        cases.push_back({"file_count_above_limit", buildSevenZip({}, header.bytes()), ArchiveError::TooLarge});
    }
    {
        // A header of 4,000 empty packed streams in an archive of a few
        // hundred bytes.
        SevenZipHeader header;
        header.byte(0x01).byte(0x04).byte(0x06).number(0).number(4000).byte(0x09).raw(Bytes(4000, 0));
        header.byte(0x00).byte(0x00).byte(0x00);
        const Bytes archive = withEncodedHeader(header.bytes());
        EXPECT_LT(archive.size(), 4000u);
        cases.push_back({"packed_streams_beyond_archive_size", archive, ArchiveError::TooLarge});
    }
    {
        // Two folders over one packed stream.
        SevenZipHeader header;
        header.byte(0x01).byte(0x04).byte(0x06).number(0).number(1).byte(0x09).number(3).byte(0x00);
        header.byte(0x07).byte(0x0B).number(2).byte(0).raw(Bytes{0x01, 0x01, 0x00, 0x01, 0x01, 0x00});
        header.byte(0x0C).number(3).number(3).byte(0x00).byte(0x00).byte(0x00);
        cases.push_back({"folders_beyond_packed_streams", buildSevenZip(Bytes{1, 2, 3}, header.bytes()),
                         ArchiveError::Corrupt});
    }
    cases.push_back({"huge_folder_size",
                     buildSevenZip(Bytes{1, 2, 3}, headerWithFolder(Bytes{0x01, 0x00}, {uint64_t(1) << 50}, 3)),
                     ArchiveError::TooLarge});
    {
        SevenZipHeader header;
        header.byte(0x01).byte(0x04).byte(0x06).number(0).number(1).byte(0x09).number(uint64_t(1) << 60).byte(0x00);
        cases.push_back({"packed_stream_past_end", buildSevenZip({}, header.bytes()), ArchiveError::Truncated});
    }
    // AES is a valid method this reader does not implement.
    cases.push_back({"unsupported_method",
                     buildSevenZip(Bytes{1, 2, 3}, headerWithFolder(Bytes{0x01, 0x04, 0x06, 0xF1, 0x07, 0x01}, {3}, 3)),
                     ArchiveError::Unsupported});
    // Store claims more bytes than the packed stream has.
    cases.push_back({"stored_size_mismatch",
                     buildSevenZip(Bytes{1, 2, 3}, headerWithFolder(Bytes{0x01, 0x00}, {4}, 3)),
                     ArchiveError::Corrupt});
    {
        // LZMA with a 4 GiB dictionary and a 1 MiB claimed size over 3 bytes
        // of garbage: no large allocation, a decode failure.
        Bytes coder = {0x01, 0x23, 0x03, 0x01, 0x01, 0x05, 0x5D, 0xFF, 0xFF, 0xFF, 0xFF};
        cases.push_back({"lzma_garbage", buildSevenZip(Bytes{0, 1, 2}, headerWithFolder(coder, {1 << 20}, 3)),
                         ArchiveError::DecodeFailed});
    }
    {
        Bytes coder = {0x01, 0x23, 0x03, 0x01, 0x01, 0x05, 0xFF, 0, 0, 1, 0}; // lc/lp/pb byte out of range
        cases.push_back({"lzma_bad_properties", buildSevenZip(Bytes{0, 1, 2}, headerWithFolder(coder, {16}, 3)),
                         ArchiveError::Corrupt});
    }
    {
        // Delta over an LZMA coder that declares 1 TiB and a 4 GiB dictionary,
        // in a folder of 16 bytes: refused before liblzma sizes anything.
        SevenZipHeader coder;
        coder.number(2).byte(0x21).byte(0x03).number(1).byte(0x00);
        coder.byte(0x23).raw(Bytes{0x03, 0x01, 0x01}).number(5).raw(Bytes{0x5D, 0xFF, 0xFF, 0xFF, 0xFF});
        coder.number(0).number(1);
        cases.push_back({"filter_over_larger_lzma",
                         buildSevenZip(Bytes(8, 0), headerWithFolder(coder.bytes(), {16, uint64_t(1) << 40}, 8)),
                         ArchiveError::Corrupt});
    }
    {
        // Two coders whose bind pair points at a stream that does not exist.
        SevenZipHeader coder;
        coder.number(2).byte(0x01).byte(0x00).byte(0x01).byte(0x03).number(1).number(7);
        cases.push_back({"bad_bind_pair", buildSevenZip(Bytes{1}, headerWithFolder(coder.bytes(), {1, 1}, 1)),
                         ArchiveError::Corrupt});
    }
    {
        // Names for two files while the header has one.
        SevenZipHeader header;
        header.byte(0x01).byte(0x05).number(1).byte(0x0E).number(1).byte(0x80);
        header.byte(0x11).number(9).byte(0).name(u"a").name(u"b").byte(0x00).byte(0x00);
        cases.push_back({"names_mismatch", buildSevenZip({}, header.bytes()), ArchiveError::Corrupt});
    }
    {
        // Substream sizes that add up to more than their folder.
        SevenZipHeader header;
        header.byte(0x01).byte(0x04);
        header.byte(0x06).number(0).number(1).byte(0x09).number(3).byte(0x00);
        header.byte(0x07).byte(0x0B).number(1).byte(0).number(1).byte(0x01).byte(0x00);
        header.byte(0x0C).number(3).byte(0x00);
        header.byte(0x08).byte(0x0D).number(2).byte(0x09).number(9).byte(0x00).byte(0x00);
        cases.push_back({"substreams_exceed_folder", buildSevenZip(Bytes{1, 2, 3}, header.bytes()),
                         ArchiveError::Corrupt});
    }
    {
        // An encoded header pointing at itself: decodes to garbage.
        SevenZipHeader header;
        header.byte(0x17);
        header.byte(0x06).number(0).number(1).byte(0x09).number(3).byte(0x00);
        header.byte(0x07).byte(0x0B).number(1).byte(0).number(1).byte(0x01).byte(0x00);
        header.byte(0x0C).number(3).byte(0x00).byte(0x00);
        cases.push_back({"encoded_header_garbage", buildSevenZip(Bytes{0x42, 0, 0}, header.bytes()),
                         ArchiveError::Corrupt});
    }
    return cases;
}

TEST(SevenZipArchiveTest, HostileArchivesGiveTheirError) {
    for (const HostileCase& c : hostileCases()) {
        auto opened = Archive::open(ByteReader(c.archive.data(), c.archive.size()));
        ArchiveError error{};
        if (opened) {
            // Some faults only show when the folder is decoded.
            ASSERT_GT(opened->entryCount(), 0u) << c.name;
            auto bytes = opened->extract(0);
            ASSERT_FALSE(bytes) << c.name;
            error = bytes.error().error;
        } else {
            error = opened.error().error;
            EXPECT_FALSE(opened.error().detail.empty()) << c.name;
        }
        EXPECT_EQ(int(error), int(c.expected)) << c.name << (opened ? "" : " " + opened.error().detail);
    }
}

// Each decode of a folder counts against the archive's budget and a folder
// beyond what is left is refused before it is decoded; the entries of a
// solid folder taken in order decode it once, an entry taken again decodes
// its folder again. (Plain headers: an encoded one must fit the budget too.)
TEST(SevenZipArchiveTest, FoldersDecodeWithinTheArchivesBudget) {
    EXPECT_EQ(linker::sevenzip::kMaxArchiveDecodedBytes, uint64_t(2) << 30);
    const Bytes archive = makePackage(
        {{"a.bin", patternBytes(300, 1)}, {"b.bin", patternBytes(200, 2)}, {"c.bin", patternBytes(100, 3)}},
        {"-ms=off", "-mhc=off"});
    auto sizes = Archive::open(ByteReader(archive.data(), archive.size()));
    ASSERT_TRUE(sizes);
    ASSERT_EQ(sizes->entryCount(), 3u);
    ASSERT_EQ(sizes->database().folders.size(), 3u);
    const uint64_t firstTwo = sizes->entry(0).size + sizes->entry(1).size;

    auto opened = Archive::open(ByteReader(archive.data(), archive.size()), firstTwo);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->extract(0));
    EXPECT_TRUE(opened->extract(1));
    auto third = opened->extract(2);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().error, ArchiveError::TooLarge);
    EXPECT_FALSE(opened->extract(0)) << "decoding a folder again counts again";

    const Bytes solid = makePackage(
        {{"a.bin", patternBytes(300, 1)}, {"b.bin", patternBytes(200, 2)}, {"c.bin", patternBytes(100, 3)}},
        {"-ms=on", "-mhc=off"});
    auto once = Archive::open(ByteReader(solid.data(), solid.size()), 600);
    ASSERT_TRUE(once);
    ASSERT_EQ(once->database().folders.size(), 1u);
    for (size_t entry = 0; entry < 3; ++entry) {
        auto bytes = once->extract(entry);
        ASSERT_TRUE(bytes) << entry;
        EXPECT_EQ(Bytes(bytes->bytes().begin(), bytes->bytes().end()), patternBytes(300 - 100 * entry, 1 + entry));
    }
    EXPECT_FALSE(once->extract(1)) << "taken again, the entry decodes its folder again";
}

// Decoding an encoded header takes its output and its decoder (the
// dictionary, at least 4 KiB, and the state); a budget they do not fit
// refuses the archive before the header is decoded.
TEST(SevenZipArchiveTest, AnEncodedHeaderDecodesWithinTheArchivesBudget) {
    // 7z leaves the header of a single small file plain; three make it
    // encode the header.
    const Bytes archive = makePackage(
        {{"a.bin", patternBytes(300, 1)}, {"b.bin", patternBytes(200, 2)}, {"c.bin", patternBytes(100, 3)}}, {"-mhc=on"});
    auto tight = Archive::open(ByteReader(archive.data(), archive.size()), 4 << 10);
    ASSERT_FALSE(tight);
    EXPECT_EQ(tight.error().error, ArchiveError::TooLarge);
    auto ample = Archive::open(ByteReader(archive.data(), archive.size()), 1 << 20);
    ASSERT_TRUE(ample);
    EXPECT_EQ(ample->entryCount(), 3u);
}

TEST(SevenZipArchiveTest, EntryCrcMismatchIsReported) {
    Bytes archive = storedArchive({{u"a", Bytes{1, 2, 3}}, {u"b", Bytes{4, 5}}});
    archive[32 + 4] ^= 0xFF; // the second file's first byte
    auto opened = Archive::open(ByteReader(archive.data(), archive.size()));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->extract(0));
    auto second = opened->extract(1);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().error, ArchiveError::BadCrc);
}

} // namespace
} // namespace korvalith::testing
