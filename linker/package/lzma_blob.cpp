/*
 * Packs data into raw LZMA streams through liblzma and unpacks them again, with a small header in
 * front that carries the coder properties and, for two kinds, the unpacked size. Encoding settles
 * the options and the header before anything is written, then feeds the buffers through one coder
 * whose output leaves in chunks. Decoding parses the header, sets up a raw decoder bounded by the
 * output it may produce, and fills either a fixed buffer or a string that grows. Both directions
 * hold their liblzma state in an LzmaCoder, so early returns release it.
 */
#include "linker/package/lzma_blob.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace korvalith::linker {

namespace {

constexpr size_t kChunkSize = size_t(1) << 16;
// Both 32-bit halves come out as 0xFFFFFFFF in startDecoder, which liblzma takes as "size not
// known".
constexpr uint64_t kUnknownSize = std::numeric_limits<uint64_t>::max();

// A non-zero propertiesOffset is also the width of the size field, since that field is all that
// precedes the properties.
struct BlobHeader {
    size_t propertiesOffset = 0;
    size_t size = 0;                   // bytes before the LZMA stream
    std::optional<uint64_t> unpacked; // declared by kinds 2 and 3
};

uint64_t readLittleEndian(const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) value |= uint64_t(bytes[i]) << (8 * i);
    return value;
}

// An unknown kind and a source shorter than its header both give nullopt; a Size32 blob needs at
// least 4 + 5 = 9 bytes. SeparateProperties gives an all-zero header, so the stream starts at byte
// 0.
std::optional<BlobHeader> readHeader(LzmaBlobKind kind, std::span<const uint8_t> source) {
    BlobHeader header;
    switch (kind) {
    case LzmaBlobKind::SeparateProperties:
        return header;
    case LzmaBlobKind::Properties:
        header.size = kLzmaPropertiesSize;
        break;
    case LzmaBlobKind::Size32:
        header = {4, 4 + kLzmaPropertiesSize, std::nullopt};
        break;
    case LzmaBlobKind::Size64:
        header = {8, 8 + kLzmaPropertiesSize, std::nullopt};
        break;
    default:
        return std::nullopt;
    }
    if (source.size() < header.size) return std::nullopt;
    // For Size32 the bytes 00 01 00 00 read as 256.
    if (header.propertiesOffset != 0) header.unpacked = readLittleEndian(source.data(), header.propertiesOffset);
    return header;
}

// One liblzma coder for the length of one call.
struct LzmaCoder {
    lzma_stream stream = LZMA_STREAM_INIT;
    LzmaCoder() = default;
    // A copy would make lzma_end release the same coder state twice.
    LzmaCoder(const LzmaCoder&) = delete;
    LzmaCoder& operator=(const LzmaCoder&) = delete;
    ~LzmaCoder() { lzma_end(&stream); }
};

// Sets up the raw decoder from the 5 property bytes. No match can reach
// further back than `reach` bytes of output, so the dictionary never needs
// to be larger: a hostile dictionary size does not become an allocation.
bool startDecoder(LzmaCoder& coder, const uint8_t* properties, uint64_t knownSize, uint64_t reach) {
    lzma_filter parsed{LZMA_FILTER_LZMA1, nullptr};
    if (lzma_properties_decode(&parsed, nullptr, properties, kLzmaPropertiesSize) != LZMA_OK) return false;
    // liblzma allocated these options with malloc, as no allocator was given; they are copied so
    // that the allocation can be freed before any later return.
    lzma_options_lzma options = *static_cast<const lzma_options_lzma*>(parsed.options);
    std::free(parsed.options);
    // With a reach of 100 bytes and a 1 GiB dictionary in the properties, needed is 4096 and the
    // dictionary shrinks to 4096.
    const uint64_t needed = std::max<uint64_t>(reach, LZMA_DICT_SIZE_MIN);
    options.dict_size = uint32_t(std::min<uint64_t>(options.dict_size, needed));
    // The end marker may follow a known size and must end an unknown one.
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = uint32_t(knownSize);
    options.ext_size_high = uint32_t(knownSize >> 32);
    const lzma_filter chain[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_raw_decoder(&coder.stream, chain) == LZMA_OK;
}

bool writeAll(LzmaOutStream& out, const uint8_t* bytes, size_t count) {
    return count == 0 || out.write({bytes, count});
}

// Runs the encoder with `action` until it has taken all of its input (RUN)
// or ended the stream (FINISH), passing every full chunk of output on.
bool drainEncoder(LzmaCoder& coder, lzma_action action, LzmaOutStream& out, uint8_t* chunk) {
    for (;;) {
        const lzma_ret ret = lzma_code(&coder.stream, action);
        const size_t produced = kChunkSize - coder.stream.avail_out;
        if (ret != LZMA_OK && ret != LZMA_STREAM_END) return false;
        // A partly filled chunk stays where it is between RUN calls, so several small buffers can
        // share one chunk. At the end of the stream the remainder goes out whatever its length.
        if (coder.stream.avail_out == 0 || ret == LZMA_STREAM_END) {
            if (!writeAll(out, chunk, produced)) return false;
            coder.stream.next_out = chunk;
            coder.stream.avail_out = kChunkSize;
        }
        if (ret == LZMA_STREAM_END) return true;
        // Only RUN may stop once the input is used up. FINISH has to go on until LZMA_STREAM_END,
        // because the encoder still holds output then.
        if (action == LZMA_RUN && coder.stream.avail_in == 0) return true;
    }
}

bool encoderOptions(const LzmaEncoderSettings& settings, lzma_options_lzma& options) {
    const uint32_t level = uint32_t(std::clamp(settings.level, 0, 9));
    // lzma_lzma_preset returns true on failure. It fills every field, so it must run before the
    // overrides below.
    if (lzma_lzma_preset(&options, level)) return false;
    if (settings.dictionarySize != 0)
        options.dict_size = std::max<uint32_t>(settings.dictionarySize, LZMA_DICT_SIZE_MIN);
    // The overrides are not range-checked here. An lc and lp that add up to more than 4 make
    // lzma_properties_encode fail, and lzmaCompress then returns false before writing anything.
    if (settings.literalContextBits >= 0) options.lc = uint32_t(settings.literalContextBits);
    if (settings.literalPositionBits >= 0) options.lp = uint32_t(settings.literalPositionBits);
    if (settings.positionBits >= 0) options.pb = uint32_t(settings.positionBits);
    if (settings.fastBytes >= 0) options.nice_len = uint32_t(settings.fastBytes);
    return true;
}

} // namespace

bool StdOutStream::write(std::span<const uint8_t> bytes) {
    out_.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // The stream's error state persists, so a write after an earlier failure reports false too.
    return bool(out_);
}

bool StringOutStream::write(std::span<const uint8_t> bytes) {
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
}

bool lzmaCompress(LzmaBlobKind kind, LzmaOutStream& out, std::span<const std::span<const uint8_t>> buffers,
                  const LzmaEncoderSettings& settings, uint8_t* separateProperties) {
    // The size field comes before the stream and output is only ever appended, so the total has to
    // be known before encoding starts.
    uint64_t total = 0;
    for (std::span<const uint8_t> buffer : buffers) total += buffer.size();
    if (kind == LzmaBlobKind::SeparateProperties && separateProperties == nullptr) return false;
    if (kind == LzmaBlobKind::Size32 && total > UINT32_MAX) return false;
    if (uint32_t(kind) > uint32_t(LzmaBlobKind::Size64)) return false;

    lzma_options_lzma options;
    if (!encoderOptions(settings, options)) return false;
    const lzma_filter chain[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t header[8 + kLzmaPropertiesSize];
    size_t headerSize = 0;
    if (kind == LzmaBlobKind::Size32 || kind == LzmaBlobKind::Size64) {
        headerSize = kind == LzmaBlobKind::Size32 ? 4 : 8;
        // A total of 300 is stored as 2C 01 00 00 for Size32.
        for (size_t i = 0; i < headerSize; ++i) header[i] = uint8_t(total >> (8 * i));
    }
    // The properties land right behind the size field: at offset 0, 4 or 8.
    if (lzma_properties_encode(&chain[0], header + headerSize) != LZMA_OK) return false;
    // For separate properties headerSize stays 0, so nothing precedes the stream in the output.
    if (kind == LzmaBlobKind::SeparateProperties) std::memcpy(separateProperties, header, kLzmaPropertiesSize);
    else headerSize += kLzmaPropertiesSize;

    LzmaCoder coder;
    if (lzma_raw_encoder(&coder.stream, chain) != LZMA_OK) return false;
    // From here on a failure can leave a partial blob in the output.
    if (!writeAll(out, header, headerSize)) return false;
    std::vector<uint8_t> chunk(kChunkSize);
    uint8_t* chunkBytes = chunk.data();
    coder.stream.next_out = chunkBytes;
    coder.stream.avail_out = kChunkSize;
    for (std::span<const uint8_t> buffer : buffers) {
        // Without input a RUN call makes no progress, which liblzma can report as LZMA_BUF_ERROR,
        // and drainEncoder would treat that as a failure.
        if (buffer.empty()) continue;
        coder.stream.next_in = buffer.data();
        coder.stream.avail_in = buffer.size();
        if (!drainEncoder(coder, LZMA_RUN, out, chunkBytes)) return false;
    }
    // This also produces a valid stream when every buffer was empty. The LZMA1 raw encoder closes
    // it with an end marker, which the kinds without a stored size need for decoding.
    return drainEncoder(coder, LZMA_FINISH, out, chunkBytes);
}

bool lzmaCompressBuffer(LzmaBlobKind kind, LzmaOutStream& out, std::span<const uint8_t> data,
                        const LzmaEncoderSettings& settings, uint8_t* separateProperties) {
    const std::span<const uint8_t> one[1] = {data};
    return lzmaCompress(kind, out, one, settings, separateProperties);
}

bool lzmaDecompress(LzmaBlobKind kind, uint8_t* destination, uint64_t* destinationSize, std::span<const uint8_t> source,
                    const uint8_t* separateProperties) {
    if (destinationSize == nullptr || (destination == nullptr && *destinationSize != 0)) return false;
    const std::optional<BlobHeader> header = readHeader(kind, source);
    if (!header) return false;
    const uint8_t* properties =
        kind == LzmaBlobKind::SeparateProperties ? separateProperties : source.data() + header->propertiesOffset;
    if (properties == nullptr) return false;
    // The capacity is saved before the count is zeroed. Failures above this point leave the
    // caller's value untouched; later ones report the bytes produced so far.
    const uint64_t room = *destinationSize;
    *destinationSize = 0;

    LzmaCoder coder;
    if (!startDecoder(coder, properties, header->unpacked.value_or(kUnknownSize), room)) return false;
    coder.stream.next_in = source.data() + header->size;
    coder.stream.avail_in = source.size() - header->size;
    coder.stream.next_out = destination;
    coder.stream.avail_out = size_t(room);
    for (;;) {
        // All input is already there, so LZMA_FINISH is used from the first call. A truncated
        // stream stops making progress and ends in LZMA_BUF_ERROR instead of looping.
        const lzma_ret ret = lzma_code(&coder.stream, LZMA_FINISH);
        *destinationSize = room - coder.stream.avail_out;
        if (ret == LZMA_STREAM_END) return true;
        if (ret != LZMA_OK) return false;
        // A full buffer ends the decode; what follows is not looked at.
        if (coder.stream.avail_out == 0) return true;
    }
}

bool lzmaDecompressToString(LzmaBlobKind kind, std::string& bytes, std::span<const uint8_t> source, uint64_t maxSize) {
    bytes.clear();
    const LzmaBlobKind read = kind == LzmaBlobKind::Size64 ? LzmaBlobKind::Size64 : LzmaBlobKind::Size32;
    const std::optional<BlobHeader> header = readHeader(read, source);
    // Both kinds that can be read here declare a size, so unpacked is set whenever the header is.
    // The SIZE_MAX test protects the size_t casts below where size_t has 32 bits.
    if (!header || *header->unpacked > maxSize || *header->unpacked > SIZE_MAX) return false;
    const uint64_t size = *header->unpacked;

    LzmaCoder coder;
    if (!startDecoder(coder, source.data() + header->propertiesOffset, size, size)) return false;
    const std::span<const uint8_t> packed = source.subspan(header->size);
    coder.stream.next_in = packed.data();
    coder.stream.avail_in = packed.size();
    // The string grows as bytes come out, so a declared size that the data
    // does not back is never allocated in full.
    bytes.resize(size_t(std::min<uint64_t>(size, std::max<uint64_t>(uint64_t(packed.size()) * 4, kChunkSize))));
    coder.stream.next_out = reinterpret_cast<uint8_t*>(bytes.data());
    coder.stream.avail_out = bytes.size();
    for (;;) {
        const lzma_ret ret = lzma_code(&coder.stream, LZMA_FINISH);
        const size_t produced = bytes.size() - coder.stream.avail_out;
        if (ret == LZMA_STREAM_END && produced == size) return true;
        // This also rejects a stream that ended short of the declared size, since LZMA_STREAM_END
        // is not LZMA_OK.
        if (ret != LZMA_OK) break;
        // With room left, another call either advances or returns an error that ends the loop.
        if (coder.stream.avail_out != 0) continue;
        if (produced == size) {
            // Full: the stream must end here.
            uint8_t probe;
            // The spare byte lets the decoder read an end marker. If it gets filled, the data
            // holds more than was declared and the decode fails.
            coder.stream.next_out = &probe;
            coder.stream.avail_out = 1;
            if (lzma_code(&coder.stream, LZMA_FINISH) == LZMA_STREAM_END && coder.stream.avail_out == 1) return true;
            break;
        }
        // For 10,000 packed bytes and a declared 1,000,000, the string starts at 65,536 and
        // doubles to 131,072, 262,144 and 524,288, then stops at 1,000,000.
        bytes.resize(size_t(std::min<uint64_t>(size, uint64_t(bytes.size()) * 2)));
        // The resize may have moved the string's storage, so the output pointer is rebuilt from
        // data().
        coder.stream.next_out = reinterpret_cast<uint8_t*>(bytes.data()) + produced;
        coder.stream.avail_out = bytes.size() - produced;
    }
    bytes.clear();
    return false;
}

} // namespace korvalith::linker
