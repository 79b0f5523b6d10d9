/*
 * Makes 7z archives for tests in two ways. One writes files into a temporary directory, runs the
 * 7z tool on them and reads the result back. The other lays out the bytes directly: SevenZipHeader
 * collects the header, and buildSevenZip puts the signature header and the packed bytes before it
 * and fills in both CRCs. storedArchive and withLzma2DictionaryProperty both end in buildSevenZip,
 * so their checksums match the bytes they hold. Problems are reported as test failures, not
 * exceptions, and the caller still gets a value back.
 */
#include "tests/support/package_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace korvalith::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so the name needs a writable string of its own and is
    // stored only after the call.
    std::string pattern = (fs::temp_directory_path() / "korvalith-linker-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create a temporary directory";
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code does not throw on a failed removal, as a destructor must
    // not.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& relative, const Bytes& bytes) const {
    const fs::path full = fs::path(path_) / relative;
    // An ofstream creates no directories, so the parents have to exist before it opens the file.
    fs::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return full.string();
}

Bytes readFile(const std::string& path) {
    // A file that cannot be opened gives empty bytes, not an error.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes makePackage(const std::vector<PackageFile>& files, const std::vector<std::string>& switches) {
    TempDir dir;
    fs::create_directories(fs::path(dir.path()) / "content");
    // 7z runs inside content so that entry names are relative to it. The archive and the log go
    // one level up, where they cannot become entries themselves.
    std::string command = "cd '" + dir.path() + "/content' && 7z a -t7z -bd -y";
    for (const std::string& option : switches) command += " " + option;
    command += " ../package.7z";
    for (const PackageFile& file : files) {
        if (!file.path.empty() && file.path.back() == '/') fs::create_directories(fs::path(dir.path()) / "content" / file.path);
        else dir.write("content/" + file.path, file.bytes);
        // Paths stand between single quotes for the shell, so a path must not hold one. Switches
        // are added unquoted, and one string may carry several.
        command += " '" + file.path + "'";
    }
    // 7z keeps the modification time of each entry, and of each folder it
    // walks: one fixed time on everything, set once all is written (a
    // folder's time moves with what is made in it), makes the same files
    // the same archive whenever it is made.
    const timespec fixedTime{1577836800, 0}; // 2020-01-01 00:00:00 UTC
    // utimensat takes the access time first and the modification time second.
    const timespec times[2] = {fixedTime, fixedTime};
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(fs::path(dir.path()) / "content"))
        utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
    command += " > ../7z.log 2>&1";
    const int status = std::system(command.c_str());
    if (status != 0) {
        ADD_FAILURE() << "7z failed (" << status << "): " << command << "\n"
                      << std::string(reinterpret_cast<const char*>(readFile(dir.path() + "/7z.log").data()));
        return {};
    }
    return readFile(dir.path() + "/package.7z");
}

SevenZipHeader& SevenZipHeader::byte(uint8_t value) {
    bytes_.push_back(value);
    return *this;
}

SevenZipHeader& SevenZipHeader::number(uint64_t value) {
    // Shortest form: n extra bytes carry the low 8n bits, the first byte has
    // n leading ones and the value's high bits.
    for (int extra = 0; extra <= 8; ++extra) {
        // With n extra bytes the first byte has 7 - n bits left for the value. For 200, no extra
        // byte is too few (200 >= 128), one is enough (0 < 64), and the bytes are 0x80 0xC8. Eight
        // extra bytes are handled apart because a shift by 64 is undefined.
        const int highBits = extra == 8 ? 0 : 7 - extra;
        if (extra < 8 && (value >> (8 * extra)) >= (uint64_t(1) << highBits)) continue;
        const uint8_t ones = uint8_t(0xFF00 >> extra);
        const uint8_t high = extra == 8 ? 0 : uint8_t(value >> (8 * extra));
        bytes_.push_back(uint8_t(ones | high));
        for (int i = 0; i < extra; ++i) bytes_.push_back(uint8_t(value >> (8 * i)));
        return *this;
    }
    return *this;
}

SevenZipHeader& SevenZipHeader::u32(uint32_t value) {
    appendU32(bytes_, value);
    return *this;
}

SevenZipHeader& SevenZipHeader::raw(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

SevenZipHeader& SevenZipHeader::name(const std::u16string& name) {
    // The zero unit is what separates names that follow each other in one list.
    for (char16_t c : name) appendU16(bytes_, uint16_t(c));
    appendU16(bytes_, 0);
    return *this;
}

uint32_t crc32Of(const Bytes& bytes) {
    return lzma_crc32(bytes.data(), bytes.size(), 0);
}

Bytes buildSevenZip(const Bytes& packed, const Bytes& header, const uint32_t* headerCrc) {
    Bytes out = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
    Bytes start;
    // The header's offset is counted from the end of the 32-byte signature header (8 bytes of
    // signature and version, 4 of CRC, 20 of start header), so it equals the packed size.
    const uint64_t offset = packed.size();
    const uint64_t size = header.size();
    for (int i = 0; i < 8; ++i) start.push_back(uint8_t(offset >> (8 * i)));
    for (int i = 0; i < 8; ++i) start.push_back(uint8_t(size >> (8 * i)));
    // The start header's own CRC is taken after this word is in place, so it holds even when the
    // header CRC is overridden.
    appendU32(start, headerCrc != nullptr ? *headerCrc : crc32Of(header));
    appendU32(out, crc32Of(start));
    out.insert(out.end(), start.begin(), start.end());
    out.insert(out.end(), packed.begin(), packed.end());
    out.insert(out.end(), header.begin(), header.end());
    return out;
}

Bytes withLzma2DictionaryProperty(const Bytes& archive, uint8_t property) {
    auto u64At = [&](size_t offset) {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value |= uint64_t(archive[offset + i]) << (8 * i);
        return value;
    };
    constexpr size_t kStart = 32; // the signature header's size
    if (archive.size() < kStart) {
        ADD_FAILURE() << "not an archive";
        return archive;
    }
    const uint64_t offset = u64At(12), size = u64At(20);
    // The sum of offset and size could wrap around in 64 bits. Comparing by subtraction, offset
    // first, avoids that.
    if (offset > archive.size() - kStart || size > archive.size() - kStart - offset) {
        ADD_FAILURE() << "header outside the archive";
        return archive;
    }
    const Bytes packed(archive.begin() + kStart, archive.begin() + kStart + offset);
    Bytes header(archive.begin() + kStart + offset, archive.begin() + kStart + offset + size);
    // The coder record: flags (id size 1, with properties), id 0x21, one
    // property byte.
    const Bytes coder = {0x21, 0x21, 0x01};
    const auto found = std::search(header.begin(), header.end(), coder.begin(), coder.end());
    // At least four bytes must be left from the match on, since the property is the fourth.
    if (header.empty() || header[0] != 0x01 || found == header.end() || header.end() - found < 4) {
        ADD_FAILURE() << "no plain header with an LZMA2 coder";
        return archive;
    }
    found[3] = property;
    // Rebuilding renews both CRCs, which the changed byte would otherwise contradict.
    return buildSevenZip(packed, header);
}

Bytes storedArchive(const std::vector<StoredFile>& files) {
    Bytes packed;
    std::vector<const StoredFile*> streams;
    for (const StoredFile& file : files) {
        // An empty file has no stream. It appears only in the file list below, marked by a bit.
        if (file.bytes.empty()) continue;
        streams.push_back(&file);
        packed.insert(packed.end(), file.bytes.begin(), file.bytes.end());
    }
    SevenZipHeader header;
    header.byte(0x01);
    if (!streams.empty()) {
        header.byte(0x04);
        header.byte(0x06).number(0).number(1).byte(0x09).number(packed.size()).byte(0x00);
        header.byte(0x07).byte(0x0B).number(1).byte(0);
        header.number(1).byte(0x01).byte(0x00); // one simple coder: Copy
        header.byte(0x0C).number(packed.size()).byte(0x00);
        header.byte(0x08).byte(0x0D).number(streams.size());
        if (streams.size() > 1) {
            header.byte(0x09);
            // The last size is left out, because a reader gets it from the folder's total. Files
            // of 3, 5 and 4 bytes write 3 and 5.
            for (size_t i = 0; i + 1 < streams.size(); ++i) header.number(streams[i]->bytes.size());
        }
        header.byte(0x0A).byte(1);
        for (const StoredFile* file : streams) header.u32(crc32Of(file->bytes));
        header.byte(0x00).byte(0x00);
    }
    header.byte(0x05).number(files.size());
    if (streams.size() != files.size()) {
        // One bit per file, highest bit first, set for files without a stream. Three files with
        // the middle one empty give 0x40.
        Bytes bits((files.size() + 7) / 8);
        for (size_t i = 0; i < files.size(); ++i)
            if (files[i].bytes.empty()) bits[i / 8] |= uint8_t(0x80 >> (i % 8));
        header.byte(0x0E).number(bits.size()).raw(bits);
    }
    // The names are collected apart because their size in bytes has to come before them.
    SevenZipHeader names;
    names.byte(0);
    for (const StoredFile& file : files) names.name(file.name);
    header.byte(0x11).number(names.bytes().size()).raw(names.bytes());
    header.byte(0x00).byte(0x00);
    return buildSevenZip(packed, header.bytes());
}

} // namespace korvalith::testing
