/*
 * Turns a list of node indices into image records that generated code can read, and takes them
 * down again afterwards. Binding picks inline or heap storage, publishes its address in the main
 * state's value block, then checks, retains and describes each input in turn. Release walks the
 * same records to drop the references. The table must therefore stay at its address, and
 * unreleased, for as long as generated code may read through it.
 */
#include "engine/cpu/builders/program_inputs.h"

#include "engine/core/context.h"
#include "engine/core/handle.h"
#include "engine/core/node_eval.h"
#include "engine/cpu/builders/node_builder_helpers.h"
#include "engine/cpu/cpu_images.h"

#include <cstring>

namespace korvalith::engine {

namespace {

using native::NativeInputImage;

// One zero texel of any size generated code reads (up to 16 bytes, with
// room to spare), for records of inputs that have no usable image.
alignas(64) constexpr uint8_t kZeroTexels[64] = {};

bool isWorkingFormat(uint8_t format) {
    return format == ImageFormat_L16 || format == ImageFormat_L32F || format == ImageFormat_Rgba8 ||
           format == ImageFormat_Rgba32F;
}

// The image of input node `node` when generated code may read it, else null.
TiledImage* usableInput(const KorvalithHandle_& handle, uint64_t node, uint32_t programNode) {
    // An input must come before the program: for program node 5, indices 0 to 4 pass if the graph
    // has them, while 5 itself is refused.
    if (node >= handle.graph.nodeCount || node >= programNode) return nullptr;
    const NodeState& state = handle.graph.nodes[node];
    if (state.result == nullptr || (state.flags & NodeFlag_HostHeld)) return nullptr;
    TiledImage* image = imageOf(state.result);
    if (image->pixels == nullptr || !isWorkingFormat(image->format)) return nullptr;
    if (image->log2Width < kMinNodeLog2Size || image->log2Height < kMinNodeLog2Size) return nullptr;
    return image;
}

void fillRecord(NativeInputImage& record, const TiledImage* image) {
    // Clearing first leaves a null image, which release skips, and zero masks and log2 width,
    // which suit the one-texel fallback.
    std::memset(&record, 0, sizeof(record));
    if (image == nullptr) {
        record.pixels = kZeroTexels;
        record.width = record.height = 1.0f;
        return;
    }
    const uint32_t width = 1u << image->log2Width, height = 1u << image->log2Height;
    record.pixels = image->pixels;
    record.image = image;
    record.width = float(width);
    record.height = float(height);
    record.isFloat = (image->format & 4) != 0 && (image->format & 0x18) == 0 ? 1 : 0;
    // Sizes are powers of two, so size minus one is a bit mask: a log2 width of 8 gives width 256
    // and mask 255.
    record.widthMask = record.widthMaskAgain = width - 1;
    record.heightMask = record.heightMaskAgain = height - 1;
    record.log2Width = image->log2Width;
}

} // namespace

bool bindNodeImages(KorvalithHandle_& handle, uint32_t node, const uint8_t* nodes, uint32_t count,
                    ProgramInputTable& table) {
    if (nodes == nullptr) count = 0;
    // The table is reset before the allocation can fail, so releasing it after a false return does
    // nothing.
    table.count = 0;
    table.heapRecords = nullptr;
    table.records = table.inlineRecords;
    if (count > ProgramInputTable::kInlineRecords) {
        void* memory = hostMalloc(*handle.context, uint64_t(count) * sizeof(NativeInputImage), 16);
        if (memory == nullptr) return false;
        table.heapRecords = static_cast<NativeInputImage*>(memory);
        table.records = table.heapRecords;
    }
    if (count == 0) return true;
    const uint64_t address = reinterpret_cast<uint64_t>(table.records);
    uint32_t* words = handle.graph.mainState.call.valueBlock;
    std::memcpy(words + native::DynamicValueWord_ImageRecords, &address, sizeof(address));
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t input;
        std::memcpy(&input, nodes + 4 * uint64_t(i), sizeof(input));
        TiledImage* image = usableInput(handle, input, node);
        // Each entry takes its own reference, so an image listed twice is retained twice and later
        // released twice.
        if (image != nullptr) retainImage(*image);
        fillRecord(table.records[i], image);
    }
    table.count = count;
    return true;
}

bool bindProgramInputs(KorvalithHandle_& handle, const NodeEvalFrame& frame, ProgramInputTable& table) {
    const PixelProgramParams& program = frame.params->pixelProgram;
    return bindNodeImages(handle, frame.node, program.valueOutputs, program.valueOutputCount, table);
}

void releaseProgramInputs(KorvalithHandle_& handle, ProgramInputTable& table) {
    for (uint32_t i = 0; i < table.count; ++i) {
        auto* image = static_cast<TiledImage*>(const_cast<void*>(table.records[i].image));
        if (image != nullptr) releaseNodeImage(handle, image);
    }
    table.count = 0;
    // Heap records are freed only after the loop, which reads the image pointers from them. The
    // resets make a second release do nothing.
    if (table.heapRecords != nullptr) hostFree(*handle.context, table.heapRecords);
    table.heapRecords = nullptr;
    table.records = table.inlineRecords;
}

} // namespace korvalith::engine
