// The translation of the kinds that make images from data of their own:
// bitmaps (host images, raw pixels, JPEG streams), text with its font, and
// pixel programs.
#include "linker/translate/bitmap_piece.h"
#include "linker/translate/node_translator.h"

#include <memory>

namespace korvalith::linker {

using namespace korvalith::binary;

namespace {

// Width times height of the first baseline frame header of a JPEG stream
// (0xFF 0xC0, not followed by 0xFF, precision 8) that starts before its last
// ten bytes; 0 when there is none.
uint32_t jpegFrameArea(std::span<const uint8_t> stream) {
    for (size_t i = 0; i + 10 < stream.size(); ++i) {
        if (stream[i] != 0xFF || stream[i + 1] != 0xC0 || stream[i + 2] == 0xFF || stream[i + 4] != 8) continue;
        const uint32_t height = uint32_t(stream[i + 5]) << 8 | stream[i + 6];
        const uint32_t width = uint32_t(stream[i + 7]) << 8 | stream[i + 8];
        return height * width;
    }
    return 0;
}

} // namespace

// Fixed part: the source. Format 0 (a host image): the image input's value
// slot, then its four default words. Other formats: the piece index of the
// pixels (0xFFFFFFFF for none). Then generic items.
void NodeTranslator::translateBitmap() {
    using R = BitmapRecord;
    ++unit_.metrics.bitmapNodeCount;
    const uint32_t format = node(BitmapNodeWord::format);
    const bool host = format == 0;
    R& record = openRecord<R>(host ? 36 : 20);
    R::bitmapLayout.set(record, format == BitmapPixelFormat_Jpeg ? 1 : colourKind() ? 2 : 0);
    R::sizeComputed.set(record, node(NodeWord::sizeComputed));
    R::withRegion.set(record, node(NodeWord::withRegion));
    R::bitDepth.set(record, node(NodeWord::bitDepth));
    if (host) {
        R::hostImage.set(record, 1);
        const uint32_t uid = readInputSlot(record.source);
        auto input = unit_.link.inputs.find(uid);
        for (uint32_t i = 0; i < 4; ++i)
            writer_.u32(input == unit_.link.inputs.end() ? 0 : input->second.defaults[i]);
        writeGenericItems();
        return;
    }
    const bool jpeg = isJpegBitmapFormat(format);
    if (jpeg) R::bitmapFormat.set(record, R::kJpegPieceFormatBit);
    const uint32_t reference = word();
    // The alpha stream's reference belongs to the format, whatever the first.
    const uint32_t alphaReference = format == BitmapPixelFormat_JpegWithAlpha ? word() : 0;
    uint32_t piece = kNoPiece;
    if (reference != 0 && jpeg) {
        // The record's stream layout 2 (a colour node of two streams) is what
        // makes the engine read the alpha length word; a grey node has no
        // alpha and reads one stream.
        piece = jpegPiece(reference, colourKind() ? alphaReference : 0,
                          format == BitmapPixelFormat_JpegWithAlpha && colourKind());
    } else if (reference != 0 && bitmapBytesPerPixel(format) != 0) {
        const uint64_t pixelCount = uint64_t(1) << (node(NodeWord::log2Width) + node(NodeWord::log2Height));
        if (!unit_.data().contains(reference, pixelCount * bitmapBytesPerPixel(format)))
            unit_.refuse(MessageCode_MalformedNode, "its bitmap pixels reach outside the assembly data");
        piece = makeBitmapPiece(unit_.link, nodeWord_, unit_.data().data() + reference, format, unit_.metrics);
    }
    record.source = piece;
    writeGenericItems();
}

// A JPEG stream in the assembly is [u32 length][bytes]; the piece copies
// both streams at placement. The frame size of the first stream counts as
// the node's bitmap pixels.
uint32_t NodeTranslator::jpegPiece(uint32_t reference, uint32_t alphaReference, bool twoStreams) {
    const korvalith::ByteReader data = unit_.data();
    auto stream = [&](uint32_t at) -> std::span<const uint8_t> {
        if (at == 0) return {};
        const auto length = data.u32(at);
        const auto bytes = length ? data.bytes(uint64_t(at) + 4, *length) : std::nullopt;
        if (!bytes) unit_.refuse(MessageCode_MalformedNode, "its JPEG stream reaches outside the assembly data");
        return *bytes;
    };
    const std::span<const uint8_t> colour = stream(reference);
    const std::span<const uint8_t> alpha = stream(alphaReference);
    unit_.metrics.bitmapPixelCount += jpegFrameArea(colour);
    const uint8_t* alphaStream = alpha.empty() ? nullptr : alpha.data();
    LinkState& link = unit_.link;
    BinaryBlock& block = link.piecePool.newBlock(kPieceAlignment);
    block.setPiece(
        std::make_unique<DecodeBitmapJpeg>(colour.data(), colour.size(), alphaStream, alpha.size(), twoStreams));
    return link.appendPiece(block);
}

// A list the record refers to as outside bytes of the assembly: a u32
// count, then `count` entries of `entryBytes`, behind `headBytes` of head.
// 0 writes 0 (no list).
BinaryBlock* NodeTranslator::outsideList(uint32_t reference, uint32_t headBytes, uint32_t countAt, uint32_t entryBytes,
                                         const char* what) {
    if (reference == 0) return nullptr;
    const korvalith::ByteReader data = unit_.data();
    const auto count = data.u32(uint64_t(reference) + countAt);
    const uint64_t bytes = headBytes + uint64_t(count.value_or(0)) * entryBytes;
    if (!count || !data.contains(reference, bytes))
        unit_.refuse(MessageCode_MalformedNode, std::string(what) + " reaches outside the assembly data");
    BinaryBlock& block = unit_.link.pool.newBlock(4);
    block.setExternal(data.data() + reference, bytes);
    return &block;
}

// Fixed part: the tiling, input flags, alignment and size mode, the font
// face, the text and the font (value slots, or blocks of the assembly).
// Variable part: generic items, background, text colour, transform,
// position, size.
void NodeTranslator::translateText() {
    using R = TextRecord;
    using T = TextWord;
    R& record = openRecord<R>(88);
    const uint32_t t = word();
    record.fontFace = uint16_t(word());
    const uint32_t alignment = T::alignment.get(t);
    R::sizeComputed.set(record, node(NodeWord::sizeComputed));
    R::withRegion.set(record, node(NodeWord::withRegion));
    R::bitDepth.set(record, node(NodeWord::bitDepth));
    R::tiling.set(record, node(TextNodeWord::tiling));
    R::fontFromInput.set(record, T::fontFromInput.get(t));
    R::textFromInput.set(record, T::textFromInput.get(t));
    R::alignment.set(record, alignment);
    R::sizeMode.set(record, T::sizeMode.get(t));
    if (T::textFromInput.get(t)) {
        readInputSlot(record.text);
    } else if (BinaryBlock* text = outsideList(word(), 4, 0, 4, "its text")) {
        blockOffsetInto(record.text, *text);
    }
    if (T::fontFromInput.get(t)) {
        readInputSlot(record.font);
    } else if (BinaryBlock* font = fontBlock(word())) {
        blockOffsetInto(record.font, *font);
    }
    writeGenericItems();
    R::backgroundMode.set(record, writeBackground(T::backgroundMode.get(t)));
    R::textColorMode.set(record, writeColorValue(T::textColorMode.get(t)));
    R::transformMode.set(record, writeValue(T::transformMode.get(t), 4));
    R::positionMode.set(record, writeValue(T::positionMode.get(t), 2));
    writeValue(T::sizeMode.get(t), 1);
    if (alignment == R::kComputedAlignment) writeFunction("its alignment");
}

// A font of the assembly is [u32 key][u32 length][bytes]; the first node
// of the link that names a key makes its block, later nodes share it. Null
// for no font.
BinaryBlock* NodeTranslator::fontBlock(uint32_t reference) {
    if (reference == 0) return nullptr;
    const auto key = unit_.data().u32(reference);
    if (!key) unit_.refuse(MessageCode_MalformedNode, "its font reaches outside the assembly data");
    auto [known, added] = unit_.link.fontBlocks.try_emplace(*key, nullptr);
    if (added) known->second = outsideList(reference, 8, 4, 1, "its font");
    return known->second;
}

// The first word gives the node table's length and the output form; the
// table's words name the nodes the program may sample (local indices of
// earlier nodes). Variable part: [size function], the program, [the sampled
// nodes: u32 count and node references], [a seed function when no function
// consumed the seed].
void NodeTranslator::translatePixelProgram() {
    using R = PixelProgramRecord;
    using T = PixelProgramWord;
    ++unit_.metrics.pixelProgramNodeCount;
    const uint32_t t = word();
    const uint32_t count = T::nodeTableLength.get(t);
    const uint32_t outputForm = T::outputForm.get(t);
    R& record = openRecord<R>(4 * uint64_t(count) + 28);
    R::bitDepth.set(record, node(NodeWord::bitDepth));
    R::sizeComputed.set(record, node(NodeWord::sizeComputed));
    R::outputForm.set(record, outputForm);
    std::vector<uint32_t> table(count);
    for (uint32_t& local : table) {
        local = word();
        if (local >= unit_.currentLocal())
            unit_.refuse(MessageCode_MalformedNode,
                         "its program reads node " + std::to_string(local) + ", not defined before it");
    }
    auto& functions = unit_.link.functions;
    functions.setNodeTable(std::move(table));
    writeGenericItems();
    const ShaderForm shader = outputForm == 0 ? unit_.link.target.shaderForm() : ShaderForm::None;
    if (shader == ShaderForm::None) {
        writeFunction("its program", 1);
    } else {
        unit_.link.writeCodeReference(writer_, functions.translateShaderRecord(unit_, word(), "its program"));
    }
    const std::vector<uint32_t>& sampled = functions.boundImages();
    if (!sampled.empty()) {
        R::valueOutputsPresent.set(record, 1);
        writer_.u32(uint32_t(sampled.size()));
        for (uint32_t position : sampled) {
            const uint32_t node = unit_.nodeBase + functions.nodeTable()[position];
            writer_.fixup(FixupKind_NodeIndex, node);
            unit_.currentEntry().inputs.push_back(node);
        }
    }
    if (functions.seedPending()) {
        R::seedComputed.set(record, 1);
        unit_.link.writeCodeReference(writer_, functions.translateSeedOnly(unit_));
    }
}

} // namespace korvalith::linker
