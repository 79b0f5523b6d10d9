#include "server/image/bmp_writer.h"
#include "server/image/channel_order.h"
#include "server/image/helper_threads.h"
#include "server/image/image_files.h"
#include "server/image/output_file.h"
#include "server/image/output_formats.h"
#include "server/image/pixel_rows.h"
#include "server/image/tif_writer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

namespace Korvalith::QVR::FreeImage {

namespace {

struct BitmapShape {
    FREE_IMAGE_TYPE type;
    int bitsPerPixel;
};

// The bitmap of a file class (0 grey, 1 RGB, 2 RGBA) at a depth; grey at
// depth 8 is drawn as 32-bit colour and converted to grey when saved.
BitmapShape shapeOf(uint32_t fileClass, uint32_t depth) {
    static constexpr BitmapShape kShapes[3][3] = {
        {{FIT_BITMAP, 32}, {FIT_UINT16, 16}, {FIT_FLOAT, 32}},
        {{FIT_BITMAP, 24}, {FIT_RGB16, 48}, {FIT_RGBF, 96}},
        {{FIT_BITMAP, 32}, {FIT_RGBA16, 64}, {FIT_RGBAF, 128}},
    };
    return kShapes[fileClass][depth == 8 ? 0 : depth == 16 ? 1 : 2];
}

// Layout types that exist: 1, 2, 5, 6, 8, 9.
bool isWritableLayout(uint32_t layout) {
    return layout == 1 || layout == 2 || layout == 5 || layout == 6 || layout == 8 || layout == 9;
}
uint32_t fileClassOf(uint32_t layout) { return (layout - 1) % 3; }

// One row into a scanline. 8-bit FreeImage pixels lie blue, green, red
// (alpha) in memory, grey drawn into all three colours with opaque alpha;
// 16-bit and float pixels lie red first. Layout 2 repeats the one channel,
// 6 writes opaque alpha, 5 and 8 drop alpha.
template <typename Target>
void writeRow(const std::vector<std::array<Target, 4>>& pixels, uint32_t layout, BYTE* scanline) {
    auto* line = reinterpret_cast<Target*>(scanline);
    const bool eightBit = std::is_same_v<Target, uint8_t>;
    const Target opaque = fromNormalised<Target>(1.0f);
    for (const std::array<Target, 4>& pixel : pixels) {
        if (layout == 1) {
            if (eightBit) {
                line[0] = line[1] = line[2] = pixel[0];
                line[3] = opaque;
                line += 4;
            } else {
                *line++ = pixel[0];
            }
            continue;
        }
        const bool grey = layout == 2;
        const Target red = pixel[0], green = grey ? pixel[0] : pixel[1], blue = grey ? pixel[0] : pixel[2];
        *line++ = eightBit ? blue : red;
        *line++ = green;
        *line++ = eightBit ? red : blue;
        if (layout == 6) *line++ = opaque;
        if (layout == 9) *line++ = pixel[3];
    }
}

template <typename Source, typename Target>
void writeRowsAs(const OutputTexture& texture, FIBITMAP* bitmap) {
    std::vector<std::array<Target, 4>> row(texture.width);
    // The padding of a bitmap kept from an earlier image is cleared too, so
    // that every byte is what a new bitmap would hold.
    const size_t used = FreeImage_GetLine(bitmap), padding = FreeImage_GetPitch(bitmap) - used;
    for (uint32_t y = 0; y < texture.height; ++y) {
        readRow<Source>(texture, y, row.data());
        // The first engine row becomes the top row of the file.
        BYTE* scanline = FreeImage_GetScanLine(bitmap, int(texture.height - 1 - y));
        writeRow(row, texture.layoutType, scanline);
        if (padding != 0) std::memset(scanline + used, 0, padding);
    }
}

template <typename Source>
void writeRowsFrom(const OutputTexture& texture, FIBITMAP* bitmap) {
    if (texture.outputDepth == 8)
        writeRowsAs<Source, uint8_t>(texture, bitmap);
    else if (texture.outputDepth == 16)
        writeRowsAs<Source, uint16_t>(texture, bitmap);
    else
        writeRowsAs<Source, float>(texture, bitmap);
}

void writeRows(const OutputTexture& texture, FIBITMAP* bitmap) {
    if (texture.sourceDepth == 8)
        writeRowsFrom<uint8_t>(texture, bitmap);
    else if (texture.sourceDepth == 16)
        writeRowsFrom<uint16_t>(texture, bitmap);
    else
        writeRowsFrom<float>(texture, bitmap);
}

// Every failure is one message on standard output; the path is printed as
// one line whatever bytes the client's folder holds.
void printBitmapFailure(const OutputTexture& texture) {
    std::printf("RENDER IMAGE GET BITMAP FAILED\n\tPATH: %s\n\tCHANNEL FORMAT: %u\n\tOUTPUT DEPTH: %u\n\tTYPE: %u\n",
                logLine(texture.path(), PATH_MAX).c_str(), texture.channelFormat, texture.outputDepth,
                texture.layoutType);
    std::fflush(stdout);
}

void printConversionFailure(const OutputTexture& texture) {
    std::printf("RENDER IMAGE IMAGE CONVERSION FAILED: %s\n", logLine(texture.path(), PATH_MAX).c_str());
    std::fflush(stdout);
}

bool saveFailed(const OutputTexture& texture, const std::string& reason) {
    std::printf("RENDER IMAGE SAVE FAILED: %s (%s)\n", logLine(texture.path(), PATH_MAX).c_str(), reason.c_str());
    std::fflush(stdout);
    return false;
}

// The bitmap as the format's writer takes it: grey at 8 bits converted to
// an 8-bit grey bitmap (or to colour, for a writer without grey), colour
// quantised for GIF, and alpha dropped for a writer without it. Either the
// rows' bitmap itself or a converted copy, held by `converted`; null when
// the conversion fails.
FIBITMAP* savable(FIBITMAP* rows, const OutputTexture& texture, FREE_IMAGE_FORMAT format, Bitmap& converted) {
    const uint32_t limits = writerLimits(texture.formatName);
    const bool eightBit = texture.outputDepth == 8;
    if (eightBit && texture.layoutType == 1)
        converted.reset((limits & WriterLimit_NoGrey) != 0 ? FreeImage_ConvertTo24Bits(rows)
                                                           : FreeImage_ConvertToGreyscale(rows));
    else if (format == FIF_GIF)
        converted.reset(FreeImage_ColorQuantize(rows, FIQ_WUQUANT));
    else if ((limits & WriterLimit_NoAlpha) != 0 && eightBit && FreeImage_GetBPP(rows) == 32)
        converted.reset(FreeImage_ConvertTo24Bits(rows));
    else
        return rows;
    return converted.get();
}

// Every file is written through our stream over the output file, never by
// the path: no client text reaches FreeImage's fixed-size message buffer,
// and a file is named only once it is complete on disk. `encode` writes
// the bytes and tells whether it could, with a reason when it could not.
template <typename Encode>
bool saveWith(const OutputTexture& texture, Encode encode) {
    Files::OutputFile file(texture.folder, texture.fileName);
    if (file.failed()) return saveFailed(texture, file.error());
    std::string reason;
    if (!encode(file, reason))
        return saveFailed(texture, file.failed()     ? file.error()
                                   : reason.empty() ? "the image could not be encoded"
                                                    : reason);
    if (!file.commit()) return saveFailed(texture, file.error());
    return true;
}

bool save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, const OutputTexture& texture) {
    return saveWith(texture, [&](Files::OutputFile& file, std::string&) {
        FreeImageIO io = outputFileIO();
        // FreeImage's XPM writer keeps its colour keys in shared state, so
        // two XPM files written at once can swap keys: one at a time.
        static std::mutex xpmWrites;
        std::unique_lock<std::mutex> oneXpm(xpmWrites, std::defer_lock);
        if (format == FIF_XPM) oneXpm.lock();
        return FreeImage_SaveToHandle(format, bitmap, &io, static_cast<fi_handle>(&file), 0) != FALSE;
    });
}

// Bitmaps kept for the next images of their shape, whichever thread writes
// them: FreeImage zeroes every new bitmap, and fresh memory faults in page
// by page, which costs more than drawing the rows. A bitmap is taken out
// while one image is drawn and saved, and given back after; the oldest go
// when the kept ones would pass kMaxKeptBytes.
class KeptBitmaps {
public:
    static constexpr uint64_t kMaxKeptBytes = uint64_t(64) << 20;

    Bitmap take(const BitmapShape& shape, uint32_t width, uint32_t height) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto kept = kept_.begin(); kept != kept_.end(); ++kept) {
            FIBITMAP* bitmap = kept->get();
            if (FreeImage_GetImageType(bitmap) != shape.type || FreeImage_GetBPP(bitmap) != unsigned(shape.bitsPerPixel) ||
                FreeImage_GetWidth(bitmap) != width || FreeImage_GetHeight(bitmap) != height)
                continue;
            Bitmap taken = std::move(*kept);
            kept_.erase(kept);
            keptBytes_ -= bytesOf(taken.get());
            return taken;
        }
        return nullptr;
    }
    void giveBack(Bitmap bitmap) {
        const uint64_t bytes = bytesOf(bitmap.get());
        if (bytes > kMaxKeptBytes) return;
        const std::lock_guard<std::mutex> lock(mutex_);
        while (!kept_.empty() && keptBytes_ + bytes > kMaxKeptBytes) {
            keptBytes_ -= bytesOf(kept_.front().get());
            kept_.erase(kept_.begin());
        }
        keptBytes_ += bytes;
        kept_.push_back(std::move(bitmap));
    }
    void clear() {
        const std::lock_guard<std::mutex> lock(mutex_);
        kept_.clear();
        keptBytes_ = 0;
    }

private:
    static uint64_t bytesOf(FIBITMAP* bitmap) {
        return uint64_t(FreeImage_GetPitch(bitmap)) * FreeImage_GetHeight(bitmap);
    }

    std::mutex mutex_;
    std::vector<Bitmap> kept_; // oldest first
    uint64_t keptBytes_ = 0;
};

KeptBitmaps& keptBitmaps() {
    static KeptBitmaps kept;
    return kept;
}

// The bitmap the rows are drawn into: a kept one of the texture's shape, or
// a new one; null when the texture has no bitmap.
Bitmap rowsBitmap(const OutputTexture& texture) {
    const uint32_t depth = texture.outputDepth;
    if ((depth != 8 && depth != 16 && depth != 32) || !isWritableLayout(texture.layoutType)) return nullptr;
    if (texture.width == 0 || texture.height == 0) return nullptr;
    Bitmap kept = keptBitmaps().take(shapeOf(fileClassOf(texture.layoutType), depth), texture.width, texture.height);
    return kept != nullptr ? std::move(kept) : getBitmap(texture);
}

} // namespace

Bitmap getBitmap(const OutputTexture& texture) {
    const uint32_t depth = texture.outputDepth;
    if ((depth != 8 && depth != 16 && depth != 32) || !isWritableLayout(texture.layoutType)) return nullptr;
    if (texture.width == 0 || texture.height == 0) return nullptr;
    const BitmapShape shape = shapeOf(fileClassOf(texture.layoutType), depth);
    return Bitmap(FreeImage_AllocateT(shape.type, int(texture.width), int(texture.height), shape.bitsPerPixel, 0, 0, 0));
}

void releaseKeptBitmaps() { keptBitmaps().clear(); }

bool renderImage(OutputTexture texture) {
    if (!isWritable(texture.formatName, texture.outputDepth))
        return saveFailed(texture, "the format cannot be written at this depth");
    texture.layoutType = validateImage(texture);
    if (texture.layoutType == kLayoutUnwritable || texture.pixels == nullptr) {
        printConversionFailure(texture);
        return false;
    }
    if (writesBmpDirectly(texture))
        return saveWith(texture, [&](Files::OutputFile& file, std::string&) {
            writeBmp(texture, file);
            return true;
        });
    if (writesTifDirectly(texture))
        return saveWith(texture, [&](Files::OutputFile& file, std::string& reason) {
            return writeTif(texture, file, HelperThreads::shared(), reason);
        });
    Bitmap rows = rowsBitmap(texture);
    if (rows == nullptr) {
        printBitmapFailure(texture);
        return false;
    }
    writeRows(texture, rows.get());
    const FREE_IMAGE_FORMAT format = getFormat(texture.formatName);
    Bitmap converted;
    FIBITMAP* bitmap = savable(rows.get(), texture, format, converted);
    const bool saved = bitmap == nullptr ? saveFailed(texture, "the bitmap could not be converted for the format")
                                         : save(bitmap, format, texture);
    keptBitmaps().giveBack(std::move(rows));
    return saved;
}

} // namespace Korvalith::QVR::FreeImage
