// Runs of the JPEG decode kernel on test images: its scratch images, the
// whole job on the calling thread, or its setup and then range calls for
// chosen pieces of tile rows, as workers would make them.
#pragma once

#include "engine/core/jpeg/jpeg_decode_kernel.h"
#include "tests/support/sampling_reference/test_image.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace korvalith::testing {

class JpegDecodeRun {
public:
    // The piece table is an L16 scratch of 2^log2PiecesSide squared pixels.
    JpegDecodeRun(engine::TiledImage& output, const std::vector<uint8_t>& stream, uint32_t streamIndex = 0,
                  bool swapRedBlue = false, uint32_t log2PiecesSide = 6)
        : huffman_(8, 10, engine::ImageFormat_L16), quant_(7, 7, engine::ImageFormat_L16),
          pieces_(log2PiecesSide, log2PiecesSide, engine::ImageFormat_L16),
          job_(std::make_unique<engine::ImageJob>()) {
        test::registerKernelsOnce(); // the job takes kind 23's kernel from the table
        engine::initImageJob(*job_, engine::kJpegDecodeKernel, &output, huffman_.get(), quant_.get(), pieces_.get());
        engine::writeJpegDecodeRequest(*job_, {.data = stream.data(),
                                               .length = stream.size(),
                                               .stream = streamIndex,
                                               .swapRedBlue = swapRedBlue ? 1u : 0u});
        engine::computeDispatchFlags(*job_);
    }

    // Setup and every tile row in one call.
    void runWhole() { engine::runImageJobInline(*job_); }

    // Setup, then one range call per piece [bounds[i], bounds[i + 1]) of tile
    // rows, in the order given by `order`.
    void runPieces(const std::vector<uint32_t>& bounds, const std::vector<uint32_t>& order) {
        call(engine::TilePhase_Setup, 0, 0);
        for (uint32_t piece : order) call(engine::TilePhase_Range, bounds[piece], bounds[piece + 1]);
    }

    engine::ImageJob& job() { return *job_; }

private:
    void call(uint32_t phase, uint32_t row0, uint32_t row1) {
        engine::TileCursor cursor{};
        cursor.job = job_.get();
        cursor.phase = phase;
        cursor.rangeX1 = 1u << (job_->output->log2Width - 4);
        cursor.rangeY0 = row0;
        cursor.rangeY1 = row1;
        engine::jpegDecodeKernel(&cursor);
    }

    test::OwnedImage huffman_, quant_, pieces_;
    std::unique_ptr<engine::ImageJob> job_;
};

} // namespace korvalith::testing
