// Decodes one 7z folder: a linear chain of coders (Copy, LZMA, LZMA2 with
// the BCJ x86 and Delta filters above them) over one packed stream, through
// liblzma's raw decoder. The output is decoded front to back in the pieces
// the caller asks for, so that only those pieces are ever held.
#pragma once

#include "linker/aligned_block.h"
#include "linker/package/sevenzip_archive.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace korvalith::linker::sevenzip {

// 7z method ids.
inline constexpr uint64_t kMethodCopy = 0x00;
inline constexpr uint64_t kMethodDelta = 0x03;
inline constexpr uint64_t kMethodLzma2 = 0x21;
inline constexpr uint64_t kMethodLzma = 0x030101;
inline constexpr uint64_t kMethodBcjX86 = 0x03030103;

class FolderDecoder {
public:
    // Checks the folder's coder chain and starts decoding. `packed` is the
    // folder's packed stream; it must outlive the decoder.
    static Expected<FolderDecoder, ArchiveFailure> open(const Folder& folder, std::span<const uint8_t> packed);

    FolderDecoder(FolderDecoder&&) noexcept;
    FolderDecoder& operator=(FolderDecoder&&) noexcept;
    ~FolderDecoder();

    uint64_t size() const { return size_; }         // the folder's unpack size
    uint64_t position() const { return position_; } // output decoded so far

    // The next bytes of the output into `out`, which must not reach past
    // the folder's size.
    std::optional<ArchiveFailure> read(std::span<uint8_t> out);
    std::optional<ArchiveFailure> skip(uint64_t length);
    // At the end of the output: the packed data ends there too, and the
    // output matches the folder's CRC.
    std::optional<ArchiveFailure> finish();

private:
    struct Lzma;
    FolderDecoder(const Folder& folder, std::span<const uint8_t> packed);

    std::span<const uint8_t> packed_;
    std::unique_ptr<Lzma> lzma_; // null when the folder only copies its packed stream
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    std::optional<uint32_t> expectedCrc_;
    uint32_t crc_ = 0; // of the output so far
    bool ended_ = false; // the decoder has seen the end of its stream
};

// What decoding the folder takes besides its output: liblzma's state and
// its dictionary, which is capped at the folder's unpack size (no match
// reaches back further than the bytes already produced); 0 for a folder
// that only copies. Checks the coder chain as open() does and allocates
// nothing, so a caller can refuse a folder before it is opened.
Expected<uint64_t, ArchiveFailure> decoderMemory(const Folder& folder, uint64_t packedSize);

// The next `length` bytes of the folder's output in a block of their own,
// extended in bounded steps as they are decoded: a declared size that the
// data does not back is never made usable in full.
Expected<AlignedBlock, ArchiveFailure> readBlock(FolderDecoder& decoder, uint64_t length);

// The folder's whole output, checked against its unpack size and, when the
// folder has one, its CRC.
Expected<AlignedBlock, ArchiveFailure> decodeFolder(const Folder& folder, std::span<const uint8_t> packed);

} // namespace korvalith::linker::sevenzip
