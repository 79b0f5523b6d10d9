#include "linker/package/sevenzip_folder_decoder.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace korvalith::linker::sevenzip {

namespace {

ArchiveFailure failure(ArchiveError error, std::string detail) {
    return ArchiveFailure{error, std::move(detail)};
}

// Owns a liblzma stream for one decode.
class LzmaStream {
public:
    LzmaStream() = default;
    LzmaStream(const LzmaStream&) = delete;
    LzmaStream& operator=(const LzmaStream&) = delete;
    ~LzmaStream() { lzma_end(&stream_); }
    lzma_stream* operator->() { return &stream_; }
    lzma_stream* get() { return &stream_; }

private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

// Options of every filter in a chain; liblzma keeps pointers into them.
struct FilterChain {
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_options_lzma lzma[LZMA_FILTERS_MAX];
    lzma_options_delta delta[LZMA_FILTERS_MAX];
    lzma_options_bcj bcj[LZMA_FILTERS_MAX];
    size_t count = 0;
};

// The dictionary never needs to exceed the output: no match reaches back
// further than the bytes already produced. Clamping keeps a hostile
// dictionary size from turning into a large allocation.
uint32_t clampDictionary(uint64_t dictionary, uint64_t outputSize) {
    const uint64_t wanted = std::max<uint64_t>(outputSize, LZMA_DICT_SIZE_MIN);
    return uint32_t(std::min<uint64_t>({dictionary, wanted, UINT32_MAX}));
}

// outputSize: the coder's own unpack size; folderSize: the folder's, which
// bounds every dictionary of the chain.
std::optional<ArchiveFailure> addFilter(FilterChain& chain, const Coder& coder, uint64_t outputSize,
                                        uint64_t folderSize, bool last) {
    const uint64_t dictionaryReach = std::min(outputSize, folderSize);
    if (chain.count == LZMA_FILTERS_MAX) return failure(ArchiveError::Unsupported, "coder chain too long");
    const size_t i = chain.count;
    lzma_filter& filter = chain.filters[i];
    const auto& props = coder.properties;
    switch (coder.methodId) {
    case kMethodLzma: {
        if (!last) return failure(ArchiveError::Unsupported, "LZMA below another coder");
        if (props.size() != 5) return failure(ArchiveError::Corrupt, "LZMA properties");
        unsigned d = props[0];
        if (d >= 9 * 5 * 5) return failure(ArchiveError::Corrupt, "LZMA properties");
        lzma_options_lzma& options = chain.lzma[i];
        std::memset(&options, 0, sizeof(options));
        options.lc = d % 9;
        d /= 9;
        options.lp = d % 5;
        options.pb = d / 5;
        uint32_t dictionary;
        std::memcpy(&dictionary, props.data() + 1, 4);
        options.dict_size = clampDictionary(dictionary, dictionaryReach);
        // 7z stores the size outside the stream; an end marker after it is
        // allowed but not required.
        options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        options.ext_size_low = uint32_t(outputSize);
        options.ext_size_high = uint32_t(outputSize >> 32);
        filter = {LZMA_FILTER_LZMA1EXT, &options};
        break;
    }
    case kMethodLzma2: {
        if (!last) return failure(ArchiveError::Unsupported, "LZMA2 below another coder");
        if (props.size() != 1 || props[0] > 40) return failure(ArchiveError::Corrupt, "LZMA2 properties");
        const unsigned bits = props[0];
        const uint64_t dictionary = bits == 40 ? UINT32_MAX : (uint64_t(2 | (bits & 1)) << (bits / 2 + 11));
        lzma_options_lzma& options = chain.lzma[i];
        std::memset(&options, 0, sizeof(options));
        options.lc = LZMA_LC_DEFAULT;
        options.lp = LZMA_LP_DEFAULT;
        options.pb = LZMA_PB_DEFAULT;
        options.dict_size = clampDictionary(dictionary, dictionaryReach);
        filter = {LZMA_FILTER_LZMA2, &options};
        break;
    }
    case kMethodBcjX86: {
        if (last) return failure(ArchiveError::Unsupported, "BCJ directly over packed data");
        lzma_options_bcj& options = chain.bcj[i];
        options.start_offset = 0;
        if (props.size() == 4) std::memcpy(&options.start_offset, props.data(), 4);
        else if (!props.empty()) return failure(ArchiveError::Corrupt, "BCJ properties");
        filter = {LZMA_FILTER_X86, &options};
        break;
    }
    case kMethodDelta: {
        if (last) return failure(ArchiveError::Unsupported, "Delta directly over packed data");
        if (props.size() != 1) return failure(ArchiveError::Corrupt, "Delta properties");
        lzma_options_delta& options = chain.delta[i];
        std::memset(&options, 0, sizeof(options));
        options.type = LZMA_DELTA_TYPE_BYTE;
        options.dist = props[0] + 1u;
        filter = {LZMA_FILTER_DELTA, &options};
        break;
    }
    default:
        return failure(ArchiveError::Unsupported, "compression method");
    }
    ++chain.count;
    return std::nullopt;
}

constexpr uint64_t kSkipPiece = uint64_t(64) << 10;
// Blocks up to the smaller step come from the heap at their full size;
// larger ones are reserved and extended by their size so far, within these
// bounds.
constexpr uint64_t kSmallestStep = uint64_t(1) << 20;
constexpr uint64_t kLargestStep = uint64_t(64) << 20;

// The coders of the chain that transform data (Copy coders do not), from
// the folder's output down to its packed stream; a failure when the coders
// do not form a single chain over the one packed stream.
Expected<std::vector<uint32_t>, ArchiveFailure> activeCoders(const Folder& folder, uint64_t packedSize) {
    for (const Coder& coder : folder.coders)
        if (coder.inStreams != 1 || coder.outStreams != 1)
            return unexpected(failure(ArchiveError::Unsupported, "coder with several streams"));

    // With one stream per coder, coder k owns in-stream k and out-stream k.
    // Walk from the folder's output down to its packed stream.
    std::vector<uint32_t> chainCoders;
    uint32_t coder = folder.mainOutStream;
    for (;;) {
        if (chainCoders.size() == folder.coders.size())
            return unexpected(failure(ArchiveError::Corrupt, "coder chain loops"));
        chainCoders.push_back(coder);
        auto bind = std::find_if(folder.bindPairs.begin(), folder.bindPairs.end(),
                                 [&](const BindPair& pair) { return pair.inIndex == coder; });
        if (bind == folder.bindPairs.end()) break;
        coder = bind->outIndex;
    }
    if (folder.packedInStreams.size() != 1 || folder.packedInStreams[0] != coder ||
        chainCoders.size() != folder.coders.size())
        return unexpected(failure(ArchiveError::Corrupt, "coders do not form a chain"));

    // Copy, Delta and BCJ keep the size: each must declare the size of the
    // coder below it (the packed stream for a Copy at the bottom), so that
    // from the folder's output down to its LZMA coder every declared size is
    // the folder's. A larger size declared below a filter would otherwise
    // size the LZMA dictionary. (Delta and BCJ directly over the packed
    // stream are refused when the chain is built.)
    std::vector<uint32_t> active;
    for (size_t i = 0; i < chainCoders.size(); ++i) {
        const uint32_t index = chainCoders[i];
        const uint64_t method = folder.coders[index].methodId;
        const bool hasCoderBelow = i + 1 < chainCoders.size();
        if (method != kMethodCopy) active.push_back(index);
        const bool filter = method == kMethodDelta || method == kMethodBcjX86;
        const bool keepsSize = method == kMethodCopy || (filter && hasCoderBelow);
        if (!keepsSize) continue;
        const uint64_t inSize = hasCoderBelow ? folder.unpackSizes[chainCoders[i + 1]] : packedSize;
        if (folder.unpackSizes[index] != inSize)
            return unexpected(failure(ArchiveError::Corrupt, "a size-keeping coder's size differs from its input's"));
    }
    return active;
}

// The liblzma filter chain of the folder's coders, terminated; a chain of
// no filter when the folder only copies its packed stream. Checks the
// coders, allocates nothing.
std::optional<ArchiveFailure> buildChain(const Folder& folder, uint64_t packedSize, FilterChain& chain) {
    auto active = activeCoders(folder, packedSize);
    if (!active) return active.error();
    if (active->empty() && packedSize != folder.unpackSize()) return failure(ArchiveError::Corrupt, "folder size");
    for (size_t i = 0; i < active->size(); ++i) {
        const uint32_t index = (*active)[i];
        if (auto error = addFilter(chain, folder.coders[index], folder.unpackSizes[index], folder.unpackSize(),
                                   i + 1 == active->size()))
            return error;
    }
    chain.filters[chain.count] = {LZMA_VLI_UNKNOWN, nullptr};
    return std::nullopt;
}

} // namespace

Expected<uint64_t, ArchiveFailure> decoderMemory(const Folder& folder, uint64_t packedSize) {
    FilterChain chain;
    if (auto error = buildChain(folder, packedSize, chain)) return unexpected(*error);
    if (chain.count == 0) return uint64_t(0);
    const uint64_t memory = lzma_raw_decoder_memusage(chain.filters);
    if (memory == UINT64_MAX) return unexpected(failure(ArchiveError::Unsupported, "coder options"));
    return memory;
}

// The filter chain and the liblzma stream decoding through it.
struct FolderDecoder::Lzma {
    FilterChain chain;
    LzmaStream stream;
};

FolderDecoder::FolderDecoder(const Folder& folder, std::span<const uint8_t> packed)
    : packed_(packed), size_(folder.unpackSize()), expectedCrc_(folder.crc) {}
FolderDecoder::FolderDecoder(FolderDecoder&&) noexcept = default;
FolderDecoder& FolderDecoder::operator=(FolderDecoder&&) noexcept = default;
FolderDecoder::~FolderDecoder() = default;

Expected<FolderDecoder, ArchiveFailure> FolderDecoder::open(const Folder& folder, std::span<const uint8_t> packed) {
    FolderDecoder decoder(folder, packed);
    decoder.lzma_ = std::make_unique<Lzma>();
    FilterChain& chain = decoder.lzma_->chain;
    if (auto error = buildChain(folder, packed.size(), chain)) return unexpected(*error);
    if (chain.count == 0) {
        decoder.lzma_.reset();
        return decoder;
    }
    LzmaStream& stream = decoder.lzma_->stream;
    const lzma_ret init = lzma_raw_decoder(stream.get(), chain.filters);
    if (init == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (init != LZMA_OK) return unexpected(failure(ArchiveError::Unsupported, "coder options"));
    stream->next_in = packed.data();
    stream->avail_in = packed.size();
    return decoder;
}

std::optional<ArchiveFailure> FolderDecoder::read(std::span<uint8_t> out) {
    if (out.size() > size_ - position_) return failure(ArchiveError::Corrupt, "read beyond the folder");
    if (lzma_ == nullptr) {
        if (!out.empty()) std::memcpy(out.data(), packed_.data() + position_, out.size());
    } else {
        LzmaStream& stream = lzma_->stream;
        stream->next_out = out.data();
        stream->avail_out = out.size();
        while (stream->avail_out != 0) {
            if (ended_) return failure(ArchiveError::DecodeFailed, "data ends early");
            const lzma_ret ret = lzma_code(stream.get(), LZMA_FINISH);
            if (ret == LZMA_STREAM_END) {
                ended_ = true;
                continue;
            }
            if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
            if (ret != LZMA_OK)
                return failure(ArchiveError::DecodeFailed,
                               ret == LZMA_BUF_ERROR ? "packed data ends early" : "corrupt compressed data");
        }
    }
    crc_ = lzma_crc32(out.data(), out.size(), crc_);
    position_ += out.size();
    return std::nullopt;
}

std::optional<ArchiveFailure> FolderDecoder::skip(uint64_t length) {
    if (length == 0) return std::nullopt;
    std::vector<uint8_t> scratch(size_t(std::min(length, kSkipPiece)));
    while (length != 0) {
        const uint64_t piece = std::min<uint64_t>(length, scratch.size());
        if (auto error = read(std::span<uint8_t>(scratch.data(), size_t(piece)))) return error;
        length -= piece;
    }
    return std::nullopt;
}

std::optional<ArchiveFailure> FolderDecoder::finish() {
    if (position_ != size_) return failure(ArchiveError::Corrupt, "folder size");
    if (lzma_ != nullptr && !ended_) {
        // The stream must end here. One byte of room shows whether it holds
        // more than the declared size.
        LzmaStream& stream = lzma_->stream;
        uint8_t probe;
        stream->next_out = &probe;
        stream->avail_out = 1;
        const lzma_ret end = lzma_code(stream.get(), LZMA_FINISH);
        if (end != LZMA_STREAM_END || stream->avail_out != 1)
            return failure(ArchiveError::DecodeFailed, "data longer than declared");
        ended_ = true;
    }
    if (expectedCrc_ && crc_ != *expectedCrc_) return failure(ArchiveError::BadCrc, "folder CRC");
    return std::nullopt;
}

Expected<AlignedBlock, ArchiveFailure> readBlock(FolderDecoder& decoder, uint64_t length) {
    if (length <= kSmallestStep) {
        AlignedBlock block(length);
        if (auto error = decoder.read(block.bytes())) return unexpected(*error);
        return block;
    }
    AlignedBlock block = AlignedBlock::reserve(length);
    while (block.size() < length) {
        const uint64_t have = block.size();
        const uint64_t step = std::min(length - have, std::clamp(have, kSmallestStep, kLargestStep));
        block.extend(have + step);
        if (auto error = decoder.read(block.bytes().subspan(size_t(have), size_t(step)))) return unexpected(*error);
    }
    return block;
}

Expected<AlignedBlock, ArchiveFailure> decodeFolder(const Folder& folder, std::span<const uint8_t> packed) {
    auto decoder = FolderDecoder::open(folder, packed);
    if (!decoder) return unexpected(decoder.error());
    auto output = readBlock(*decoder, decoder->size());
    if (!output) return output;
    if (auto error = decoder->finish()) return unexpected(*error);
    return output;
}

} // namespace korvalith::linker::sevenzip
