// Kind 14: each output channel copied from any channel of either of two
// inputs. A tile-wise point kernel; the output is RGBA8 or RGBA32F, each
// input of the output's format or L16 (expanded to a grey colour) at the
// output's size. An input that is neither, or missing, reads as zeros.
#pragma once

#include "engine/core/image_job.h"

#include <cstdint>

namespace korvalith::engine {

constexpr ImageKernelId kChannelShuffleKernel = imageKernelId(ImageKernelKind_ChannelShuffle, 0);

// Words 0-3: the selectors of output channels 0-3 (memory order), 0-7:
// channels 0-3 of input 1, then channels 0-3 of input 2; only the low three
// bits count.
constexpr uint32_t kShuffleSelectorWords = 0;
// Setup: how each input is read (ShuffleSource), words 4 and 5, and the
// output's format code, word 6.
constexpr uint32_t kShuffleWorkSources = 4;
constexpr uint32_t kShuffleWorkOutput = 6;

enum ShuffleSource : uint32_t {
    ShuffleSource_Zeros = 0,
    ShuffleSource_Colour = 1, // the output's format
    ShuffleSource_Grey = 2,   // L16: g = (2 x mod 65536) >> 8 in every byte channel, min(x, 32767) / 32767 as floats
};

void channelShuffleKernel(TileCursor* cursor);

} // namespace korvalith::engine
