// Test packages: real 7z archives made with Debian's 7z tool, and crafted
// archives whose header bytes a test writes itself (for hostile input).
#pragma once

#include "tests/support/assembly_writer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvalith::testing {

struct PackageFile {
    std::string path; // relative, '/'-separated; empty bytes with a trailing '/' make a directory
    Bytes bytes;
};

// Writes the files under a fresh temporary directory and runs
// `7z a -t7z <switches> <archive> <paths in order>` there, every entry with
// the same fixed modification time, so that the same files give the same
// bytes. Fails the test when the tool is missing or reports an error.
Bytes makePackage(const std::vector<PackageFile>& files, const std::vector<std::string>& switches);

// A temporary directory removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string write(const std::string& relative, const Bytes& bytes) const;

private:
    std::string path_;
};

Bytes readFile(const std::string& path);

// The archive (made with "-m0=LZMA2" and "-mhc=off", so that its header is
// plain) with the dictionary property of its one LZMA2 coder replaced:
// the data stays as it was, the archive declares another dictionary
// (property 40 declares the largest, 4 GiB - 1). Fails the test when the
// coder is not found.
Bytes withLzma2DictionaryProperty(const Bytes& archive, uint8_t property);

// Header bytes of a crafted 7z archive.
class SevenZipHeader {
public:
    SevenZipHeader& byte(uint8_t value);
    SevenZipHeader& number(uint64_t value); // 7z variable-length number
    SevenZipHeader& u32(uint32_t value);
    SevenZipHeader& raw(const Bytes& bytes);
    SevenZipHeader& name(const std::u16string& name); // UTF-16LE with terminator
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// Signature header (with correct start-header CRC), the packed bytes, then
// the header; `headerCrc` overrides the next-header CRC when given.
Bytes buildSevenZip(const Bytes& packed, const Bytes& header, const uint32_t* headerCrc = nullptr);

uint32_t crc32Of(const Bytes& bytes);

// A plain header describing one stored (Copy) folder that holds the given
// files' bytes back to back in `packed`, with CRCs and names.
struct StoredFile {
    std::u16string name;
    Bytes bytes;
};
Bytes storedArchive(const std::vector<StoredFile>& files);

} // namespace korvalith::testing
