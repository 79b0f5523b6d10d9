// The colour kernel jobs the benchmarks share: gradient maps, curves,
// levels, grayscale, HSL and channel shuffle per working format, each with
// its tables, parameter words, scalar reference and the libvips operation
// nearest to it; and the images and job maker of one of them.
#pragma once

#include "bench/bench_support.h"
#include "engine/core/image_job.h"

#include <cstdint>
#include <vector>

namespace korvalith::bench {

// libvips's counterpart of a kernel: the operation on an image of the same
// pixel count, and the band format and band count of that image.
enum class VipsOp { None, LookupTable, Linear, ToGrey, ToHsv };

struct ColourBench {
    const char* name;
    engine::ImageKernelId kernel;
    uint8_t input, output;
    uint8_t table;         // table image format, or ImageFormat_Empty
    uint32_t tableLog2[2]; // its log2 width and height
    bool levelsRecord;     // input 3 is a levels parameter image
    bool secondInput;      // input 2 is a second image of the input's format
    std::vector<uint32_t> words;
    engine::ImageKernelFn reference;
    VipsOp vips;
};

const std::vector<ColourBench>& colourBenches();

// The images of one colour job on a square image of 2^log2Size pixels a
// side, filled with values in each format's range, and its job.
class ColourJobImages {
public:
    ColourJobImages(BenchEngine& engine, const ColourBench& bench, uint32_t log2Size);
    ~ColourJobImages();
    ColourJobImages(const ColourJobImages&) = delete;
    ColourJobImages& operator=(const ColourJobImages&) = delete;

    // A job of the case's kernel from the engine's pool.
    engine::ImageJob* make();
    // The same job over the same images with the scalar reference kernel,
    // to run with runImageJobInline.
    void initReference(engine::ImageJob& job) const;
    // Bytes read from the input images plus bytes written.
    double bytesMoved() const;

private:
    BenchEngine& engine_;
    const ColourBench& bench_;
    engine::TiledImage* out_ = nullptr;
    engine::TiledImage* in_ = nullptr;
    engine::TiledImage* table_ = nullptr;
    engine::TiledImage* record_ = nullptr;
    engine::TiledImage* second_ = nullptr;
};

} // namespace korvalith::bench
