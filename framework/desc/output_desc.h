// Descriptions of a graph's outputs and of their channels, and the format
// override a host may put on an output.
#pragma once

#include "framework/core/memory.h"
#include "framework/desc/name_tables.h"
#include "korvalith/engine_api.h"

#include <cstdint>

namespace Vantorel {

// One channel of an output or of an input.
struct ChannelFullDesc {
    // 0 not given, 1 "RGB", 2 "R", 3 "G", 4 "B", 5 "A".
    unsigned int mComponents = 0;
    ChannelUse mChannelUse = ChannelUse_UNKNOWN;
    string mChannelUseStr; // as written in the description
    ColorSpace mColorSpace = ColorSpace_UNKNOWN;
    string mColorSpaceStr;
};

namespace Details {
// The first channel of a channel list: its use, or UNKNOWN without channels.
ChannelUse firstChannelUse(const vector<ChannelUse>& channels);
string firstChannelUseStr(const vector<string>& channels);
} // namespace Details

class OutputDesc {
public:
    OutputDesc() = default;
    OutputDesc(const OutputDesc&) = default;
    OutputDesc& operator=(const OutputDesc&) = default;
    ~OutputDesc() = default;

    // The first channel's use; UNKNOWN without channels.
    ChannelUse defaultChannelUse() const;
    string defaultChannelUseStr() const;

    string mIdentifier;
    unsigned int mUid = 0;
    KorvalithIOType mType = 0; // 5 for an image output
    vector<ChannelUse> mChannels;
    vector<string> mChannelsStr;
    vector<ChannelFullDesc> mChannelsFull;
    int mFormat = 0;  // KorvalithPixelFormat of an image output; -1 for others
    int mMipmaps = 0; // given to the linker with the format
    bool mDynamicSize = false;
    // log2 of the described size; relative to 256 (minus 8) when mDynamicSize.
    int mWidthLog2 = 0;
    int mHeightLog2 = 0;
    string mLabel;
    string mGroup;
    string mGuiVisibleIf;
    unsigned int mGuiType = 0; // OutputGuiType
    string mGuiDescription;
    string mXmpPacket;
    string mUserTag;
    vector<unsigned int> mAlteringInputUids; // ascending
    // The host's output options changed mFormat or mMipmaps, so linking
    // passes them on.
    bool mFormatAdjusted = false;
};

// How an output is produced, overriding its description. The neutral record
// changes nothing.
struct OutputFormat {
    struct Component {
        // The output whose channel feeds this component: kSelf is the output
        // itself, 0 none.
        unsigned int mOutputUid;
        unsigned int mComponentIndex;
        float mLevelMin;
        float mLevelMax;
    };
    static constexpr unsigned int kSelf = 0xFFFFFFFF;

    int mFormat = -1;  // -1 keeps the described format
    int mMipmaps = -1; // -1 keeps the described mipmaps
    int mLayoutMode = 0;
    // -1 not set; both negative or both not (the linker refuses a mixed pair).
    int mLayoutX = -1;
    int mLayoutY = -1;
    Component mComponents[4] = {{kSelf, 0, 0.0f, 1.0f}, {kSelf, 1, 0.0f, 1.0f}, {kSelf, 2, 0.0f, 1.0f},
                                {kSelf, 3, 0.0f, 1.0f}};

    // Field by field; floats compare as floats, so a NaN level never equals.
    bool operator==(const OutputFormat& other) const;
};

} // namespace Vantorel
