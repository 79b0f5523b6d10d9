#include "linker/sevenzip_folder_decoder.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace Zyn::Linker::Detail::SevenZip {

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

// Runs the raw decoder over all of `packed`. The output grows as bytes are
// produced, so a declared size that the data does not back is never
// allocated in full.
Expected<std::vector<uint8_t>, ArchiveFailure> runDecoder(const FilterChain& chain, std::span<const uint8_t> packed,
                                                          uint64_t outputSize) {
    LzmaStream stream;
    const lzma_ret init = lzma_raw_decoder(stream.get(), chain.filters);
    if (init == LZMA_MEM_ERROR) throw std::bad_alloc();
    if (init != LZMA_OK) return unexpected(failure(ArchiveError::Unsupported, "coder options"));

    std::vector<uint8_t> output;
    size_t capacity = size_t(std::min<uint64_t>(outputSize, std::max<uint64_t>(packed.size() * 4, 1u << 16)));
    output.resize(capacity);
    stream->next_in = packed.data();
    stream->avail_in = packed.size();
    stream->next_out = output.data();
    stream->avail_out = output.size();
    for (;;) {
        const lzma_ret ret = lzma_code(stream.get(), LZMA_FINISH);
        const size_t produced = output.size() - stream->avail_out;
        if (ret == LZMA_STREAM_END) {
            if (produced != outputSize) return unexpected(failure(ArchiveError::DecodeFailed, "data ends early"));
            return output;
        }
        if (ret == LZMA_MEM_ERROR) throw std::bad_alloc();
        if (ret != LZMA_OK) {
            return unexpected(failure(ArchiveError::DecodeFailed, ret == LZMA_BUF_ERROR ? "packed data ends early"
                                                                                     : "corrupt compressed data"));
        }
        if (stream->avail_out != 0) continue;
        if (produced == outputSize) {
            // Full: the stream must end here. One byte of room shows whether
            // it holds more than the declared size.
            uint8_t probe;
            stream->next_out = &probe;
            stream->avail_out = 1;
            const lzma_ret end = lzma_code(stream.get(), LZMA_FINISH);
            if (end == LZMA_STREAM_END && stream->avail_out == 1) return output;
            return unexpected(failure(ArchiveError::DecodeFailed, "data longer than declared"));
        }
        const size_t grown = size_t(std::min<uint64_t>(outputSize, uint64_t(output.size()) * 2));
        output.resize(grown);
        stream->next_out = output.data() + produced;
        stream->avail_out = grown - produced;
    }
}

} // namespace

Expected<std::vector<uint8_t>, ArchiveFailure> decodeFolder(const Folder& folder, std::span<const uint8_t> packed) {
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
        const uint64_t inSize = hasCoderBelow ? folder.unpackSizes[chainCoders[i + 1]] : packed.size();
        if (folder.unpackSizes[index] != inSize)
            return unexpected(failure(ArchiveError::Corrupt, "a size-keeping coder's size differs from its input's"));
    }

    const uint64_t outputSize = folder.unpackSize();
    Expected<std::vector<uint8_t>, ArchiveFailure> output = std::vector<uint8_t>();
    if (active.empty()) {
        output.value().assign(packed.begin(), packed.end());
    } else {
        FilterChain chain;
        for (size_t i = 0; i < active.size(); ++i) {
            const uint32_t index = active[i];
            if (auto error = addFilter(chain, folder.coders[index], folder.unpackSizes[index], outputSize,
                                       i + 1 == active.size()))
                return unexpected(*error);
        }
        chain.filters[chain.count] = {LZMA_VLI_UNKNOWN, nullptr};
        output = runDecoder(chain, packed, outputSize);
        if (!output) return output;
    }
    if (output->size() != outputSize) return unexpected(failure(ArchiveError::Corrupt, "folder size"));
    if (folder.crc && lzma_crc32(output->data(), output->size(), 0) != *folder.crc)
        return unexpected(failure(ArchiveError::BadCrc, "folder CRC"));
    return output;
}

} // namespace Zyn::Linker::Detail::SevenZip
