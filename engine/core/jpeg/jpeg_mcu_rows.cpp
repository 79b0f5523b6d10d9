#include "engine/core/jpeg/jpeg_mcu_rows.h"

#include "engine/core/image_job.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace korvalith::engine::jpeg {

namespace {

// Samples of one MCU: a 16x16 plane per component, row stride 16.
constexpr uint32_t kPlaneStride = 16, kPlaneBytes = 16 * kPlaneStride;

// Where the entropy decoder puts zigzag index k: the inverse DCT's layout.
constexpr auto kZigzagToIdct = [] {
    std::array<uint8_t, 64> positions{};
    for (uint32_t k = 0; k < 64; ++k) positions[k] = uint8_t(idctPairPosition(kZigzagToNatural[k]));
    return positions;
}();

inline __m128i loadLow8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i loadLow4(const uint8_t* p) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    return _mm_cvtsi32_si128(int32_t(word));
}

// Eight pixels of Y, Cb, Cr (low 8 bytes each) as RGBA8: pixels 0-3 and 4-7.
// In 16-bit lanes: as 256 Y and 256 c Cr' are multiples of 256, (256 Y +
// 359 Cr' + 128) >> 8 = Y + Cr' + ((103 Cr' + 128) >> 8) exactly, and so
// for green (-183 = -256 + 73) and blue (454 = 512 - 58); no product or sum
// leaves 16 bits, and packus clamps to 0..255.
inline void ycbcrToRgba(__m128i y8, __m128i cb8, __m128i cr8, bool swap, __m128i& low, __m128i& high) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i y = _mm_unpacklo_epi8(y8, zero);
    const __m128i cb = _mm_sub_epi16(_mm_unpacklo_epi8(cb8, zero), bias);
    const __m128i cr = _mm_sub_epi16(_mm_unpacklo_epi8(cr8, zero), bias);
    const auto scaled = [&](__m128i value, int16_t factor) { return _mm_mullo_epi16(value, _mm_set1_epi16(factor)); };
    const __m128i redFraction = _mm_srai_epi16(_mm_add_epi16(scaled(cr, 103), bias), 8);
    const __m128i greenFraction = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(scaled(cb, -88), scaled(cr, 73)), bias), 8);
    const __m128i blueFraction = _mm_srai_epi16(_mm_add_epi16(scaled(cb, -58), bias), 8);
    const __m128i red = _mm_add_epi16(_mm_add_epi16(y, cr), redFraction);
    const __m128i green = _mm_add_epi16(_mm_sub_epi16(y, cr), greenFraction);
    const __m128i blue = _mm_add_epi16(_mm_add_epi16(y, _mm_add_epi16(cb, cb)), blueFraction);
    const __m128i redBytes = _mm_packus_epi16(red, red), greenBytes = _mm_packus_epi16(green, green);
    const __m128i blueBytes = _mm_packus_epi16(blue, blue);
    const __m128i rg = _mm_unpacklo_epi8(swap ? blueBytes : redBytes, greenBytes);
    const __m128i ba = _mm_unpacklo_epi8(swap ? redBytes : blueBytes, _mm_set1_epi8(-1));
    low = _mm_unpacklo_epi16(rg, ba);
    high = _mm_unpackhi_epi16(rg, ba);
}

// Where the four pixels from (x, y) on lie: consecutive in both layouts
// (x a multiple of 4).
inline uint8_t* groupAddress(const JpegOutput& output, uint32_t x, uint32_t y, uint32_t pixelBytes) {
    const uint64_t index = output.linear ? (uint64_t(y) << output.log2Width) + x : tiledPixelIndex(x, y, output.log2Width);
    return output.pixels + index * pixelBytes;
}

// Where an MCU's pixels go: the group of four pixels at (x, y) of the MCU
// (x a multiple of 4) lies at origin + y rowBytes + (x / 4) groupBytes. In
// the tiled layout a group row is four pixels and groups lie 64 pixels
// apart (four groups of 16 rows make a 16 x 16 tile, and tiles follow each
// other along a row of tiles); an MCU never crosses a tile row, as its
// origin and height are multiples of its height, 8 or 16.
struct McuPlace {
    uint8_t* origin;
    uint64_t rowBytes;
    uint32_t groupBytes;
    uint8_t* at(uint32_t x, uint32_t y) const { return origin + y * rowBytes + (x >> 2) * groupBytes; }
};
inline McuPlace mcuPlace(const JpegOutput& output, uint32_t originX, uint32_t originY, uint32_t pixelBytes) {
    if (output.linear)
        return {groupAddress(output, originX, originY, pixelBytes), uint64_t(pixelBytes) << output.log2Width, 4 * pixelBytes};
    return {groupAddress(output, originX, originY, pixelBytes), 4 * pixelBytes, 64 * pixelBytes};
}

inline void storeGroup16(uint8_t* at, __m128i value) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value); }
inline void storeGroup8(uint8_t* at, __m128i value) { _mm_storel_epi64(reinterpret_cast<__m128i*>(at), value); }

class McuDecoder {
public:
    McuDecoder(const JpegFrame& frame, const JpegTables& tables, BitReader& reader, int32_t* predictors,
               const JpegOutput* output)
        : frame_(frame), tables_(tables), reader_(reader), predictors_(predictors), output_(output),
          decodeRows_(chooseRows()),
          wide_(output != nullptr && output->transform == JpegTransform::Avx2) {
        planBlocks();
    }

    // The entropy pass alone over the next MCU: the reader and the
    // predictors move on, nothing is stored.
    void skipNext() { entropyDecode<false>(1); }

    // Decodes and stores MCU rows [firstRow, endRow).
    void decodeRows(uint32_t firstRow, uint32_t endRow) { (this->*decodeRows_)(firstRow, endRow); }

private:
    HuffmanTable huffmanTable(uint32_t slot) const {
        return {tables_.fastHuffman + slot * kFastHuffmanEntries, tables_.huffman + slot * kHuffmanEntries};
    }

    // The blocks of one MCU in coding order: component by component, rows
    // of h blocks, v rows; each with its tables and place in the planes.
    void planBlocks() {
        for (uint32_t c = 0; c < frame_.componentCount; ++c) {
            const JpegComponent& component = frame_.components[c];
            // A single component is coded block by block whatever its factors.
            const uint32_t h = frame_.componentCount == 1 ? 1 : component.h;
            const uint32_t v = frame_.componentCount == 1 ? 1 : component.v;
            for (uint32_t by = 0; by < v; ++by) {
                for (uint32_t bx = 0; bx < h; ++bx) {
                    blocks_[blockCount_++] = {huffmanTable(component.dcSlot), huffmanTable(component.acSlot),
                                              tables_.quant + 64 * component.quantTable,
                                              c * kPlaneBytes + 8 * by * kPlaneStride + 8 * bx, c};
                }
            }
        }
    }

    // The entropy pass over the blocks of the next `count` MCUs (MCU slot
    // s's block b into coefficients_[s][b]), with the reader's state in
    // registers (no call inside). Without Store only the reader and the
    // predictors move on.
    template <bool Store> void entropyDecode(uint32_t count) {
        BitReader reader = reader_;
        for (uint32_t slot = 0; slot < count; ++slot) {
            if (frame_.restartInterval != 0 && inSegment_ == frame_.restartInterval) {
                reader.restart();
                std::fill(predictors_, predictors_ + kMaxComponents, 0);
                inSegment_ = 0;
            }
            for (uint32_t b = 0; b < blockCount_; ++b) {
                const McuBlock& block = blocks_[b];
                anyAc_[slot][b] = decodeJpegBlock<Store>(reader, block.dcTable, block.acTable, block.quant,
                                                         predictors_[block.component], coefficients_[slot][b],
                                                         kZigzagToIdct.data());
            }
            ++inSegment_;
        }
        reader_ = reader;
    }

    // Samples of the blocks of the first `count` MCU slots; their
    // coefficients are zero again after. Blocks with AC coefficients go
    // through the inverse DCT, two at a time where the wide form is
    // available; the others are their DC sample.
    void transformMcus(uint32_t count) {
        int16_t* pending = nullptr; // a block waiting for a second one
        uint8_t* pendingSamples = nullptr;
        for (uint32_t slot = 0; slot < count; ++slot) {
            for (uint32_t b = 0; b < blockCount_; ++b) {
                int16_t* coefficients = coefficients_[slot][b];
                uint8_t* samples = planes_[slot] + blocks_[b].samplesOffset;
                if (!anyAc_[slot][b]) {
                    const __m128i flat = _mm_set1_epi8(char(dcOnlySample(coefficients[0])));
                    coefficients[0] = 0;
                    for (uint32_t y = 0; y < 8; ++y) storeGroup8(samples + y * kPlaneStride, flat);
                    continue;
                }
                if (!wide_) {
                    inverseDctBlockPaired(coefficients, samples, kPlaneStride);
                    clearBlock(coefficients);
                    continue;
                }
                if (pending == nullptr) {
                    pending = coefficients;
                    pendingSamples = samples;
                    continue;
                }
                inverseDctBlockPairedTwice(pending, coefficients, pendingSamples, samples, kPlaneStride);
                clearBlock(pending);
                clearBlock(coefficients);
                pending = nullptr;
            }
        }
        if (pending != nullptr) {
            inverseDctBlockPaired(pending, pendingSamples, kPlaneStride);
            clearBlock(pending);
        }
    }
    static void clearBlock(int16_t* coefficients) {
        for (uint32_t i = 0; i < 64; i += 8)
            _mm_store_si128(reinterpret_cast<__m128i*>(coefficients + i), _mm_setzero_si128());
    }

    // The row loop for one store, chosen once per call: the store inlines
    // into it. MCUs go two at a time, so that the wide inverse DCT finds
    // pairs of blocks even when an MCU has one.
    template <JpegTarget Target, bool Colour, uint32_t ShiftX, uint32_t ShiftY>
    void decodeRowsAs(uint32_t firstRow, uint32_t endRow) {
        for (uint32_t row = firstRow; row < endRow; ++row) {
            for (uint32_t column = 0; column < frame_.mcusPerRow; column += kSlots) {
                const uint32_t count = std::min(kSlots, frame_.mcusPerRow - column);
                entropyDecode<true>(count);
                transformMcus(count);
                for (uint32_t slot = 0; slot < count; ++slot)
                    storeMcuAs<Target, Colour, ShiftX, ShiftY>(planes_[slot], column + slot, row);
            }
        }
    }

    // Stores the MCU at (mcuX, mcuY) clipped to the image, for one target;
    // with Colour, chroma planes cover the MCU at 1 / 2^ShiftX and
    // 1 / 2^ShiftY per axis. The image's sides are multiples of 16, so the
    // rows and columns kept are multiples of 8.
    template <JpegTarget Target, bool Colour, uint32_t ShiftX, uint32_t ShiftY>
    void storeMcuAs(const uint8_t* planes, uint32_t mcuX, uint32_t mcuY) {
        const JpegOutput& output = *output_;
        const uint32_t width = 1u << output.log2Width, height = 1u << output.log2Height;
        const uint32_t originX = mcuX * frame_.mcuWidth, originY = mcuY * frame_.mcuHeight;
        if (originX >= width || originY >= height) return;
        const uint32_t rows = std::min(frame_.mcuHeight, height - originY);
        const uint32_t columns = std::min(frame_.mcuWidth, width - originX);
        constexpr uint32_t pixelBytes = Target == JpegTarget::Grey ? 2 : 4;
        const McuPlace place = mcuPlace(output, originX, originY, pixelBytes);
        if constexpr (Target == JpegTarget::Grey) {
            storeGrey(planes, place, rows, columns);
            return;
        }
        for (uint32_t y = 0; y < rows; ++y) {
            for (uint32_t x = 0; x < columns; x += 8) {
                const __m128i luma = loadLow8(planes + y * kPlaneStride + x);
                __m128i cb = luma, cr = luma;
                if constexpr (Colour) {
                    const uint32_t at = (y >> ShiftY) * kPlaneStride + (x >> ShiftX);
                    const uint8_t* blue = planes + kPlaneBytes + at;
                    const uint8_t* red = planes + 2 * kPlaneBytes + at;
                    cb = ShiftX ? _mm_unpacklo_epi8(loadLow4(blue), loadLow4(blue)) : loadLow8(blue);
                    cr = ShiftX ? _mm_unpacklo_epi8(loadLow4(red), loadLow4(red)) : loadLow8(red);
                }
                storeEight<Target, Colour>(place.at(x, y), place.groupBytes, luma, cb, cr, x + 4 < columns);
            }
        }
    }

    // 16-bit grey of the luma plane, two rows at a time: tiled 15-bit (v <<
    // 7) | v, linear v x 257. In the tiled layout the two rows of a group
    // are 16 consecutive bytes.
    void storeGrey(const uint8_t* planes, const McuPlace& place, uint32_t rows, uint32_t columns) const {
        const __m128i zero = _mm_setzero_si128();
        const auto fifteenBit = [](__m128i wide) { return _mm_or_si128(_mm_slli_epi16(wide, 7), wide); };
        if (rows == 8 && columns == 8 && !output_->linear) {
            // One block (every MCU of a grey stream): its two groups' rows are
            // 64 consecutive bytes each, 128 bytes apart.
            for (uint32_t y = 0; y < 8; y += 2) {
                const __m128i first = fifteenBit(_mm_unpacklo_epi8(loadLow8(planes + y * kPlaneStride), zero));
                const __m128i second = fifteenBit(_mm_unpacklo_epi8(loadLow8(planes + (y + 1) * kPlaneStride), zero));
                storeGroup16(place.origin + 8 * y, _mm_unpacklo_epi64(first, second));
                storeGroup16(place.origin + place.groupBytes + 8 * y, _mm_unpackhi_epi64(first, second));
            }
            return;
        }
        for (uint32_t y = 0; y < rows; y += 2) {
            for (uint32_t x = 0; x < columns; x += 8) {
                const __m128i upper = loadLow8(planes + y * kPlaneStride + x);
                const __m128i lower = loadLow8(planes + (y + 1) * kPlaneStride + x);
                if (output_->linear) {
                    storeGroup16(place.at(x, y), _mm_unpacklo_epi8(upper, upper));
                    storeGroup16(place.at(x, y + 1), _mm_unpacklo_epi8(lower, lower));
                    continue;
                }
                const __m128i first = fifteenBit(_mm_unpacklo_epi8(upper, zero));
                const __m128i second = fifteenBit(_mm_unpacklo_epi8(lower, zero));
                storeGroup16(place.at(x, y), _mm_unpacklo_epi64(first, second));
                storeGroup16(place.at(x + 4, y), _mm_unpackhi_epi64(first, second));
            }
        }
    }

    using DecodeRows = void (McuDecoder::*)(uint32_t, uint32_t);
    DecodeRows chooseRows() const {
        if (output_ == nullptr) return nullptr;
        switch (output_->target) {
        case JpegTarget::Grey:
            return &McuDecoder::decodeRowsAs<JpegTarget::Grey, false, 0, 0>;
        case JpegTarget::Alpha:
            return &McuDecoder::decodeRowsAs<JpegTarget::Alpha, false, 0, 0>;
        case JpegTarget::Colour:
            break;
        }
        if (frame_.componentCount != 3) return &McuDecoder::decodeRowsAs<JpegTarget::Colour, false, 0, 0>;
        const bool halfX = frame_.components[1].h < frame_.components[0].h;
        const bool halfY = frame_.components[1].v < frame_.components[0].v;
        if (halfX) {
            return halfY ? &McuDecoder::decodeRowsAs<JpegTarget::Colour, true, 1, 1>
                         : &McuDecoder::decodeRowsAs<JpegTarget::Colour, true, 1, 0>;
        }
        return halfY ? &McuDecoder::decodeRowsAs<JpegTarget::Colour, true, 0, 1>
                     : &McuDecoder::decodeRowsAs<JpegTarget::Colour, true, 0, 0>;
    }

    // Eight pixels of a row from the group at `first`, the next group
    // groupBytes on: the first four always inside the image, the second
    // four when secondInside.
    template <JpegTarget Target, bool Colour>
    void storeEight(uint8_t* first, uint32_t groupBytes, __m128i luma, __m128i cb, __m128i cr, bool secondInside) {
        const JpegOutput& output_ = *this->output_;
        __m128i low, high;
        switch (Target) {
        case JpegTarget::Colour:
            if (Colour) {
                ycbcrToRgba(luma, cb, cr, output_.swapRedBlue, low, high);
            } else {
                const __m128i grey = _mm_unpacklo_epi8(luma, luma);
                const __m128i opaque = _mm_unpacklo_epi8(luma, _mm_set1_epi8(-1));
                low = _mm_unpacklo_epi16(grey, opaque);
                high = _mm_unpackhi_epi16(grey, opaque);
            }
            storeGroup16(first, low);
            if (secondInside) storeGroup16(first + groupBytes, high);
            break;
        case JpegTarget::Grey: // storeGrey
            break;
        case JpegTarget::Alpha: {
            const __m128i alpha = _mm_unpacklo_epi8(_mm_setzero_si128(), luma);
            const __m128i keep = _mm_set1_epi32(0x00FFFFFF);
            low = _mm_unpacklo_epi16(_mm_setzero_si128(), alpha);
            high = _mm_unpackhi_epi16(_mm_setzero_si128(), alpha);
            storeGroup16(first, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first)), keep), low));
            if (secondInside) {
                uint8_t* second = first + groupBytes;
                storeGroup16(second,
                             _mm_or_si128(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), keep), high));
            }
            break;
        }
        }
    }

    const JpegFrame& frame_;
    const JpegTables& tables_;
    BitReader& reader_;
    int32_t* predictors_; // kMaxComponents
    const JpegOutput* output_; // null: the MCUs are only entropy-decoded
    DecodeRows decodeRows_;
    bool wide_; // two blocks at a time through the 256-bit inverse DCT
    // One block of an MCU.
    struct McuBlock {
        HuffmanTable dcTable, acTable;
        const uint32_t* quant;
        uint32_t samplesOffset; // in an MCU's planes
        uint32_t component;
    };
    static constexpr uint32_t kMaxMcuBlocks = 4 * kMaxComponents; // factors of at most 2 x 2
    static constexpr uint32_t kSlots = 2;                        // MCUs decoded together

    uint32_t inSegment_ = 0;
    uint32_t blockCount_ = 0;
    McuBlock blocks_[kMaxMcuBlocks];
    bool anyAc_[kSlots][kMaxMcuBlocks];
    alignas(16) int16_t coefficients_[kSlots][kMaxMcuBlocks][64] = {}; // zero between MCUs
    // Per MCU slot, one plane of kPlaneBytes per component.
    alignas(16) uint8_t planes_[kSlots][kMaxComponents * kPlaneBytes] = {};
};

} // namespace

void decodeJpegMcuRows(const JpegFrame& frame, const JpegTables& tables, BitReader& reader, uint32_t skipMcus,
                       uint32_t firstRow, uint32_t endRow, const JpegOutput& output) {
    int32_t predictors[kMaxComponents] = {};
    McuDecoder decoder(frame, tables, reader, predictors, &output);
    for (uint32_t i = 0; i < skipMcus; ++i) decoder.skipNext();
    decoder.decodeRows(firstRow, endRow);
}

void skipJpegMcuRows(const JpegFrame& frame, const JpegTables& tables, JpegResumePoint& point, uint32_t rows) {
    McuDecoder decoder(frame, tables, point.reader, point.predictors, nullptr);
    const uint64_t mcus = uint64_t(rows) * frame.mcusPerRow;
    for (uint64_t i = 0; i < mcus; ++i) decoder.skipNext();
}

void decodeJpegMcuRowsFrom(const JpegFrame& frame, const JpegTables& tables, JpegResumePoint& point,
                           uint32_t firstRow, uint32_t endRow, const JpegOutput& output) {
    McuDecoder decoder(frame, tables, point.reader, point.predictors, &output);
    decoder.decodeRows(firstRow, endRow);
}

void clearJpegOutput(const JpegOutput& output, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    if (output.target == JpegTarget::Alpha) return;
    x1 = std::min(x1, 1u << output.log2Width);
    y1 = std::min(y1, 1u << output.log2Height);
    const uint32_t pixelBytes = output.target == JpegTarget::Grey ? 2 : 4;
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; x += 4) std::memset(groupAddress(output, x, y, pixelBytes), 0, 4 * pixelBytes);
}

uint32_t ycbcrToRgbaReference(uint32_t y, uint32_t cb, uint32_t cr) {
    const int32_t luma = 256 * int32_t(y) + 128, blue = int32_t(cb) - 128, red = int32_t(cr) - 128;
    const auto clamp = [](int32_t value) { return uint32_t(std::clamp(value >> 8, 0, 255)); };
    return clamp(luma + 359 * red) | clamp(luma - 88 * blue - 183 * red) << 8 | clamp(luma + 454 * blue) << 16 |
           0xFF000000u;
}

void ycbcrToRgba8(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, uint8_t* rgba) {
    __m128i low, high;
    ycbcrToRgba(loadLow8(y), loadLow8(cb), loadLow8(cr), false, low, high);
    storeGroup16(rgba, low);
    storeGroup16(rgba + 16, high);
}

} // namespace korvalith::engine::jpeg
