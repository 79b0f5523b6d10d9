#include "server/image/output_formats.h"

#include "korvalith/engine_api.h"

namespace Korvalith::QVR::FreeImage {

namespace {

// How a format fixes the output depth and which layout family it writes.
enum class Rule {
    Fixed8A,  // depth 8; family A
    Fixed8C,  // depth 8; family C
    Fixed32B, // depth 32; family B
    Fixed32C, // depth 32; family C
    Fixed32D, // depth 32; family D
    Png,      // 8: A; 16: B; 32 becomes 16, B; other depths cannot be written
    Tiff,     // 8: B; other depths kept, A
    Pgm,      // channel formats 1, 3, 4 keep their depth, others become 8; A
    Ppm,      // 32 kept, A; other depths become 16, D
};

// Layout types of a family by source class (one, three, four channels).
enum class Family { A, B, C, D };
constexpr uint32_t kFamilyLayouts[4][3] = {{1, 6, 9}, {1, 5, 9}, {1, 5, 8}, {2, 5, 8}};

struct FormatRow {
    const char* name;
    FREE_IMAGE_FORMAT format;
    const char* extension;
    Rule rule;
    uint32_t limits; // WriterLimit bits
};

// FreeImage's JPEG XR writer, through the system's jxrlib, copies its
// parameters over themselves (an overlapping memcpy) and saves nothing; its
// WBMP writer takes 1-bit bitmaps only, which no rule gives. Its PNM writer (PBM, PGM, PPM and the raw forms) takes
// neither floats nor alpha; its WebP writer frees a pointer it does not own
// when given a grey bitmap.
constexpr uint32_t kPnm = WriterLimit_NoFloat | WriterLimit_NoAlpha;

constexpr FormatRow kFormats[] = {
    {"BMP", FIF_BMP, ".bmp", Rule::Fixed8A, 0},
    {"EXR", FIF_EXR, ".exr", Rule::Fixed32B, 0},
    {"GIF", FIF_GIF, ".gif", Rule::Fixed8A, 0},
    {"HDR", FIF_HDR, ".hdr", Rule::Fixed32D, 0},
    {"ICO", FIF_ICO, ".ico", Rule::Fixed8A, 0},
    {"J2K", FIF_J2K, ".j2k", Rule::Png, 0},
    {"J2C", FIF_J2K, ".j2c", Rule::Png, 0},
    {"JP2", FIF_JP2, ".jp2", Rule::Png, 0},
    {"JPG", FIF_JPEG, ".jpg", Rule::Fixed8C, 0},
    {"JIF", FIF_JPEG, ".jif", Rule::Fixed8C, 0},
    {"JPEG", FIF_JPEG, ".jpeg", Rule::Fixed8C, 0},
    {"JPE", FIF_JPEG, ".jpe", Rule::Fixed8C, 0},
    {"JXR", FIF_JXR, ".jxr", Rule::Tiff, WriterLimit_NoWriter},
    {"WDP", FIF_JXR, ".wdp", Rule::Tiff, WriterLimit_NoWriter},
    {"HDP", FIF_JXR, ".hdp", Rule::Tiff, WriterLimit_NoWriter},
    {"PBM", FIF_PBM, ".pbm", Rule::Fixed8A, kPnm},
    {"PBMRAW", FIF_PBMRAW, ".pbm", Rule::Fixed8A, kPnm},
    {"PFM", FIF_PFM, ".pfm", Rule::Fixed32C, 0},
    {"PGM", FIF_PGM, ".pgm", Rule::Pgm, kPnm},
    {"PGMRAW", FIF_PGMRAW, ".pgm", Rule::Pgm, kPnm},
    {"PNG", FIF_PNG, ".png", Rule::Png, 0},
    {"PPM", FIF_PPM, ".ppm", Rule::Ppm, kPnm},
    {"TGA", FIF_TARGA, ".tga", Rule::Fixed8A, 0},
    {"TARGA", FIF_TARGA, ".targa", Rule::Fixed8A, 0},
    {"TIF", FIF_TIFF, ".tif", Rule::Tiff, 0},
    {"TIFF", FIF_TIFF, ".tiff", Rule::Tiff, 0},
    {"WAP", FIF_WBMP, ".wap", Rule::Fixed8A, WriterLimit_NoWriter},
    {"WBMP", FIF_WBMP, ".wbmp", Rule::Fixed8A, WriterLimit_NoWriter},
    {"WBM", FIF_WBMP, ".wbm", Rule::Fixed8A, WriterLimit_NoWriter},
    {"WEBP", FIF_WEBP, ".webp", Rule::Fixed8A, WriterLimit_NoGrey},
    {"XPM", FIF_XPM, ".xpm", Rule::Fixed8A, 0},
};

const FormatRow* findFormat(const std::string& name) {
    for (const FormatRow& row : kFormats)
        if (name == row.name) return &row;
    return nullptr;
}

struct ChannelRow {
    uint32_t pixelFormat;
    uint32_t depth;
};
// Indexed by channel format - 1.
constexpr ChannelRow kChannelFormats[] = {
    {KorvalithPixelFormat_L8, 8},       {KorvalithPixelFormat_L16, 16},    {KorvalithPixelFormat_L16F, 16},
    {KorvalithPixelFormat_L32F, 32},    {KorvalithPixelFormat_RGB8, 8},    {KorvalithPixelFormat_RGB16, 16},
    {KorvalithPixelFormat_RGB16F, 16},  {KorvalithPixelFormat_RGB32F, 32}, {KorvalithPixelFormat_RGBA8, 8},
    {KorvalithPixelFormat_RGBA16, 16},  {KorvalithPixelFormat_RGBA16F, 16}, {KorvalithPixelFormat_RGBA32F, 32},
};

// The family's layout for the texture's channels and the (possibly
// changed) output depth; kLayoutUnwritable when the rule refuses the depth.
uint32_t applyRule(Rule rule, OutputTexture& texture, uint32_t sourceClass) {
    uint32_t& depth = texture.outputDepth;
    Family family = Family::A;
    switch (rule) {
    case Rule::Fixed8A: depth = 8; break;
    case Rule::Fixed8C: depth = 8, family = Family::C; break;
    case Rule::Fixed32B: depth = 32, family = Family::B; break;
    case Rule::Fixed32C: depth = 32, family = Family::C; break;
    case Rule::Fixed32D: depth = 32, family = Family::D; break;
    case Rule::Png:
        if (depth == 32) depth = 16;
        if (depth != 8 && depth != 16) return kLayoutUnwritable;
        family = depth == 8 ? Family::A : Family::B;
        break;
    case Rule::Tiff: family = depth == 8 ? Family::B : Family::A; break;
    case Rule::Pgm: {
        const uint32_t format = texture.channelFormat;
        if (format != ChannelFormat_L8 && format != ChannelFormat_L16F && format != ChannelFormat_L32F) depth = 8;
        break;
    }
    case Rule::Ppm:
        if (depth != 32) depth = 16, family = Family::D;
        break;
    }
    return kFamilyLayouts[int(family)][sourceClass];
}

} // namespace

uint32_t getChannelFormat(uint32_t pixelFormat, uint32_t& depth) {
    const uint32_t format = pixelFormat & ~uint32_t(KorvalithPixelFormat_SrgbBit);
    for (uint32_t i = 0; i < std::size(kChannelFormats); ++i) {
        if (kChannelFormats[i].pixelFormat == format) {
            depth = kChannelFormats[i].depth;
            return i + 1;
        }
    }
    depth = 8;
    return ChannelFormat_Unsupported;
}

uint32_t getChannels(const OutputTexture& texture) {
    const uint32_t format = texture.channelFormat;
    if (format >= ChannelFormat_L8 && format <= ChannelFormat_L32F) return 1;
    if (format >= ChannelFormat_RGB8 && format <= ChannelFormat_RGB32F) return 3;
    if (format >= ChannelFormat_RGBA8 && format <= ChannelFormat_RGBA32F) return 4;
    return 0;
}

bool isHalfFloat(uint32_t channelFormat) {
    return channelFormat == ChannelFormat_L16F || channelFormat == ChannelFormat_RGB16F ||
           channelFormat == ChannelFormat_RGBA16F;
}

FREE_IMAGE_FORMAT getFormat(const std::string& formatName) {
    const FormatRow* row = findFormat(formatName);
    return row != nullptr ? row->format : FIF_BMP;
}

bool getExtension(std::string& extension, std::string& formatName) {
    if (const FormatRow* row = findFormat(formatName)) {
        extension = row->extension;
        return true;
    }
    formatName = "BMP";
    extension = ".bmp";
    return false;
}

uint32_t writerLimits(const std::string& formatName) {
    const FormatRow* row = findFormat(formatName);
    return row != nullptr ? row->limits : 0;
}

bool isWritable(const std::string& formatName, uint32_t requestedDepth) {
    const uint32_t limits = writerLimits(formatName);
    if ((limits & WriterLimit_NoWriter) != 0) return false;
    if ((limits & WriterLimit_NoFloat) == 0) return true;
    // Refused when the rules give a float file for any source.
    for (uint32_t channelFormat = ChannelFormat_L8; channelFormat <= ChannelFormat_RGBA32F; ++channelFormat) {
        OutputTexture texture;
        texture.formatName = formatName;
        texture.channelFormat = channelFormat;
        texture.outputDepth = requestedDepth;
        if (validateImage(texture) != kLayoutUnwritable && texture.outputDepth == 32) return false;
    }
    return true;
}

uint32_t validateImage(OutputTexture& texture) {
    const uint32_t channels = getChannels(texture);
    const FormatRow* row = findFormat(texture.formatName);
    if (channels == 0 || row == nullptr) return kLayoutUnwritable;
    const uint32_t sourceClass = channels == 1 ? 0 : channels == 3 ? 1 : 2;
    return applyRule(row->rule, texture, sourceClass);
}

} // namespace Korvalith::QVR::FreeImage
