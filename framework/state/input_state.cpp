/*
 * Converts between an instance's typed inputs and outputs and the flat records that states and
 * deltas hold. The type bits in mFlags decide how the value bytes are read, so they must be set
 * before initValue() or fillValue() runs. Numerical values are copied in as raw bytes, while
 * images and strings go to the caller's table and leave only an index.
 */
#include "framework/state/input_state.h"

#include "framework/core/io_type.h"
#include "framework/core/string_utils.h"
#include "framework/instance/input_image.h"
#include "framework/instance/input_instance.h"
#include "framework/instance/output_instance.h"

#include <algorithm>

namespace Vantorel::Details {

namespace {

bool isOutputSizeInput(const InputDescBase& desc) {
    return desc.mType == KorvalithIOType_Integer2 && desc.mIdentifier == "$outputsize";
}

} // namespace

void InputState::initValue(const InputDescBase& desc) {
    std::memset(mValue, 0, sizeof mValue);
    const unsigned int components = getComponentsCount(type());
    if (components != 0 && !isOutputSizeInput(desc) && desc.getRawDefault() != nullptr) {
        std::memcpy(mValue, desc.getRawDefault(), 4 * components);
        return;
    }
    // A numerical input without a default skips this and keeps the zeros written above.
    if (components == 0 || isOutputSizeInput(desc)) setIndex(invalidIndex);
}

void InputState::fillValue(const InputInstanceBase& input, ImageTable& images, StringTable& strings) {
    // The type bits come from the description, as does the instance's
    // class; each kind is read only from an instance of its own class.
    switch (type()) {
    case KorvalithIOType_Image: {
        const auto* image = input.mDesc.isImage() ? &static_cast<const InputInstanceImage&>(input).mImage : nullptr;
        if (image == nullptr || *image == nullptr) {
            setIndex(invalidIndex);
            return;
        }
        // The size before the append is the position the new entry gets: with three images in the
        // table, this one becomes index 3.
        setIndex(images.size());
        images.push_back(*image);
        return;
    }
    case KorvalithIOType_String: {
        if (!input.mDesc.isString()) {
            setIndex(invalidIndex);
            return;
        }
        const string& text = static_cast<const InputInstanceString&>(input).mValue;
        setIndex(strings.size());
        // Every call allocates a new string, so equal texts from two calls have different pointers
        // and must be compared by content.
        strings.push_back(allocateShared<StringValue>(StringUtils::utf8ToUcs4(text)));
        return;
    }
    default: {
        const unsigned int components = getComponentsCount(type());
        if (components == 0 || !input.mDesc.isNumerical()) return;
        const auto& numerical = static_cast<const InputInstanceNumericalBase&>(input);
        // The smaller size bounds the copy on both sides; bytes beyond it keep their earlier
        // content.
        std::memcpy(mValue, numerical.getRawData(), std::min<size_t>(4 * components, numerical.getRawSize()));
        return;
    }
    }
}

OutputState::OutputState() {
    // A state without override holds a zero format.
    mFormat.mFormat = mFormat.mMipmaps = mFormat.mLayoutMode = mFormat.mLayoutX = mFormat.mLayoutY = 0;
    for (OutputFormat::Component& component : mFormat.mComponents) component = {0, 0, 0.0f, 0.0f};
}

void OutputState::fill(const OutputInstance& output) {
    // The old flag is tested before it is overwritten below. When an override has just ended, the
    // format is still taken once; with no override on either side, it stays as it was.
    if (output.mFormatOverridden || mFormatOverridden) mFormat = output.mFormatOverride;
    mFormatOverridden = output.mFormatOverridden;
}

} // namespace Vantorel::Details
