// LZMA blobs: a small header followed by a raw LZMA stream, for data the
// package module stores outside 7z archives. Kinds of header:
//   0  none; the 5 property bytes travel separately, in the caller's buffer
//   1  the 5 property bytes
//   2  u32 unpacked size (little-endian), then the 5 property bytes
//   3  u64 unpacked size (little-endian), then the 5 property bytes
// Sizes read from a blob are untrusted: decoding never allocates more than
// the data decodes to, and never more than the caller's limit.
#pragma once

#include "linker/package/sevenzip_archive.h"

#include <cstdint>
#include <ostream>
#include <span>
#include <string>

namespace korvalith::linker {

enum class LzmaBlobKind : uint32_t { SeparateProperties = 0, Properties = 1, Size32 = 2, Size64 = 3 };

inline constexpr size_t kLzmaPropertiesSize = 5;

// The encoder's properties, field for field over the encoder's defaults: a
// negative value (0 for the dictionary) keeps what the level gives. The
// thread count is accepted for compatibility; the encoder runs on the
// calling thread.
struct LzmaEncoderSettings {
    int32_t level = 5;
    uint32_t dictionarySize = 0;
    int32_t literalContextBits = -1;
    int32_t literalPositionBits = -1;
    int32_t positionBits = -1;
    int32_t fastBytes = -1;
    int32_t threadCount = -1;
};
static_assert(sizeof(LzmaEncoderSettings) == 7 * 4);

// Where encoded bytes go; false when the destination refuses them.
class LzmaOutStream {
public:
    virtual ~LzmaOutStream() = default;
    virtual bool write(std::span<const uint8_t> bytes) = 0;
};

class StdOutStream final : public LzmaOutStream {
public:
    explicit StdOutStream(std::ostream& out) : out_(out) {}
    bool write(std::span<const uint8_t> bytes) override;

private:
    std::ostream& out_;
};

class StringOutStream final : public LzmaOutStream {
public:
    explicit StringOutStream(std::string& bytes) : bytes_(bytes) {}
    bool write(std::span<const uint8_t> bytes) override;

private:
    std::string& bytes_;
};

// Encodes the buffers one after the other as one stream. For kind 0 the
// property bytes go to `separateProperties` (which must then hold 5 bytes);
// kind 2 refuses more than 4 GiB - 1 of input.
bool lzmaCompress(LzmaBlobKind kind, LzmaOutStream& out, std::span<const std::span<const uint8_t>> buffers,
                  const LzmaEncoderSettings& settings, uint8_t* separateProperties = nullptr);
bool lzmaCompressBuffer(LzmaBlobKind kind, LzmaOutStream& out, std::span<const uint8_t> data,
                        const LzmaEncoderSettings& settings, uint8_t* separateProperties = nullptr);

// Decodes into the caller's buffer of *destinationSize bytes and sets it to
// the count produced. True when the data decodes without error up to its end
// or until the buffer is full, and, for kinds 2 and 3, when no more than the
// declared size comes out. Kind 0 reads its properties from
// `separateProperties` (false when null).
bool lzmaDecompress(LzmaBlobKind kind, uint8_t* destination, uint64_t* destinationSize, std::span<const uint8_t> source,
                    const uint8_t* separateProperties = nullptr);

// Kind 3 reads the 13-byte header, every other kind the 9-byte header of
// kind 2; `bytes` becomes the declared number of unpacked bytes. False, with
// `bytes` emptied, when the declared size exceeds `maxSize` or the data does
// not decode to exactly that size.
bool lzmaDecompressToString(LzmaBlobKind kind, std::string& bytes, std::span<const uint8_t> source,
                            uint64_t maxSize = sevenzip::kMaxArchiveDecodedBytes);

} // namespace korvalith::linker
