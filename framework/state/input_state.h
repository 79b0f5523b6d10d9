// The render side's copy of one input value and of one output's format
// override, as a graph state holds them and as a delta records changes of
// them.
#pragma once

#include "framework/core/memory.h"
#include "framework/desc/output_desc.h"
#include "korvalith/engine_api.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace Vantorel {

class InputDescBase;
class InputInstanceBase;
class InputImage;
class OutputInstance;

namespace Details {

// A string value as the engine takes it: UCS-4 code points followed by 0.
using StringValue = vector<uint32_t>;
using ImageTable = vector<std::shared_ptr<InputImage>>;
using StringTable = vector<std::shared_ptr<StringValue>>;

struct InputState {
    static constexpr uint32_t TypeMask = 0xFF;
    // The record carries no new value; it exists only to pass Flag_Cache.
    static constexpr uint32_t Flag_CacheOnly = 0x10000000;
    // Announced to the engine once more, without value, before it starts.
    static constexpr uint32_t Flag_Cache = 0x40000000;
    static constexpr size_t invalidIndex = ~size_t(0);

    KorvalithIOType type() const { return mFlags & TypeMask; }
    bool isTableValue() const { return type() == KorvalithIOType_Image || type() == KorvalithIOType_String; }
    // Image and string values: the index into the owner's table.
    size_t index() const {
        size_t index;
        std::memcpy(&index, mValue, sizeof index);
        return index;
    }
    void setIndex(size_t index) { std::memcpy(mValue, &index, sizeof index); }

    // The description's default; "$outputsize", images and strings start
    // from the invalid index, so that their first push always sends them.
    void initValue(const InputDescBase& desc);
    // The instance's current value; an image or a string is appended to the
    // given table and referred to by its new index.
    void fillValue(const InputInstanceBase& input, ImageTable& images, StringTable& strings);

    // Bits 0-7 the KorvalithIOType; Flag_CacheOnly and Flag_Cache.
    uint32_t mFlags = 0;
    // Numerical values: their 32-bit components. Images and strings: a
    // size_t index into the owner's table, or invalidIndex.
    alignas(8) unsigned char mValue[16]{};
};

struct OutputState {
    OutputState();
    // Takes the instance's override format when either has an override,
    // and the instance's override flag.
    void fill(const OutputInstance& output);

    OutputFormat mFormat;
    bool mFormatOverridden = false;
};

} // namespace Details
} // namespace Vantorel
