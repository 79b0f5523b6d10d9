// A package update: one input of one graph takes a new value (numbers, a
// text, or an image file).
#include "server/package/kvxar.h"

#include "server/app/result_codes.h"
#include "server/image/image_files.h"
#include "server/reply/json_values.h"
#include "server/reply/numerical_visit.h"

#include "framework/core/io_type.h"
#include "framework/instance/input_image.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Korvalith::QVR {

namespace {

// Whether the type word names the input's own value type and the numbers
// give every component: a vector takes the first of more numbers, and
// fewer are refused rather than completed.
bool fits(const Vantorel::InputInstanceBase& input, const DataIn::Input& request) {
    const Vantorel::IOTypeInfo* type = Vantorel::findIOType(input.mDesc.mType);
    if (type == nullptr || request.type != type->word) return false;
    if (type->components != 0) return request.values.size() >= type->components;
    return type->type == KorvalithIOType_Image || type->type == KorvalithIOType_String;
}

// `values` holds at least one number per component.
template <typename T>
void setNumerical(Vantorel::InputInstanceNumerical<T>& input, const std::vector<float>& values) {
    using Traits = Vantorel::ValueTraits<T>;
    T value{};
    auto* components = Traits::components(value);
    for (size_t i = 0; i < Traits::count; ++i) {
        if constexpr (std::is_same_v<typename Traits::Component, int>)
            components[i] = Json::truncatedInt(values[i]);
        else
            components[i] = values[i];
    }
    input.setValue(value);
}

// The image's pixels into the input image's buffer at its element type:
// one element per pixel for grey, four otherwise.
template <typename Element, typename Convert>
void fillPixels(Element* buffer, const FreeImage::InputTexture& image, Convert convert) {
    const bool grey = image.channels == 1;
    for (const FreeImage::Pixel& pixel : image.pixelList) {
        *buffer++ = convert(pixel.r);
        if (grey) continue;
        *buffer++ = convert(pixel.g);
        *buffer++ = convert(pixel.b);
        *buffer++ = convert(pixel.a);
    }
}

// Normalised values back to integer levels, truncated as the loader's
// division by the largest level expects (every level comes back exactly).
template <typename Level>
auto levelsOf(float maxLevel) {
    return [maxLevel](float value) { return Level(std::clamp(value, 0.0f, 1.0f) * maxLevel); };
}

std::shared_ptr<Vantorel::InputImage> inputImageOf(const FreeImage::InputTexture& image) {
    KorvalithTexture_ description{};
    description.width = image.width;
    description.height = image.height;
    description.pixelFormat = getPixelFormat(image);
    description.channelOrder = getChannelOrder(image);
    description.mipCount = 1;
    std::shared_ptr<Vantorel::InputImage> inputImage = Vantorel::InputImage::create(description, 0);
    if (inputImage == nullptr) return nullptr;
    const Vantorel::InputImage::ScopedAccess access(inputImage);
    void* buffer = access.getTextureInput().texture.buffer;
    const uint64_t elements = uint64_t(image.pixelList.size()) * (image.channels == 1 ? 1 : 4);
    const uint64_t elementBytes = image.bitDepth == 8 ? 1 : image.bitDepth == 16 ? 2 : 4;
    if (buffer == nullptr || access.getSize() < elements * elementBytes) return nullptr;
    if (image.bitDepth == 8)
        fillPixels(static_cast<uint8_t*>(buffer), image, levelsOf<uint8_t>(255.0f));
    else if (image.bitDepth == 16)
        fillPixels(static_cast<uint16_t*>(buffer), image, levelsOf<uint16_t>(65535.0f));
    else
        fillPixels(static_cast<float*>(buffer), image, [](float value) { return value; });
    return inputImage;
}

// False when the file gives no input image (missing, not a regular file,
// beyond the size limits, not decodable); the input then keeps its image.
bool setImage(Vantorel::InputInstanceImage& input, const std::string& path) {
    if (path == "NONE") {
        input.reset();
        return true;
    }
    FreeImage::InputTexture image;
    if (!FreeImage::loadImage(path, image)) return false;
    std::shared_ptr<Vantorel::InputImage> inputImage = inputImageOf(image);
    if (inputImage == nullptr) return false;
    input.setImage(inputImage);
    return true;
}

int32_t apply(Vantorel::InputInstanceBase& input, const DataIn::Input& request) {
    if (visitNumerical(input, [&](auto& numerical) { setNumerical(numerical, request.values); }))
        return Result::Success;
    if (auto* text = dynamic_cast<Vantorel::InputInstanceString*>(&input))
        text->setString(Vantorel::string(request.string_value.data(), request.string_value.size()));
    else if (auto* image = dynamic_cast<Vantorel::InputInstanceImage*>(&input))
        return setImage(*image, request.string_value) ? Result::Success : Result::ImageNotRead;
    return Result::Success;
}

} // namespace

KorvalithPixelFormat getPixelFormat(const FreeImage::InputTexture& image) {
    const bool grey = image.channels == 1;
    if (image.bitDepth == 8) return grey ? KorvalithPixelFormat_L8 : KorvalithPixelFormat_RGBA8;
    if (image.bitDepth == 16) return grey ? KorvalithPixelFormat_L16 : KorvalithPixelFormat_RGBA16;
    return grey ? KorvalithPixelFormat_L32F : KorvalithPixelFormat_RGBA32F;
}

uint8_t getChannelOrder(const FreeImage::InputTexture& image) {
    return image.channels == 1 ? 0 : uint8_t(KorvalithChannelOrder_RGBA);
}

int32_t Kvxar::update(const DataIn::Kvxar& request, const DataIn::Input& input, std::string& presetText,
                      DataOut::Graph& reply) {
    const std::shared_ptr<Vantorel::GraphInstance> graph = graphAt(request.graph_idx);
    if (graph == nullptr) return Result::GraphOutOfRange;
    Vantorel::InputInstanceBase* target = graph->findInput(input.id);
    if (target == nullptr) return Result::InputNotFound;
    if (!fits(*target, input)) return Result::ValueMismatch;
    if (const int32_t code = apply(*target, input); code != Result::Success) return code;
    clampOutputSize(*graph);
    reply.initialize(graph);
    presetText = DataOut::Preset::capture(0, "CUSTOM", *graph).value;
    return Result::Success;
}

} // namespace Korvalith::QVR
