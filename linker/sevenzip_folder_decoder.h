// Decodes one 7z folder: a linear chain of coders (Copy, LZMA, LZMA2 with
// the BCJ x86 and Delta filters above them) over one packed stream, through
// liblzma's raw decoder.
#pragma once

#include "linker/sevenzip_archive.h"

#include <cstdint>
#include <span>
#include <vector>

namespace Zyn::Linker::Detail::SevenZip {

// 7z method ids.
inline constexpr uint64_t kMethodCopy = 0x00;
inline constexpr uint64_t kMethodDelta = 0x03;
inline constexpr uint64_t kMethodLzma2 = 0x21;
inline constexpr uint64_t kMethodLzma = 0x030101;
inline constexpr uint64_t kMethodBcjX86 = 0x03030103;

// The folder's final output. `packed` is the folder's packed stream; the
// output is checked against the folder's unpack size and, when the folder
// has one, its CRC.
Expected<std::vector<uint8_t>, ArchiveFailure> decodeFolder(const Folder& folder, std::span<const uint8_t> packed);

} // namespace Zyn::Linker::Detail::SevenZip
