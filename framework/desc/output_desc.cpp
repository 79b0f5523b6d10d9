/*
 * Answers which channel use an output or input stands for, and compares two output format
 * overrides. The first entry of a channel list decides the use; the shared helpers serve both
 * output and image input descriptions.
 */
#include "framework/desc/output_desc.h"

namespace Vantorel {

ChannelUse Details::firstChannelUse(const vector<ChannelUse>& channels) {
    return channels.empty() ? ChannelUse_UNKNOWN : channels.front();
}

string Details::firstChannelUseStr(const vector<string>& channels) {
    // The fallback is the table's own text, "UNKNOWN", so the enum and string forms agree for an
    // empty list.
    return channels.empty() ? string(gChannelNames[ChannelUse_UNKNOWN]) : channels.front();
}

ChannelUse OutputDesc::defaultChannelUse() const {
    return Details::firstChannelUse(mChannels);
}

string OutputDesc::defaultChannelUseStr() const {
    return Details::firstChannelUseStr(mChannelsStr);
}

bool OutputFormat::operator==(const OutputFormat& other) const {
    if (mFormat != other.mFormat || mMipmaps != other.mMipmaps || mLayoutMode != other.mLayoutMode ||
        mLayoutX != other.mLayoutX || mLayoutY != other.mLayoutY)
        return false;
    for (int i = 0; i < 4; ++i) {
        const Component& a = mComponents[i];
        const Component& b = other.mComponents[i];
        // A record with a NaN level differs even from itself, while 0.0 and -0.0 match.
        if (a.mOutputUid != b.mOutputUid || a.mComponentIndex != b.mComponentIndex || !(a.mLevelMin == b.mLevelMin) ||
            !(a.mLevelMax == b.mLevelMax))
            return false;
    }
    return true;
}

} // namespace Vantorel
