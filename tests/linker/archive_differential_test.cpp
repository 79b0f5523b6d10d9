// The project's own 7z reader against an independent one (libarchive): every
// fixture package, and every archive of the push fuzzer's seeds, regression
// inputs and this test run's new inputs that the own reader reads whole,
// must list the same entries with the same bytes through both.
#include "linker/package/sevenzip_archive.h"

#include "tests/support/package_fixture.h"
#include "korvalith_test_paths.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace korvalith::testing {
namespace {

using linker::sevenzip::Archive;

struct ListedEntry {
    std::u32string name;
    bool directory = false;
    Bytes bytes;
};

// What one decode of a fuzzer's archive may unpack, and the largest file
// taken as one (the fuzzer makes none near it).
constexpr uint64_t kDecodeBudget = uint64_t(64) << 20;
constexpr size_t kMaxCorpusFileBytes = size_t(4) << 20;

std::u32string widen(const std::u16string& name) {
    std::u32string wide;
    for (size_t i = 0; i < name.size(); ++i) {
        const char32_t unit = name[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            wide.push_back(0x10000 + ((unit - 0xD800) << 10) + (name[i + 1] - 0xDC00));
            ++i;
        } else {
            wide.push_back(unit);
        }
    }
    return wide;
}

// Well-formed UTF-8 (what libarchive hands out) to code points.
std::u32string fromUtf8(const std::string& text) {
    std::u32string wide;
    for (size_t i = 0; i < text.size();) {
        const uint8_t lead = uint8_t(text[i]);
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (int k = 1; k < length && i + k < text.size(); ++k) code = (code << 6) | (uint8_t(text[i + k]) & 0x3F);
        wide.push_back(code);
        i += size_t(length);
    }
    return wide;
}

std::u32string trimmed(std::u32string name) {
    while (!name.empty() && name.back() == U'/') name.pop_back();
    return name;
}

// The own reader: every entry with its bytes, or nothing when the archive
// does not open or an entry does not decode.
std::optional<std::vector<ListedEntry>> listOwn(const Bytes& bytes) {
    auto archive = Archive::open(ByteReader(bytes.data(), bytes.size()), kDecodeBudget);
    if (!archive) return std::nullopt;
    std::vector<ListedEntry> entries;
    for (size_t i = 0; i < archive->entryCount(); ++i) {
        auto extracted = archive->extract(i);
        if (!extracted) return std::nullopt;
        const auto& block = extracted.value();
        ListedEntry entry{trimmed(widen(archive->entry(i).name)), archive->entry(i).isDirectory,
                          Bytes(block.data(), block.data() + block.size())};
        entries.push_back(std::move(entry));
    }
    return entries;
}

// libarchive's reading of the same bytes; the failure text when it fails.
std::vector<ListedEntry> listOracle(const Bytes& bytes, std::string& failure) {
    // libarchive converts the archive's UTF-16 names through the locale's
    // character set; this process reads them as UTF-8.
    static const bool utf8Names = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    EXPECT_TRUE(utf8Names);
    std::vector<ListedEntry> entries;
    struct archive* reader = archive_read_new();
    archive_read_support_format_7zip(reader);
    archive_read_support_filter_all(reader);
    if (archive_read_open_memory(reader, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        failure = archive_error_string(reader) ? archive_error_string(reader) : "open";
        archive_read_free(reader);
        return entries;
    }
    struct archive_entry* header = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader, &header);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            failure = archive_error_string(reader) ? archive_error_string(reader) : "header";
            break;
        }
        ListedEntry entry;
        const char* name = archive_entry_pathname_utf8(header);
        entry.name = trimmed(fromUtf8(name != nullptr ? name : ""));
        entry.directory = archive_entry_filetype(header) == AE_IFDIR;
        uint8_t chunk[65536];
        for (;;) {
            const la_ssize_t read = archive_read_data(reader, chunk, sizeof chunk);
            if (read < 0) {
                failure = archive_error_string(reader) ? archive_error_string(reader) : "data";
                break;
            }
            if (read == 0) break;
            entry.bytes.insert(entry.bytes.end(), chunk, chunk + read);
        }
        entries.push_back(std::move(entry));
        if (!failure.empty()) break;
    }
    archive_read_free(reader);
    return entries;
}

std::string printable(const std::u32string& name) {
    std::string text;
    for (char32_t c : name) text += c < 128 ? char(c) : '?';
    return text;
}

// Both readers agree on the archive; `what` names it in failures.
void expectSameListing(const Bytes& bytes, const std::vector<ListedEntry>& own, const std::string& what) {
    std::string failure;
    const std::vector<ListedEntry> oracle = listOracle(bytes, failure);
    EXPECT_TRUE(failure.empty()) << what << ": libarchive: " << failure;
    ASSERT_EQ(oracle.size(), own.size()) << what;
    for (size_t i = 0; i < own.size(); ++i) {
        EXPECT_EQ(oracle[i].name, own[i].name) << what << " entry " << i << " " << printable(own[i].name);
        EXPECT_EQ(oracle[i].directory, own[i].directory) << what << " entry " << i;
        EXPECT_EQ(oracle[i].bytes, own[i].bytes) << what << " entry " << i << " " << printable(own[i].name);
    }
}

Bytes patterned(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = i % 9 == 0 ? uint8_t(random()) : uint8_t(i * 7 / 128);
    return bytes;
}

// x86-like bytes, so that BCJ has calls to convert.
Bytes codeLike(size_t size) {
    Bytes bytes = patterned(size, 11);
    for (size_t i = 0; i + 5 < size; i += 13) bytes[i] = 0xE8;
    return bytes;
}

std::vector<PackageFile> fixtureFiles() {
    return {
        {"assemblies/content/0000/graph.kvxasm", simpleAssembly({1, 2, 3}, {10, 11})},
        {"assemblies/content/0000/desc.xml", Bytes{'<', 'k', '/', '>'}},
        {"assemblies/content/0000/thumbnail.png", patterned(3000, 1)},
        {"assemblies/content/0000/textures/big.raw", patterned(300000, 2)},
        {"assemblies/content/0000/code.bin", codeLike(50000)},
        {"assemblies/content/0000/empty.txt", {}},
        {"assemblies/content/0000/dir/", {}},
        {"assemblies/content/0000/\xC3\xA9t\xC3\xA9.bin", Bytes{1, 2, 3}},
    };
}

TEST(ArchiveDifferentialTest, FixturePackagesReadAlike) {
    const std::vector<std::vector<std::string>> switchSets = {
        {"-m0=LZMA"},
        {"-m0=LZMA2", "-ms=on"},
        {"-m0=LZMA2", "-ms=off"},
        {"-m0=LZMA", "-mhc=off"},
        {"-m0=Copy"},
        {"-m0=Copy", "-mhc=off"},
        {"-m0=BCJ", "-m1=LZMA"},
        {"-m0=Delta:4", "-m1=LZMA2"},
        {"-m0=LZMA2:d=64k", "-ms=2f"},
        {"-m0=LZMA:d=1m:lc=0:lp=2:pb=0"},
    };
    for (const auto& switches : switchSets) {
        std::string what;
        for (const std::string& option : switches) what += option + " ";
        const Bytes package = makePackage(fixtureFiles(), switches);
        ASSERT_FALSE(package.empty()) << what;
        const auto own = listOwn(package);
        ASSERT_TRUE(own.has_value()) << what;
        EXPECT_EQ(own->size(), fixtureFiles().size()) << what;
        expectSameListing(package, *own, what);
    }
}

TEST(ArchiveDifferentialTest, CraftedStoredArchivesReadAlike) {
    const std::vector<std::vector<StoredFile>> archives = {
        {{u"assemblies/content/0000/a.kvxasm", simpleAssembly({1}, {})}},
        {{u"empty", {}}, {u"one", Bytes{1}}, {u"two", Bytes{2, 2}}},
        {{u"\u00e9\U0001F600.bin", Bytes{7, 7, 7}}},
    };
    for (size_t i = 0; i < archives.size(); ++i) {
        const Bytes archive = storedArchive(archives[i]);
        const auto own = listOwn(archive);
        ASSERT_TRUE(own.has_value()) << i;
        expectSameListing(archive, *own, "stored archive " + std::to_string(i));
    }
}

// The push fuzzer's seeds, its regression inputs and what this test run's
// fuzzing of it added (tests/fuzz/CMakeLists.txt empties that before every
// run; nothing when the fuzzer is not built or not run).
TEST(ArchiveDifferentialTest, FuzzCorpusArchivesReadAlike) {
    namespace fs = std::filesystem;
    const fs::path fuzzDir = KORVALITH_FUZZ_DIR;
    const fs::path regressions = fs::path(KORVALITH_SOURCE_DIR) / "tests" / "fuzz" / "regressions";
    std::vector<fs::path> files;
    for (const fs::path& dir : {fuzzDir / "seeds" / "fuzz_linker_push", regressions / "fuzz_linker_push",
                                fuzzDir / "found" / "fuzz_linker_push"}) {
        std::error_code error;
        for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file(error)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());

    size_t compared = 0;
    for (const fs::path& file : files) {
        std::error_code error;
        if (fs::file_size(file, error) > kMaxCorpusFileBytes || error) continue;
        const Bytes bytes = readFile(file.string());
        if (bytes.size() < 2 || bytes[0] != '7' || bytes[1] != 'z') continue;
        const auto own = listOwn(bytes);
        if (!own) continue;
        expectSameListing(bytes, *own, file.filename().string());
        ++compared;
    }
    RecordProperty("compared", int(compared));
}

} // namespace
} // namespace korvalith::testing
