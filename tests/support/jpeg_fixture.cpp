/*
 * Encodes and decodes JPEG streams in memory with libjpeg, for tests that need streams with chosen
 * sampling, restart and scan settings or reference pixels. libjpeg's fatal errors are turned into
 * a longjmp back to the running function, which cleans up and returns an empty or false result.
 * Both public decoders share one template and differ in the callback that supplies the output
 * memory once the frame size is known.
 */
#include "tests/support/jpeg_fixture.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace korvalith::testing {

namespace {

// libjpeg reports errors by calling error_exit, which must not return.
struct ErrorJump {
    // Must stay the first member: libjpeg holds a pointer to `manager`, and jumpOnError casts it
    // back to the whole ErrorJump.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void jumpOnError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1); }
// Replaces the default handler, which would print to stderr.
void ignoreMessage(j_common_ptr) {}

} // namespace

// `pixels` holds tight rows, at least width * height * components bytes. An empty result means
// libjpeg refused the settings or the image.
std::vector<uint8_t> encodeJpeg(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                                const JpegEncoding& encoding) {
    jpeg_compress_struct info{};
    ErrorJump error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jumpOnError;
    error.manager.output_message = ignoreMessage;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Set before the first libjpeg call that can fail, as jumpOnError needs a valid target. `info`
    // was zeroed, so destroying it is fine even if creation itself failed.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return {};
    }
    jpeg_create_compress(&info);
    // With a null buffer libjpeg allocates the output using malloc, hence std::free rather than
    // delete.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = int(encoding.components);
    info.in_color_space = encoding.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Needs the input colour space set above, and overwrites sampling and other settings, so the
    // encoding's own values follow it. Luma 2x2 with chroma 1x1, for example, gives 4:2:0.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, encoding.quality, TRUE);
    if (encoding.components == 3) {
        info.comp_info[0].h_samp_factor = int(encoding.lumaH);
        info.comp_info[0].v_samp_factor = int(encoding.lumaV);
        for (int c = 1; c < 3; ++c) {
            info.comp_info[c].h_samp_factor = int(encoding.chromaH);
            info.comp_info[c].v_samp_factor = int(encoding.chromaV);
        }
    } else {
        info.comp_info[0].h_samp_factor = int(encoding.lumaH);
        info.comp_info[0].v_samp_factor = int(encoding.lumaV);
    }
    info.restart_interval = encoding.restartMcus;
    // When non-zero this takes precedence: libjpeg derives the interval from the row count and
    // replaces restart_interval.
    info.restart_in_rows = int(encoding.restartRows);
    info.optimize_coding = encoding.optimizeTables ? TRUE : FALSE;
    if (encoding.progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    const size_t stride = size_t(width) * encoding.components;
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(&pixels[info.next_scanline * stride]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Writes out the remaining data and sets the final `buffer` and `size`, so neither may be read
    // earlier.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<uint8_t> stream(buffer, buffer + size);
    std::free(buffer);
    return stream;
}

namespace {

// Decodes the stream into the rows that outputFor gives once the frame is
// known (null: refused). False when libjpeg or outputFor refuses it.
template <typename OutputFor>
bool decodeWithLibjpeg(const std::vector<uint8_t>& stream, bool smoothChroma, OutputFor outputFor) {
    jpeg_decompress_struct info{};
    ErrorJump error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jumpOnError;
    error.manager.output_message = ignoreMessage;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, stream.data(), stream.size());
    jpeg_read_header(&info, TRUE);
    // Colour streams come out as RGB. libjpeg has no CMYK to RGB conversion, so a CMYK stream ends
    // in the error path.
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    info.dct_method = JDCT_ISLOW;
    info.do_fancy_upsampling = smoothChroma ? TRUE : FALSE;
    jpeg_start_decompress(&info);
    uint8_t* pixels = outputFor(info.output_width, info.output_height, uint32_t(info.output_components));
    // Destroys without finishing, because jpeg_finish_decompress raises an error while rows are
    // unread.
    if (pixels == nullptr) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    const size_t stride = size_t(info.output_width) * uint32_t(info.output_components);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = &pixels[info.output_scanline * stride];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    // Corrupt data that libjpeg merely warns about still counts as success; the warning is
    // dropped.
    return true;
}

} // namespace

DecodedJpeg decodeJpegWithLibjpeg(const std::vector<uint8_t>& stream, bool smoothChroma) {
    DecodedJpeg decoded;
    const bool done = decodeWithLibjpeg(stream, smoothChroma, [&](uint32_t width, uint32_t height, uint32_t components) {
        decoded.width = width;
        decoded.height = height;
        decoded.components = components;
        decoded.pixels.resize(size_t(width) * height * components);
        return decoded.pixels.data();
    });
    // An error midway may leave size and some rows filled in, so a fresh empty result is returned
    // instead.
    return done ? decoded : DecodedJpeg{};
}

bool decodeJpegWithLibjpegInto(const std::vector<uint8_t>& stream, bool smoothChroma, uint8_t* pixels, size_t capacity) {
    return decodeWithLibjpeg(stream, smoothChroma, [&](uint32_t width, uint32_t height, uint32_t components) {
        // Checked before any row is written: a 4x4 RGB image needs 48 bytes, so a capacity of 47
        // is refused. A later decoding error can still leave `pixels` partly written.
        return size_t(width) * height * components <= capacity ? pixels : nullptr;
    });
}

std::vector<uint8_t> dropAlpha(const std::vector<uint8_t>& rgba, uint32_t components) {
    std::vector<uint8_t> out;
    out.reserve(rgba.size() / 4 * components);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        // For one component the green byte stands for the pixel; otherwise the first three bytes
        // are kept. Two pixels (8 bytes) become 2 or 6 bytes. The input length must be a multiple
        // of 4.
        if (components == 1) {
            out.push_back(rgba[i + 1]);
        } else {
            out.insert(out.end(), &rgba[i], &rgba[i + 3]);
        }
    }
    return out;
}

} // namespace korvalith::testing
