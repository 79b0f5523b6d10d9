// Package pushes: routing of archive entries to the assembly push and the
// archive callbacks, and unreadable packages.
#include "linker/package/package_archive.h"

#include "tests/linker/linker_session.h"
#include "tests/support/package_fixture.h"

#include <gtest/gtest.h>

namespace korvalith::testing {
namespace {

const Bytes kPng = {0x89, 'P', 'N', 'G', 1, 2, 3};
const Bytes kXml = {'<', 'g', 'r', 'a', 'p', 'h', '/', '>'};

TEST(PackageReaderTest, RoutesEntriesOfARealPackage) {
    const Bytes package = makePackage(
        {
            {"assemblies/content/0000/first.kvxasm", simpleAssembly({1}, {5})},
            {"assemblies/content/0000/desc.xml", kXml},
            {"assemblies/content/0000/sub/icon.png", kPng},
            {"assemblies/content/0000/second.kvxasm", simpleAssembly({2}, {6})},
            {"assemblies/content/0000/SHOUT.KVXASM", Bytes{1, 2, 3}},
            {"other/ignored.kvxasm", simpleAssembly({3}, {})},
            {"assemblies/content/0000/empty.bin", {}},
        },
        {"-m0=LZMA2", "-ms=on"});
    LinkerSession session;
    session.recordAll();
    ASSERT_EQ(session.push(package, 42), 0u);

    const Recorder& recorded = session.recorder;
    ASSERT_EQ(recorded.assemblies.size(), 2u);
    std::vector<std::u16string> assemblyNames = {recorded.assemblies[0].name, recorded.assemblies[1].name};
    std::sort(assemblyNames.begin(), assemblyNames.end());
    EXPECT_EQ(assemblyNames, (std::vector<std::u16string>{u"first", u"second"}));
    EXPECT_EQ(recorded.assemblies[0].bytes.size(), simpleAssembly({1}, {5}).size());
    ASSERT_EQ(recorded.xml.size(), 1u);
    EXPECT_EQ(recorded.xml[0].name, u"desc");
    EXPECT_EQ(recorded.xml[0].bytes, kXml);
    std::vector<std::u16string> extraPaths;
    for (const RecordedEntry& extra : recorded.extras) extraPaths.push_back(extra.name);
    std::sort(extraPaths.begin(), extraPaths.end());
    EXPECT_EQ(extraPaths, (std::vector<std::u16string>{u"SHOUT.KVXASM", u"sub/icon.png"}));
    EXPECT_TRUE(recorded.extrasByName.empty());

    // Both assemblies became link units with the push's user value, in
    // archive order; their bytes live in the file cache.
    const auto& units = session.state().units;
    ASSERT_EQ(units.size(), 2u);
    for (const auto& unit : units) EXPECT_EQ(unit->userValue, 42u);
    EXPECT_EQ(session.handle->fileCache.count(""), 2u);
}

TEST(PackageReaderTest, ExtrasGoToTheByNameCallbackWhenThePathCallbackIsUnset) {
    const Bytes package = storedArchive({
        {u"assemblies/content/0000/", {}},
        {u"assemblies/content/0000/sub/icon.png", kPng},
        {u"assemblies/content/0000/a.kvxasm", simpleAssembly({1}, {})},
    });
    LinkerSession session;
    session.recordAll();
    session.set(KorvalithLinkerCallbackType_ArchiveExtra, nullptr);
    ASSERT_EQ(session.push(package), 0u);
    ASSERT_EQ(session.recorder.extrasByName.size(), 1u);
    EXPECT_EQ(session.recorder.extrasByName[0].name, u"icon.png");
    EXPECT_EQ(session.recorder.extrasByName[0].bytes, kPng);
    EXPECT_EQ(session.recorder.order, (std::vector<std::string>{"extraByName", "assembly"}));
}

TEST(PackageReaderTest, PackageWithoutAssemblyStillDeliversItsOtherEntries) {
    const Bytes package = storedArchive({
        {u"assemblies/content/0000/thumb.png", kPng},
        {u"assemblies/content/0000/desc.xml", kXml},
    });
    LinkerSession session;
    session.recordAll();
    EXPECT_EQ(session.push(package), KorvalithLinkerErrorCode_PackageWithoutAssembly);
    EXPECT_EQ(session.recorder.order, (std::vector<std::string>{"extra", "xml"}));
}

TEST(PackageReaderTest, UnreadableAndEmptyPackages) {
    LinkerSession session;
    EXPECT_EQ(session.push(Bytes{0x37, 0x7A}), KorvalithLinkerErrorCode_PackageUnreadable);
    EXPECT_EQ(session.push(Bytes{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0, 4, 1, 2}),
              KorvalithLinkerErrorCode_PackageUnreadable);
    EXPECT_EQ(session.push(buildSevenZip({}, {})), KorvalithLinkerErrorCode_PackageWithoutAssembly);
    EXPECT_EQ(session.push(storedArchive({{u"readme.txt", Bytes{1}}})),
              KorvalithLinkerErrorCode_PackageWithoutAssembly);
}

// Option 0 bounds what one push may unpack, in MiB (0 stands for the
// default of 2 GiB): the entry and, while it decodes, its decoder, whose
// dictionary is counted at the size it is allocated, at most the folder's.
// 7z sizes a dictionary to the data (3 MiB here) unless told a smaller one;
// a dictionary declared far beyond the data costs no more than the data.
TEST(PackageReaderTest, WhatAPushUnpacksIsBoundedByOptionZero) {
    Bytes large = simpleAssembly({1}, {});
    large.resize(3 << 20, 0x5A); // bytes after the assembly are not read
    const std::vector<PackageFile> files = {{"assemblies/content/0000/a.kvxasm", large}};
    const Bytes smallDictionary = makePackage(files, {"-m0=LZMA2:d=1m"});
    const Bytes lzma1SmallDictionary = makePackage(files, {"-m0=LZMA:d=1m"});
    const Bytes dataSizedDictionary = makePackage(files, {"-m0=LZMA2", "-mhc=off"});
    const Bytes hugeDictionary = withLzma2DictionaryProperty(dataSizedDictionary, 40);
    ASSERT_LT(dataSizedDictionary.size(), size_t(1) << 20);
    struct Case {
        const char* name;
        const Bytes& package;
        uint64_t mebibytes;
        KorvalithLinkerErrorCode expected;
    };
    const Case cases[] = {
        {"entry alone", smallDictionary, 3, KorvalithLinkerErrorCode_UnpackLimit},
        {"entry and 1 MiB dictionary, without the decoder's state", smallDictionary, 4,
         KorvalithLinkerErrorCode_UnpackLimit},
        {"entry, 1 MiB dictionary and state", smallDictionary, 5, KorvalithLinkerErrorCode_None},
        {"LZMA: entry and 1 MiB dictionary", lzma1SmallDictionary, 4, KorvalithLinkerErrorCode_UnpackLimit},
        {"LZMA: entry, 1 MiB dictionary and state", lzma1SmallDictionary, 5, KorvalithLinkerErrorCode_None},
        {"entry and 3 MiB dictionary", dataSizedDictionary, 6, KorvalithLinkerErrorCode_UnpackLimit},
        {"entry, 3 MiB dictionary and state", dataSizedDictionary, 7, KorvalithLinkerErrorCode_None},
        {"4 GiB dictionary declared, capped at 3 MiB", hugeDictionary, 6, KorvalithLinkerErrorCode_UnpackLimit},
        {"4 GiB dictionary declared, capped at 3 MiB, and state", hugeDictionary, 7, KorvalithLinkerErrorCode_None},
        {"default option", hugeDictionary, 0, KorvalithLinkerErrorCode_None},
    };
    for (const Case& c : cases) {
        LinkerSession session;
        session.option(KorvalithLinkerContextOption_MaxUnpackMiB, c.mebibytes);
        EXPECT_EQ(session.push(c.package), c.expected) << c.name;
        if (c.expected == KorvalithLinkerErrorCode_None) continue;
        // Refused before anything is decoded, with the over-limit message.
        EXPECT_TRUE(session.handle->fileCache.empty()) << c.name;
        ASSERT_FALSE(session.state().target.messages.empty()) << c.name;
        EXPECT_EQ(session.state().target.messages.back().code, 12309u) << c.name;
    }
}

// Entries that each fit option 0 but share one solid folder that decodes to
// more: the folder is refused before it is decoded, for its size, with the
// message that says so.
TEST(PackageReaderTest, ASolidFolderBeyondOptionZeroIsRefusedForItsSize) {
    const Bytes filler(3 << 20, 0x5A);
    const Bytes package = makePackage({{"assemblies/content/0000/a.kvxasm", simpleAssembly({1}, {})},
                                       {"assemblies/content/0000/one.bin", filler},
                                       {"assemblies/content/0000/two.bin", filler}},
                                      {"-m0=LZMA2", "-ms=on"});
    LinkerSession session;
    session.recordAll();
    session.option(KorvalithLinkerContextOption_MaxUnpackMiB, 4);
    EXPECT_EQ(session.push(package), KorvalithLinkerErrorCode_UnpackLimit);
    EXPECT_TRUE(session.recorder.extras.empty());
    session.link();
    const auto& messages = session.recorder.messages;
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [](const auto& message) { return message.second.starts_with("L12309 "); }));
}

// What the handle keeps between pushes and the link (the package's
// assembly entries and the files pushed by path) counts against option 0
// over all the pushes before a link; a link gives it all back. (The
// packages of these tests have a small dictionary, so that a decoder fits
// beside the 3 MiB entry.)
TEST(PackageReaderTest, WhatAHandleKeepsBeforeALinkIsBoundedByOptionZero) {
    Bytes large = simpleAssembly({1}, {});
    large.resize(3 << 20, 0x5A);
    const Bytes package = makePackage({{"assemblies/content/0000/a.kvxasm", large}}, {"-m0=LZMA2:d=64k"});
    LinkerSession session;
    session.recordMessages();
    session.option(KorvalithLinkerContextOption_MaxUnpackMiB, 4);
    ASSERT_EQ(session.push(package), 0u);
    EXPECT_EQ(session.push(package), KorvalithLinkerErrorCode_UnpackLimit);
    EXPECT_EQ(session.state().units.size(), 1u);
    EXPECT_EQ(session.handle->fileCache.size(), 1u);
    EXPECT_EQ(session.link(), KorvalithLinkerErrorCode_None);
    ASSERT_FALSE(session.recorder.messages.empty());
    EXPECT_EQ(session.recorder.messages.back().second,
              "L12309 the assemblies pushed since the last link unpack to more than the linker allows.");
    EXPECT_EQ(session.push(package), 0u);

    // Files pushed by path: the same path again is the cached copy.
    TempDir directory;
    const std::string first = directory.write("first.kvxasm", large);
    const std::string second = directory.write("second.kvxasm", large);
    LinkerSession files;
    files.option(KorvalithLinkerContextOption_MaxUnpackMiB, 4);
    ASSERT_EQ(korvalithLinkerHandlePushAssemblyFileA(files.handle, first.c_str()), 0u);
    ASSERT_EQ(korvalithLinkerHandlePushAssemblyFileA(files.handle, first.c_str()), 0u);
    EXPECT_EQ(korvalithLinkerHandlePushAssemblyFileA(files.handle, second.c_str()),
              KorvalithLinkerErrorCode_AssemblyRejected);
    EXPECT_EQ(files.state().units.size(), 2u);
    EXPECT_EQ(files.handle->fileCache.size(), 1u);
}

// A package entry whose assembly is refused is not kept: nothing can point
// into it, and it must not use up the budget of the pushes that follow.
TEST(PackageReaderTest, ARefusedAssemblyEntryIsNotKept) {
    Bytes refused(3 << 20, 0x5A);
    Bytes taken = simpleAssembly({1}, {});
    taken.resize(3 << 20, 0x5A);
    const Bytes refusedPackage = makePackage({{"assemblies/content/0000/a.kvxasm", refused}}, {"-m0=LZMA2:d=64k"});
    const Bytes takenPackage = makePackage({{"assemblies/content/0000/a.kvxasm", taken}}, {"-m0=LZMA2:d=64k"});
    LinkerSession session;
    session.option(KorvalithLinkerContextOption_MaxUnpackMiB, 4);
    EXPECT_EQ(session.push(refusedPackage), KorvalithLinkerErrorCode_AssemblyRejected);
    EXPECT_EQ(session.push(refusedPackage), KorvalithLinkerErrorCode_AssemblyRejected);
    EXPECT_TRUE(session.handle->fileCache.empty());
    EXPECT_EQ(session.push(takenPackage), 0u);
}

TEST(PackageReaderTest, AnEntryThatDoesNotExtractStopsTheWalk) {
    Bytes package = storedArchive({
        {u"assemblies/content/0000/desc.xml", kXml},
        {u"assemblies/content/0000/a.kvxasm", simpleAssembly({1}, {})},
    });
    package[32 + kXml.size() + 30] ^= 0xFF; // inside the assembly's bytes
    LinkerSession session;
    session.recordAll();
    EXPECT_EQ(session.push(package), KorvalithLinkerErrorCode_PackageUnreadable);
    EXPECT_EQ(session.recorder.order, (std::vector<std::string>{"xml"}));
}

TEST(PackageReaderTest, ARefusedAssemblyStopsTheWalkWithItsMessages) {
    const Bytes package = storedArchive({
        {u"assemblies/content/0000/a.kvxasm", simpleAssembly({1}, {})},
        {u"assemblies/content/0000/b.kvxasm", Bytes{'K', 'V'}},
        {u"assemblies/content/0000/c.kvxasm", simpleAssembly({2}, {})},
    });
    LinkerSession session;
    session.recordAll();
    EXPECT_EQ(session.push(package), KorvalithLinkerErrorCode_AssemblyRejected);
    EXPECT_EQ(session.recorder.assemblies.size(), 1u);
    EXPECT_EQ(session.state().units.size(), 1u);
    session.link();
    ASSERT_EQ(session.recorder.messages.size(), 1u);
    EXPECT_EQ(session.recorder.messages[0].second, "L1001 Truncated assembly file.");
}

// Every truncation and corruption of a real package pushed through the
// interface: a status, never a crash.
TEST(PackageReaderTest, DamagedPackagesGiveAStatus) {
    const Bytes package = makePackage({{"assemblies/content/0000/a.kvxasm", simpleAssembly({1, 2}, {3})},
                                       {"assemblies/content/0000/d.xml", kXml}},
                                      {"-m0=BCJ", "-m1=LZMA2"});
    ASSERT_FALSE(package.empty());
    LinkerSession session;
    session.recordAll();
    for (size_t length = 2; length < package.size(); length += 3) {
        const auto status = session.push(Bytes(package.begin(), package.begin() + length));
        EXPECT_EQ(status, KorvalithLinkerErrorCode_PackageUnreadable) << length;
    }
    for (size_t position = 8; position < package.size(); ++position) {
        Bytes damaged = package;
        damaged[position] ^= 0x21;
        const auto status = session.push(damaged);
        EXPECT_TRUE(status == KorvalithLinkerErrorCode_PackageUnreadable) << position << " gave " << status;
        session.link();
    }
}

TEST(PackageArchiveTest, NamesAndLookups) {
    const Bytes package = storedArchive({{u"a/b.txt", Bytes{1}}, {u"c", Bytes{2, 3}}});
    auto archive = korvalith::linker::PackageArchive::openMemory(package, korvalith::linker::kDefaultMaxUnpackMiB << 20);
    ASSERT_TRUE(archive.isOpen());
    EXPECT_EQ(archive.entryCount(), 2u);
    std::u16string name;
    EXPECT_TRUE(archive.entryName(1, name));
    EXPECT_EQ(name, u"c");
    EXPECT_FALSE(archive.entryName(2, name));
    uint32_t index = 9;
    EXPECT_TRUE(archive.findEntry(u"a/b.txt", &index));
    EXPECT_EQ(index, 0u);
    EXPECT_FALSE(archive.findEntry(u"a/b", &index));
    korvalith::linker::AlignedBlock block;
    EXPECT_FALSE(archive.extractEntry(2, block));
    ASSERT_TRUE(archive.extractEntry(1, block));
    EXPECT_EQ(block.size(), 2u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % 64, 0u);
    EXPECT_EQ(korvalith::linker::baseName(u"x/y/z.png"), u"z.png");
    EXPECT_EQ(korvalith::linker::baseName(u"z.png"), u"z.png");

    auto closed = korvalith::linker::PackageArchive::openMemory(Bytes{'7', 'z'}, korvalith::linker::kDefaultMaxUnpackMiB << 20);
    EXPECT_FALSE(closed.isOpen());
    ASSERT_TRUE(closed.failure());
    EXPECT_EQ(closed.failure()->error, linker::sevenzip::ArchiveError::NotAnArchive);
    EXPECT_EQ(closed.entryCount(), 0u);
}

} // namespace
} // namespace korvalith::testing
