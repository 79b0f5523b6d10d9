#include "server/image/tif_writer.h"

#include "server/image/channel_order.h"
#include "server/image/helper_threads.h"
#include "server/image/output_file.h"
#include "server/image/output_formats.h"
#include "server/image/pixel_rows.h"

#include "korvalith/kept_blocks.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace Korvalith::QVR::FreeImage {

namespace {

// What FreeImage's writer gives each bitmap: samples of the bitmap's
// values in red, green, blue, alpha order, grey as min-is-black.
struct TifLayout {
    uint16_t samples;
    uint16_t bitsPerSample;
    uint16_t sampleFormat;
    uint16_t photometric;
    uint16_t predictor;
    bool alphaSample; // an ExtraSamples tag names the fourth unassociated alpha

    bool operator==(const TifLayout&) const = default;
};

// The layout of the texture's bitmap, by output depth and layout type; the
// rules give TIF files layouts 1, 5 and 9 at depth 8 and 1, 6 and 9 at the
// others. False for any other pair. FreeImage names no extra sample in its
// float RGBA files.
bool layoutOf(const OutputTexture& texture, TifLayout& layout) {
    const uint32_t type = texture.layoutType;
    switch (texture.outputDepth) {
    case 8:
        if (type == 1) layout = {1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, PREDICTOR_HORIZONTAL, false};
        else if (type == 5) layout = {3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PREDICTOR_HORIZONTAL, false};
        else if (type == 9) layout = {4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PREDICTOR_HORIZONTAL, true};
        else return false;
        return true;
    case 16:
        if (type == 1) layout = {1, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, PREDICTOR_HORIZONTAL, false};
        else if (type == 6 || type == 9) layout = {4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PREDICTOR_HORIZONTAL, true};
        else return false;
        return true;
    case 32:
        if (type == 1) layout = {1, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK, PREDICTOR_NONE, false};
        else if (type == 6 || type == 9) layout = {4, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, PREDICTOR_NONE, false};
        else return false;
        return true;
    default: return false;
    }
}

// The channels of the source each layout is made from.
uint32_t sourceChannelsOf(uint32_t layoutType) { return layoutType == 1 ? 1 : layoutType == 9 ? 4 : 3; }

uint64_t rowBytesOf(const OutputTexture& texture, const TifLayout& layout) {
    return uint64_t(texture.width) * layout.samples * (layout.bitsPerSample / 8);
}

// 72 dots per inch: FreeImage's 2835 dots per meter of every new bitmap,
// rounded as its TIFF writer rounds them.
constexpr double kDotsPerInch = 72.0;

// The first message libtiff gives about a handle; warnings are dropped.
struct TiffMessages {
    std::string first;
};

int recordError(TIFF*, void* user, const char* module, const char* format, va_list arguments) {
    auto* messages = static_cast<TiffMessages*>(user);
    if (messages->first.empty()) {
        char text[256];
        std::vsnprintf(text, sizeof text, format, arguments);
        messages->first = std::string(module != nullptr ? module : "libtiff") + ": " + text;
    }
    return 1;
}

int dropWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct StreamProcs {
    TIFFReadWriteProc read;
    TIFFReadWriteProc write;
    TIFFSeekProc seek;
    TIFFSizeProc size;
};

int closeNothing(thandle_t) { return 0; }
int mapNothing(thandle_t, void**, toff_t*) { return 0; }
void unmapNothing(thandle_t, void*, toff_t) {}

// A new little-endian classic TIFF (the host's order, as FreeImage's "w")
// over `handle`, its messages to `messages`; null when libtiff refuses.
TIFF* openTiff(thandle_t handle, const StreamProcs& procs, TiffMessages& messages) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, recordError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, dropWarning, nullptr);
    TIFF* tiff = TIFFClientOpenExt("output", "w", handle, procs.read, procs.write, procs.seek, closeNothing, procs.size,
                                   mapNothing, unmapNothing, options);
    TIFFOpenOptionsFree(options);
    return tiff;
}

// The fields FreeImage's writer sets for the bitmap; the rows of a strip
// are libtiff's default when `rowsPerStrip` is 0.
bool setFields(TIFF* tiff, const OutputTexture& texture, const TifLayout& layout, uint32_t rowsPerStrip) {
    bool set = TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, uint32_t(0)) == 1;
    set = set && TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, texture.width) == 1;
    set = set && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, texture.height) == 1;
    set = set && TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bitsPerSample) == 1;
    set = set && TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samples) == 1;
    set = set && TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, layout.sampleFormat) == 1;
    set = set && TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric) == 1;
    if (layout.alphaSample) {
        const uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        set = set && TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, uint16_t(1), &alpha) == 1;
    }
    set = set && TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) == 1;
    set = set && TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == 1;
    set = set && TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1;
    set = set && TIFFSetField(tiff, TIFFTAG_XRESOLUTION, kDotsPerInch) == 1;
    set = set && TIFFSetField(tiff, TIFFTAG_YRESOLUTION, kDotsPerInch) == 1;
    set = set && TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) == 1;
    // The predictor is the LZW codec's own field: after the compression.
    set = set && TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW) == 1;
    set = set && TIFFSetField(tiff, TIFFTAG_PREDICTOR, layout.predictor) == 1;
    if (!set) return false;
    const uint32_t rows = rowsPerStrip != 0 ? rowsPerStrip : TIFFDefaultStripSize(tiff, uint32_t(-1));
    return TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows) == 1;
}

// --- The output file as libtiff's stream --------------------------------------

Files::OutputFile& fileOf(thandle_t handle) { return *static_cast<Files::OutputFile*>(handle); }

tmsize_t readFile(thandle_t handle, void* bytes, tmsize_t count) {
    return count > 0 ? tmsize_t(fileOf(handle).read(bytes, size_t(count))) : 0;
}

// The file takes every byte; a failed write is the commit's to report.
tmsize_t writeFile(thandle_t handle, void* bytes, tmsize_t count) {
    if (count > 0) fileOf(handle).write(bytes, size_t(count));
    return count;
}

toff_t seekFile(thandle_t handle, toff_t offset, int origin) {
    Files::OutputFile& file = fileOf(handle);
    // A move back comes as the two's complement of its distance.
    return file.seek(int64_t(offset), origin) ? toff_t(file.tell()) : toff_t(-1);
}

toff_t sizeOfFile(thandle_t handle) {
    Files::OutputFile& file = fileOf(handle);
    const int64_t at = file.tell();
    if (!file.seek(0, SEEK_END)) return 0;
    const int64_t end = file.tell();
    file.seek(at, SEEK_SET);
    return toff_t(end);
}

constexpr StreamProcs kFileProcs{readFile, writeFile, seekFile, sizeOfFile};

// --- Strips encoded apart -------------------------------------------------------

// Where an encoder's strips go. libtiff appends each strip it encodes at
// the end of its file (or, encoding a strip again, where it was); this
// stream keeps only the bytes of the strip being encoded, in that strip's
// room, and drops the header and the directory written before and after
// (room is null then). Its end stays after the header, so a kept encoder
// never nears a classic TIFF's 4 GiB however many strips it encodes.
struct StripSink {
    static constexpr uint64_t kHeaderBytes = 8;
    unsigned char* room = nullptr;
    size_t capacity = 0;
    size_t used = 0;
    bool overflowed = false;
    uint64_t position = 0;
};

StripSink& sinkOf(thandle_t handle) { return *static_cast<StripSink*>(handle); }

tmsize_t readNothing(thandle_t, void*, tmsize_t) { return 0; }

tmsize_t writeStrip(thandle_t handle, void* bytes, tmsize_t count) {
    StripSink& sink = sinkOf(handle);
    if (count <= 0) return count;
    if (sink.room != nullptr) {
        if (size_t(count) > sink.capacity - sink.used) {
            sink.overflowed = true;
            return 0;
        }
        std::memcpy(sink.room + sink.used, bytes, size_t(count));
        sink.used += size_t(count);
    }
    sink.position += uint64_t(count);
    return count;
}

toff_t seekStrip(thandle_t handle, toff_t offset, int origin) {
    StripSink& sink = sinkOf(handle);
    const uint64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? sink.position : StripSink::kHeaderBytes;
    sink.position = base + offset;
    return sink.position;
}

toff_t sizeOfStrips(thandle_t) { return StripSink::kHeaderBytes; }

constexpr StreamProcs kStripProcs{readNothing, writeStrip, seekStrip, sizeOfStrips};

// A TIFF of the file's fields that one thread encodes strips with. Its
// strips have the numbers and rows of the file's. LZW starts each strip
// afresh, so one that encoded strips before, of any file of the same
// fields, encodes a strip to the same bytes as a new one.
struct StripEncoder {
    StripSink sink;
    TiffMessages messages;
    TIFF* tiff = nullptr;

    StripEncoder() = default;
    StripEncoder(const StripEncoder&) = delete;
    StripEncoder& operator=(const StripEncoder&) = delete;
    ~StripEncoder() {
        sink.room = nullptr;
        if (tiff != nullptr) TIFFClose(tiff);
    }
    bool open(const OutputTexture& texture, const TifLayout& layout, uint32_t rowsPerStrip) {
        tiff = openTiff(&sink, kStripProcs, messages);
        return tiff != nullptr && setFields(tiff, texture, layout, rowsPerStrip);
    }
    // The strip's rows (which the predictor may change) compressed into
    // `room`; the compressed size, or 0 when it failed.
    size_t encode(uint32_t strip, unsigned char* rows, size_t bytes, unsigned char* room, size_t capacity) {
        sink.room = room;
        sink.capacity = capacity;
        sink.used = 0;
        const tmsize_t written = TIFFWriteEncodedStrip(tiff, strip, rows, tmsize_t(bytes));
        sink.room = nullptr;
        if (written != tmsize_t(bytes) || sink.overflowed) return 0;
        // Every byte of the strip came through the room.
        if (TIFFGetStrileByteCount(tiff, strip) != sink.used) return 0;
        return sink.used;
    }
};

// What an encoder's fields are made of.
struct EncoderFields {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rowsPerStrip = 0;
    TifLayout layout{};

    bool operator==(const EncoderFields&) const = default;
};

// The encoder each thread keeps for the next files of the same fields: an
// encoder's LZW state (among it a hash table of 144 KB, which the
// allocator maps afresh) is new memory on every open and unmapped again on
// every close, which costs more than a file's strips on some machines.
struct KeptEncoder {
    EncoderFields fields;
    std::unique_ptr<StripEncoder> encoder;
};

KeptEncoder& threadsEncoder() {
    thread_local KeptEncoder kept;
    return kept;
}

// The calling thread's encoder for these fields; null, with libtiff's
// message, when it cannot be made.
StripEncoder* keptEncoder(const OutputTexture& texture, const TifLayout& layout, uint32_t rowsPerStrip,
                          std::string& failure) {
    KeptEncoder& kept = threadsEncoder();
    const EncoderFields fields{texture.width, texture.height, rowsPerStrip, layout};
    if (kept.encoder != nullptr && kept.fields == fields) return kept.encoder.get();
    kept.encoder.reset();
    auto encoder = std::make_unique<StripEncoder>();
    if (!encoder->open(texture, layout, rowsPerStrip)) {
        failure = encoder->messages.first;
        return nullptr;
    }
    kept.fields = fields;
    kept.encoder = std::move(encoder);
    return kept.encoder.get();
}

// Drops the calling thread's encoder after a failure, which may have left
// it in any state.
void dropKeptEncoder() { threadsEncoder().encoder.reset(); }

// --- Rows ----------------------------------------------------------------------

// Rows whose bytes are already the file's: the source's own values, depth
// and channels, in red-first order.
bool rowsAreFileRows(const OutputTexture& texture, const TifLayout& layout) {
    const uint32_t channels = getChannels(texture);
    return texture.sourceDepth == texture.outputDepth && !isHalfFloat(texture.channelFormat) &&
           channels == layout.samples && channelComponents(texture.channelOrder, channels) == std::array<uint32_t, 4>{0, 1, 2, 3};
}

// The file's rows [first, first + count) into `out`: each pixel's values as
// the bitmap holds them (pixel_rows.h), in red, green, blue, alpha order,
// as many as the layout has samples. Alpha is opaque for three channels.
template <typename Source, typename Target>
void convertRows(const OutputTexture& texture, const TifLayout& layout, uint32_t first, uint32_t count,
                 unsigned char* out) {
    thread_local std::vector<std::array<Target, 4>> pixels;
    if (pixels.size() < texture.width) pixels.resize(texture.width);
    const size_t sampleBytes = sizeof(Target) * layout.samples;
    for (uint32_t row = first; row < first + count; ++row) {
        readRow<Source, Target>(texture, row, pixels.data());
        for (uint32_t x = 0; x < texture.width; ++x, out += sampleBytes)
            std::memcpy(out, pixels[x].data(), sampleBytes);
    }
}

template <typename Source>
void convertRowsFrom(const OutputTexture& texture, const TifLayout& layout, uint32_t first, uint32_t count,
                     unsigned char* out) {
    if (texture.outputDepth == 8) convertRows<Source, uint8_t>(texture, layout, first, count, out);
    else if (texture.outputDepth == 16) convertRows<Source, uint16_t>(texture, layout, first, count, out);
    else convertRows<Source, float>(texture, layout, first, count, out);
}

void fileRows(const OutputTexture& texture, const TifLayout& layout, size_t rowBytes, uint32_t first, uint32_t count,
              unsigned char* out) {
    if (rowsAreFileRows(texture, layout)) {
        std::memcpy(out, static_cast<const unsigned char*>(texture.pixels) + first * rowBytes, count * rowBytes);
        return;
    }
    if (texture.sourceDepth == 8) convertRowsFrom<uint8_t>(texture, layout, first, count, out);
    else if (texture.sourceDepth == 16) convertRowsFrom<uint16_t>(texture, layout, first, count, out);
    else convertRowsFrom<float>(texture, layout, first, count, out);
}

// --- The file's strips, window by window --------------------------------------------

// The compressed strips of a window wait in one block until they are
// written in order; a window holds at most kWindowBytes of room (and at
// least one strip), so a large image needs no more. Blocks are kept for the
// next files: a new one is memory never written, whose every page costs a
// fault on its first store.
constexpr size_t kWindowBytes = size_t(16) << 20;
using KeptWindows = korvalith::KeptBlocks<8, uint64_t(8) * kWindowBytes>;

KeptWindows& keptWindows() {
    // Never destroyed: a writer may still be at work while the program ends.
    static KeptWindows* const kept = new KeptWindows();
    return *kept;
}

struct WindowRelease {
    size_t bytes;
    void operator()(unsigned char* block) const { keptWindows().keep(block, bytes); }
};
using Window = std::unique_ptr<unsigned char[], WindowRelease>;

Window takeWindow(size_t bytes) {
    uint64_t usable = 0;
    void* block = keptWindows().take(bytes, alignof(std::max_align_t), usable);
    if (block == nullptr) {
        block = std::malloc(bytes);
        usable = bytes;
    }
    return Window(static_cast<unsigned char*>(block), WindowRelease{size_t(usable)});
}

// A strip's room: LZW writes at most one code of at most 12 bits for each
// byte, besides a clear code at the start and after each 3,836 codes or
// more, and the end code.
size_t roomOf(size_t stripBytes) { return stripBytes / 2 * 3 + stripBytes / 64 + 64; }

// Parts of about this many bytes of rows: enough for each to outweigh its
// taking, small enough that the threads end together.
constexpr size_t kPartBytes = size_t(64) << 10;

struct StripPlan {
    uint32_t fieldRowsPerStrip = 0; // as the file's field says, perhaps past the last row
    uint32_t rowsPerStrip = 0;
    uint32_t strips = 0;
    size_t rowBytes = 0;
    size_t stripBytes = 0; // of a whole strip; the last may have fewer rows
    size_t room = 0;
    uint32_t windowStrips = 0;
    uint32_t partStrips = 0;
};

StripPlan planOf(uint32_t height, uint32_t rowsPerStrip, size_t rowBytes) {
    StripPlan plan;
    plan.fieldRowsPerStrip = rowsPerStrip;
    plan.rowsPerStrip = std::min(rowsPerStrip, height);
    plan.strips = uint32_t((uint64_t(height) + plan.rowsPerStrip - 1) / plan.rowsPerStrip);
    plan.rowBytes = rowBytes;
    plan.stripBytes = rowBytes * plan.rowsPerStrip;
    plan.room = roomOf(plan.stripBytes);
    plan.windowStrips = uint32_t(std::clamp<size_t>(kWindowBytes / plan.room, 1, plan.strips));
    plan.partStrips = uint32_t(std::clamp<size_t>(kPartBytes / plan.stripBytes, 1, plan.windowStrips));
    return plan;
}

// Everything the threads share while a window's strips are compressed.
struct WindowWork {
    WindowWork(const OutputTexture& texture, const TifLayout& layout, const StripPlan& plan, unsigned char* window,
               std::vector<size_t>& sizes, uint32_t firstStrip)
        : texture(texture), layout(layout), plan(plan), window(window), sizes(sizes), firstStrip(firstStrip),
          strips(std::min(plan.windowStrips, plan.strips - firstStrip)) {}

    const OutputTexture& texture;
    const TifLayout& layout;
    const StripPlan& plan;
    unsigned char* window;
    std::vector<size_t>& sizes; // compressed bytes of each strip of the window
    uint32_t firstStrip;
    uint32_t strips; // in this window
    std::atomic<bool> failed{false};
    std::mutex failureMutex;
    std::string failure; // the first failure's text; under failureMutex

    void part(size_t index) noexcept {
        if (failed.load(std::memory_order_relaxed)) return;
        std::string why;
        try {
            if (encodePart(index, why)) return;
        } catch (const std::bad_alloc&) {
            why = "not enough memory to compress the strips";
        }
        dropKeptEncoder();
        const std::lock_guard<std::mutex> lock(failureMutex);
        if (!failed.exchange(true)) failure = why.empty() ? "a strip could not be compressed" : why;
    }

    bool encodePart(size_t index, std::string& why) {
        StripEncoder* encoder = keptEncoder(texture, layout, plan.fieldRowsPerStrip, why);
        if (encoder == nullptr) return false;
        thread_local std::vector<unsigned char> rows;
        if (rows.size() < plan.stripBytes) rows.resize(plan.stripBytes);
        const uint32_t begin = uint32_t(index) * plan.partStrips;
        const uint32_t end = std::min(strips, begin + plan.partStrips);
        for (uint32_t i = begin; i < end; ++i) {
            const uint32_t strip = firstStrip + i;
            const uint32_t firstRow = strip * plan.rowsPerStrip;
            const uint32_t count = std::min(plan.rowsPerStrip, texture.height - firstRow);
            fileRows(texture, layout, plan.rowBytes, firstRow, count, rows.data());
            sizes[i] = encoder->encode(strip, rows.data(), count * plan.rowBytes, window + i * plan.room, plan.room);
            if (sizes[i] == 0) {
                why = encoder->messages.first;
                return false;
            }
        }
        return true;
    }
};

// The strips compressed window by window and written in order.
bool writeStrips(const OutputTexture& texture, const TifLayout& layout, const StripPlan& plan, TIFF* tiff,
                 HelperThreads& helpers, std::string& reason) {
    const Window window = takeWindow(size_t(plan.windowStrips) * plan.room);
    if (window == nullptr) {
        reason = "not enough memory for the compressed strips";
        return false;
    }
    std::vector<size_t> sizes(plan.windowStrips);
    for (uint32_t first = 0; first < plan.strips; first += plan.windowStrips) {
        WindowWork work(texture, layout, plan, window.get(), sizes, first);
        const size_t parts = (size_t(work.strips) + plan.partStrips - 1) / plan.partStrips;
        helpers.run(parts, [&work](size_t index) { work.part(index); });
        if (work.failed) {
            reason = work.failure;
            return false;
        }
        for (uint32_t i = 0; i < work.strips; ++i) {
            unsigned char* strip = window.get() + i * plan.room;
            if (TIFFWriteRawStrip(tiff, first + i, strip, tmsize_t(sizes[i])) != tmsize_t(sizes[i])) return false;
        }
    }
    return true;
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

} // namespace

bool writesTifDirectly(const OutputTexture& texture) {
    if (getFormat(texture.formatName) != FIF_TIFF) return false;
    if (texture.pixels == nullptr || texture.width == 0 || texture.height == 0) return false;
    if (texture.sourceDepth != 8 && texture.sourceDepth != 16 && texture.sourceDepth != 32) return false;
    TifLayout layout{};
    if (!layoutOf(texture, layout) || getChannels(texture) != sourceChannelsOf(texture.layoutType)) return false;
    return rowBytesOf(texture, layout) <= kMaxTifRowBytes;
}

bool writeTif(const OutputTexture& texture, Files::OutputFile& file, HelperThreads& helpers, std::string& reason) {
    TifLayout layout{};
    if (!writesTifDirectly(texture) || !layoutOf(texture, layout)) {
        reason = "the image has no TIF layout";
        return false;
    }
    TiffMessages messages;
    const std::unique_ptr<TIFF, TiffCloser> tiff(openTiff(&file, kFileProcs, messages));
    bool written = tiff != nullptr && setFields(tiff.get(), texture, layout, 0);
    uint32_t rowsPerStrip = 0;
    written = written && TIFFGetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, &rowsPerStrip) == 1 && rowsPerStrip != 0;
    if (written) {
        const StripPlan plan = planOf(texture.height, rowsPerStrip, size_t(rowBytesOf(texture, layout)));
        written = plan.strips == TIFFNumberOfStrips(tiff.get()) &&
                  writeStrips(texture, layout, plan, tiff.get(), helpers, reason);
    }
    // The directory, after the strips.
    written = written && TIFFFlush(tiff.get()) == 1;
    if (!written && reason.empty())
        reason = messages.first.empty() ? "libtiff could not write the file" : messages.first;
    return written;
}

} // namespace Korvalith::QVR::FreeImage
