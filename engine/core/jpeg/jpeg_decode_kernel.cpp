#include "engine/core/jpeg/jpeg_decode_kernel.h"

#include "engine/core/jpeg/jpeg_mcu_rows.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace korvalith::engine {

namespace {

using namespace jpeg;

// The job's parameter block: the request, then what the setup phase found.
struct JpegDecodeState {
    JpegDecodeRequest request;
    JpegStatus status;
    uint32_t segmentCount;
    uint32_t tileRows;
    uint32_t codedRows; // MCU rows that reach into the output
    uint32_t log2ResumeStride; // without restart markers: tile rows per resume point
    uint32_t resumePoints;     // 0: the piece of tile row 0 decodes everything
    JpegFrame frame;
};
static_assert(sizeof(JpegDecodeState) <= sizeof(ImageJob::params));

JpegDecodeState loadState(const ImageJob& job) {
    JpegDecodeState state;
    std::memcpy(&state, job.params, sizeof state);
    return state;
}
void saveState(ImageJob& job, const JpegDecodeState& state) { std::memcpy(job.params, &state, sizeof state); }

// Where a tile row's piece starts: the byte after its restart marker and
// the index of the segment's first MCU. kNoStart: the segment is missing.
struct PieceStart {
    uint32_t offset, firstMcu;
};
constexpr uint32_t kNoStart = 0xFFFFFFFF;

JpegTables tablesOf(const ImageJob& job) {
    auto* tables = static_cast<uint8_t*>(job.inputs[1]->pixels);
    return {static_cast<uint16_t*>(job.inputs[0]->pixels), reinterpret_cast<uint32_t*>(tables),
            reinterpret_cast<uint32_t*>(tables + kJpegQuantBytes)};
}

bool scratchHolds(const TiledImage& image, uint64_t bytes) {
    return image.pixels != nullptr && imageByteSize(image) >= bytes;
}

JpegOutput outputOf(const ImageJob& job, const JpegDecodeRequest& request) {
    const TiledImage& image = *job.output;
    JpegOutput output;
    output.pixels = static_cast<uint8_t*>(image.pixels);
    output.log2Width = image.log2Width;
    output.log2Height = image.log2Height;
    output.linear = isLinear(image.format);
    output.swapRedBlue = request.swapRedBlue != 0;
    output.target = request.stream == JpegStream_Alpha        ? JpegTarget::Alpha
                    : formatCode(image.format) == ImageFormat_L16 ? JpegTarget::Grey
                                                                  : JpegTarget::Colour;
    return output;
}

bool outputFits(const ImageJob& job, const JpegDecodeRequest& request) {
    const TiledImage& image = *job.output;
    const uint32_t code = formatCode(image.format);
    if (image.log2Width < 4 || image.log2Height < 4) return false;
    return request.stream == JpegStream_Alpha ? code == ImageFormat_Rgba8
                                              : code == ImageFormat_Rgba8 || code == ImageFormat_L16;
}

// MCU row where the piece of tile rows from `tileRow` on starts.
uint32_t firstMcuRow(const JpegDecodeState& state, uint32_t tileRow) {
    return uint32_t(uint64_t(state.codedRows) * tileRow / state.tileRows);
}

// For each tile row, the restart segment holding its piece's first MCU.
void findPieceStarts(const ImageJob& job, JpegDecodeState& state, std::span<const uint8_t> stream) {
    auto* starts = static_cast<PieceStart*>(job.inputs[2]->pixels);
    const JpegFrame& frame = state.frame;
    std::fill(starts, starts + state.tileRows, PieceStart{kNoStart, 0});
    uint32_t row = 0;
    state.segmentCount = findRestartSegments(stream, frame.scanOffset, [&](uint32_t segment, uint64_t offset) {
        while (row < state.tileRows) {
            const uint64_t firstMcu = uint64_t(firstMcuRow(state, row)) * frame.mcusPerRow;
            if (firstMcu / frame.restartInterval != segment) break;
            starts[row++] = {uint32_t(offset), uint32_t(segment * uint64_t(frame.restartInterval))};
        }
    });
}

// A stream without restart markers is cut into pieces by resume points:
// one per 2^log2ResumeStride tile rows, where decoding of the first MCU
// row of those tile rows resumes. The first piece that needs one claims
// the entropy pass that finds them all and publishes them in order; the
// others wait for theirs. The claimant never waits, so pieces may run in
// any order and on any number of threads. The piece of tile row 0 starts
// at the scan and needs none. Scratch layout: this header, then the
// points.
struct ResumeHeader {
    uint32_t claimed;   // the pass has a runner
    uint32_t published; // points written so far
    uint32_t reserved[14];
};
static_assert(sizeof(ResumeHeader) % alignof(JpegResumePoint) == 0);

ResumeHeader* resumeHeader(const ImageJob& job) { return static_cast<ResumeHeader*>(job.inputs[2]->pixels); }
uint8_t* resumePointBytes(const ImageJob& job, uint32_t index) {
    return static_cast<uint8_t*>(job.inputs[2]->pixels) + sizeof(ResumeHeader) + index * sizeof(JpegResumePoint);
}

// Resume points for tile rows in groups as small as the scratch holds.
void planResumePoints(const ImageJob& job, JpegDecodeState& state) {
    const uint64_t scratch = imageByteSize(*job.inputs[2]);
    state.log2ResumeStride = 0;
    state.resumePoints = 0;
    while ((1u << state.log2ResumeStride) < state.tileRows) {
        const uint32_t points = ((state.tileRows - 1) >> state.log2ResumeStride) + 1;
        if (sizeof(ResumeHeader) + uint64_t(points) * sizeof(JpegResumePoint) <= scratch) {
            state.resumePoints = points;
            break;
        }
        ++state.log2ResumeStride;
    }
    if (state.resumePoints == 0) return; // one piece: tile row 0's decodes everything
    *resumeHeader(job) = ResumeHeader{};
}

// The entropy pass: every resume point from the scan's start on.
void publishResumePoints(const ImageJob& job, const JpegDecodeState& state, const JpegTables& tables,
                         std::span<const uint8_t> stream) {
    const JpegFrame& frame = state.frame;
    std::atomic_ref<uint32_t> published(resumeHeader(job)->published);
    JpegResumePoint point{BitReader(stream.data() + frame.scanOffset, stream.data() + stream.size())};
    uint32_t row = 0;
    for (uint32_t index = 0; index < state.resumePoints; ++index) {
        const uint32_t pointRow = firstMcuRow(state, index << state.log2ResumeStride);
        skipJpegMcuRows(frame, tables, point, pointRow - row);
        row = pointRow;
        std::memcpy(resumePointBytes(job, index), &point, sizeof point);
        published.store(index + 1, std::memory_order_release);
        published.notify_all();
    }
}

// The point of resume point `index`, once published.
JpegResumePoint awaitResumePoint(const ImageJob& job, const JpegDecodeState& state, const JpegTables& tables,
                                 std::span<const uint8_t> stream, uint32_t index) {
    ResumeHeader& header = *resumeHeader(job);
    if (std::atomic_ref<uint32_t>(header.claimed).exchange(1, std::memory_order_acq_rel) == 0)
        publishResumePoints(job, state, tables, stream);
    std::atomic_ref<uint32_t> published(header.published);
    for (uint32_t seen = published.load(std::memory_order_acquire); seen <= index;
         seen = published.load(std::memory_order_acquire))
        published.wait(seen, std::memory_order_acquire);
    JpegResumePoint point{BitReader(nullptr, nullptr)};
    std::memcpy(&point, resumePointBytes(job, index), sizeof point);
    return point;
}

// Decodes MCU rows [row0, row1) of a stream without restart markers from
// the resume point at or before row0.
void decodeResumedPiece(const ImageJob& job, const JpegDecodeState& state, uint32_t tileRow0, uint32_t row0,
                        uint32_t row1, const JpegOutput& output) {
    const std::span<const uint8_t> stream(state.request.data, size_t(state.request.length));
    const JpegTables tables = tablesOf(job);
    const uint32_t index = tileRow0 >> state.log2ResumeStride;
    JpegResumePoint point = awaitResumePoint(job, state, tables, stream, index);
    const uint32_t pointRow = firstMcuRow(state, index << state.log2ResumeStride);
    skipJpegMcuRows(state.frame, tables, point, row0 - pointRow);
    decodeJpegMcuRowsFrom(state.frame, tables, point, row0, row1, output);
}

// The frame's size to the request's outputs, 0 x 0 without a usable frame.
void reportJpegSize(const JpegDecodeState& state) {
    const bool found = state.status == JpegStatus::Ok;
    if (state.request.widthOut != nullptr) *state.request.widthOut = found ? state.frame.width : 0;
    if (state.request.heightOut != nullptr) *state.request.heightOut = found ? state.frame.height : 0;
}

// Size only: the segment walk stops at the frame header.
void setupJpegSize(JpegDecodeState& state) {
    const JpegDecodeRequest& request = state.request;
    if (request.data != nullptr && request.length <= 0xFFFFFFFFu)
        state.status = parseJpegStream({request.data, size_t(request.length)}, state.frame, nullptr);
    reportJpegSize(state);
}

void setupJpegDecode(ImageJob& job) {
    JpegDecodeState state = loadState(job);
    state.status = JpegStatus::Malformed;
    state.segmentCount = 0;
    state.resumePoints = 0;
    const JpegDecodeRequest& request = state.request;
    if (request.sizeOnly != 0) {
        setupJpegSize(state);
        saveState(job, state);
        return;
    }
    const TiledImage& output = *job.output;
    state.tileRows = output.log2Height >= 4 ? 1u << (output.log2Height - 4) : 1;
    const bool usable = request.data != nullptr && request.length <= 0xFFFFFFFFu && outputFits(job, request) &&
                        scratchHolds(*job.inputs[0], kJpegHuffmanScratchBytes) &&
                        scratchHolds(*job.inputs[1], kJpegTableScratchBytes) &&
                        scratchHolds(*job.inputs[2], uint64_t(state.tileRows) * sizeof(PieceStart));
    if (usable) {
        const std::span<const uint8_t> stream(request.data, size_t(request.length));
        JpegTables tables = tablesOf(job);
        state.status = parseJpegStream(stream, state.frame, &tables);
        if (state.status == JpegStatus::Ok) {
            const JpegFrame& frame = state.frame;
            const uint32_t outputRows = ((1u << output.log2Height) + frame.mcuHeight - 1) / frame.mcuHeight;
            state.codedRows = std::min(frame.mcuRows, outputRows);
            if (frame.restartInterval != 0) findPieceStarts(job, state, stream);
            else planResumePoints(job, state);
        }
    }
    reportJpegSize(state);
    saveState(job, state);
}

void decodeJpegPiece(const ImageJob& job, uint32_t tileRow0, uint32_t tileRow1) {
    const JpegDecodeState state = loadState(job);
    const JpegDecodeRequest& request = state.request;
    if (request.sizeOnly != 0 || !outputFits(job, request) || job.output->pixels == nullptr) return;
    const JpegOutput output = outputOf(job, request);
    const uint32_t width = 1u << output.log2Width;
    const uint32_t y0 = 16 * tileRow0, y1 = 16 * tileRow1;
    if (state.status != JpegStatus::Ok) {
        clearJpegOutput(output, 0, y0, width, y1);
        return;
    }
    const JpegFrame& frame = state.frame;
    // Pixels outside the MCU grid within these tile rows.
    const uint32_t gridWidth = frame.mcusPerRow * frame.mcuWidth, gridHeight = frame.mcuRows * frame.mcuHeight;
    clearJpegOutput(output, std::min(gridWidth, width), y0, width, y1);
    clearJpegOutput(output, 0, std::max(y0, gridHeight), std::min(gridWidth, width), y1);

    const std::span<const uint8_t> stream(request.data, size_t(request.length));
    const JpegTables tables = tablesOf(job);
    const uint32_t row0 = firstMcuRow(state, tileRow0), row1 = firstMcuRow(state, tileRow1);
    if (frame.restartInterval == 0 && state.resumePoints != 0) {
        if (row0 == row1) return;
        if (tileRow0 == 0) {
            BitReader reader(stream.data() + frame.scanOffset, stream.data() + stream.size());
            decodeJpegMcuRows(frame, tables, reader, 0, 0, row1, output);
            return;
        }
        decodeResumedPiece(job, state, tileRow0, row0, row1, output);
        return;
    }
    if (frame.restartInterval == 0 || state.segmentCount <= 1) {
        if (tileRow0 != 0) return; // one piece decodes a stream whose restart segments are not there
        BitReader reader(stream.data() + frame.scanOffset, stream.data() + stream.size());
        decodeJpegMcuRows(frame, tables, reader, 0, 0, state.codedRows, output);
        return;
    }
    if (row0 == row1) return;
    const PieceStart start = static_cast<const PieceStart*>(job.inputs[2]->pixels)[tileRow0];
    if (start.offset == kNoStart) {
        clearJpegOutput(output, 0, row0 * frame.mcuHeight, std::min(gridWidth, width), row1 * frame.mcuHeight);
        return;
    }
    BitReader reader(stream.data() + start.offset, stream.data() + stream.size());
    decodeJpegMcuRows(frame, tables, reader, row0 * frame.mcusPerRow - start.firstMcu, row0, row1, output);
}

} // namespace

void writeJpegDecodeRequest(ImageJob& job, const JpegDecodeRequest& request) {
    JpegDecodeState state{};
    state.request = request;
    saveState(job, state);
}

void jpegDecodeKernel(TileCursor* cursor) {
    ImageJob& job = *cursor->job;
    if (cursor->phase & TilePhase_Setup) setupJpegDecode(job);
    if (cursor->phase & TilePhase_Range) decodeJpegPiece(job, cursor->rangeY0, cursor->rangeY1);
}

} // namespace korvalith::engine
