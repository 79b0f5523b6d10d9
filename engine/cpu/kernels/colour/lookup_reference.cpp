// Scalar references of the gradient map (kind 7) and curves (kind 28)
// kernels.
#include "engine/cpu/kernels/colour/colour_reference.h"
#include "engine/cpu/kernels/colour/lookup_kernels.h"
#include "engine/cpu/kernels/colour/reference_pixels.h"
#include "engine/cpu/kernels/scalar_lane_ops.h"

#include <algorithm>
#include <cstring>

namespace korvalith::engine {

namespace {

// Maps one 256-pixel tile through tables or key lists. The two entry points at the end switch on
// the low byte of the kernel id. Integer slots index the table straight from the pixel; float
// slots get two neighbouring entries and a weight from FloatLookup and blend them with lerp; the
// key searches walk a list reached by pointer instead. A colour gradient turns one grey into four
// channels, whereas a colour curve looks up each channel by its own value.
constexpr uint32_t kPixels = 256;

uint32_t q15(uint16_t x) { return x > 0x7FFF ? 0x7FFF : x; }

// Both indices lie within the 1024 entries, so callers read the table without checks; weight is
// the share of next in the blend.
struct Position {
    int32_t entry, next;
    float weight;
};

// a = x x 1023 limited to 0..1023 (NaN to 0).
Position clampedPosition(float x) {
    // x = 0.5 gives a = 511.5, so entries 511 and 512 with weight 0.5.
    const float a = laneMin(laneMax(x * 1023.0f, 0.0f), 1023.0f);
    const int32_t entry = laneTruncate(a);
    // The last entry is its own neighbour, since next would otherwise be 1024, one past the table;
    // its weight is 0 there anyway.
    return {entry, entry == 1023 ? 1023 : entry + 1, a - laneFloat(entry)};
}

// The repeating sampler over 1024 texels; a NaN d gives entry 0 (the
// truncation's 0x80000000 masked to 10 bits) and a NaN weight.
Position repeatingPosition(float x, float scale, float offset) {
    const float c = x * scale + offset;
    // The half texel puts entry i at c = (i + 0.5) / 1024. With scale 1 - 1/1024 and offset
    // 1/2048, x = 0 gives d = 0 and x = 1 gives d = 1023, so both ends hit an entry exactly.
    float d = (c - laneFloor(c)) * 1024.0f - 0.5f;
    // Below the centre of texel 0 the blend runs from the last texel to the first: c = 0 gives d =
    // 1023.5, entry 1023, next 0, weight 0.5.
    if (d < 0.0f) d = d + 1024.0f;
    const int32_t entry = laneTruncate(d) & 1023;
    return {entry, (entry + 1) & 1023, d - laneFloat(entry)};
}

// Reads the parameter words once per tile and picks the addressing for each value; scale and
// offset have no effect unless repeat is set.
struct FloatLookup {
    bool repeat;
    float scale, offset;
    explicit FloatLookup(const ImageJob& job)
        : repeat(job.params[LookupParam_Repeat] != 0), scale(job.paramFloat(LookupParam_Scale)),
          offset(job.paramFloat(LookupParam_Offset)) {}
    Position at(float x) const { return repeat ? repeatingPosition(x, scale, offset) : clampedPosition(x); }
};

float lerp(float a, float b, float w) { return a + (b - a) * w; }

const uint8_t* tableOf(const ImageJob& job) { return static_cast<const uint8_t*>(job.inputs[2]->pixels); }

// Shift 5 reduces 15 bits to 1024 entries (32767 becomes 1023, 16384 becomes 512), and shift 0
// uses all 32768. Entry is the whole output pixel, so uint32_t copies four RGBA8 bytes at once.
template <class Entry, int Shift> void lookupQ15(const TileCursor& cursor) {
    for (uint32_t i = 0; i < kPixels; ++i) {
        const uint32_t index = q15(loadValue<uint16_t>(cursor.inputTiles[0], i)) >> Shift;
        storeValue(cursor.outputTile, i, loadValue<Entry>(tableOf(*cursor.job), index));
    }
}

void greyFloatLookup(const TileCursor& cursor) {
    const FloatLookup lookup(*cursor.job);
    for (uint32_t i = 0; i < kPixels; ++i) {
        const Position at = lookup.at(loadValue<float>(cursor.inputTiles[0], i));
        const float a = loadValue<float>(tableOf(*cursor.job), at.entry);
        const float b = loadValue<float>(tableOf(*cursor.job), at.next);
        storeValue(cursor.outputTile, i, lerp(a, b, at.weight));
    }
}

// All four channels share the position of the one grey input; entries are four floats each, hence
// the factor 4.
void colourGradientLookup(const TileCursor& cursor) {
    const FloatLookup lookup(*cursor.job);
    for (uint32_t i = 0; i < kPixels; ++i) {
        const Position at = lookup.at(loadValue<float>(cursor.inputTiles[0], i));
        for (uint32_t c = 0; c < 4; ++c) {
            const float a = loadValue<float>(tableOf(*cursor.job), 4 * at.entry + c);
            const float b = loadValue<float>(tableOf(*cursor.job), 4 * at.next + c);
            storeValue(cursor.outputTile, 4 * i + c, lerp(a, b, at.weight));
        }
    }
}

// Steps from key 0 while the next key's position is not above v.
template <uint32_t Channels> void keyWalk(const TileCursor& cursor) {
    const ImageJob& job = *cursor.job;
    // The low word is widened to 64 bits before the high word is merged in. The list is read in
    // place, so it must stay alive while tiles run.
    const uint64_t address = uint64_t(job.params[KeySearchParam_Keys]) | uint64_t(job.params[KeySearchParam_Keys + 1])
                                                                             << 32;
    const auto* keys = reinterpret_cast<const float*>(address);
    const uint32_t count = job.params[KeySearchParam_KeyCount];
    for (uint32_t i = 0; i < kPixels; ++i) {
        float v = loadValue<float>(cursor.inputTiles[0], i);
        // Keeps only the part above the floor, so -0.25 becomes 0.75 and 1.0 becomes 0.
        if (job.params[KeySearchParam_Repeat] != 0) v = v - laneFloor(v);
        // Each key takes 1 + Channels floats, position first. The test is !(v < position), so
        // equal positions are stepped through to the last of them: with keys at 0, 0.5, 0.5 and 1,
        // v = 0.5 ends on key 2. A NaN v walks to the last key, and a v below key 0 still gets key
        // 0's value.
        uint32_t k = 0;
        while (k + 1 < count && !(v < keys[(k + 1) * (1 + Channels)])) ++k;
        for (uint32_t c = 0; c < Channels; ++c)
            storeValue(cursor.outputTile, i * Channels + c, keys[k * (1 + Channels) + 1 + c]);
    }
}

void expandGrey(const TileCursor& cursor) {
    for (uint32_t i = 0; i < kPixels; ++i) {
        // The limit comes before the shift so that the grey fits a byte: 32767 gives 255 and 16384
        // gives 128.
        const auto g = uint8_t(q15(loadValue<uint16_t>(cursor.inputTiles[0], i)) >> 7);
        const uint8_t pixel[4] = {g, g, g, 255};
        std::memcpy(cursor.outputTile + 4 * i, pixel, 4);
    }
}

int16_t saturate16(int32_t value) { return int16_t(std::clamp(value, -32768, 32767)); }

void interpolatedQ15(const TileCursor& cursor) {
    for (uint32_t i = 0; i < kPixels; ++i) {
        const uint32_t x = q15(loadValue<uint16_t>(cursor.inputTiles[0], i));
        // The top 32 inputs, 32736 to 32767, blend entry 1023 with itself and so give a flat end.
        const uint32_t entry = x >> 5, next = entry == 1023 ? 1023 : entry + 1;
        const int32_t fraction = int32_t(x & 31);
        const int32_t low = loadValue<int16_t>(tableOf(*cursor.job), entry);
        const int32_t high = loadValue<int16_t>(tableOf(*cursor.job), next);
        // The weights add up to 32, and the 16 rounds to nearest: x = 48 has entry 1 and fraction
        // 16, so entries of 100 and 103 give 3264 >> 5 = 102.
        storeValue(cursor.outputTile, i, saturate16((low * (32 - fraction) + high * fraction + 16) >> 5));
    }
}

// The table interleaves the four curves, so value 200 in channel 2 reads byte 4 x 200 + 2 = 802; a
// byte input cannot index beyond 1023.
void channelBytes(const TileCursor& cursor) {
    for (uint32_t i = 0; i < 4 * kPixels; ++i)
        cursor.outputTile[i] = tableOf(*cursor.job)[4 * cursor.inputTiles[0][i] + i % 4];
}

// Unlike colourGradientLookup, every channel value gets a position of its own, and i % 4 selects
// its curve within the entries.
void channelFloats(const TileCursor& cursor) {
    const FloatLookup lookup(*cursor.job);
    for (uint32_t i = 0; i < 4 * kPixels; ++i) {
        const Position at = lookup.at(loadValue<float>(cursor.inputTiles[0], i));
        const float a = loadValue<float>(tableOf(*cursor.job), 4 * at.entry + i % 4);
        const float b = loadValue<float>(tableOf(*cursor.job), 4 * at.next + i % 4);
        storeValue(cursor.outputTile, i, lerp(a, b, at.weight));
    }
}

} // namespace

void gradientMapReferenceKernel(TileCursor* cursor) {
    if (cursor->phase != TilePhase_Tile) return;
    // Slots 0 to 3 read 1024-entry tables; 4 and 6 read one entry per 15-bit input, and 5 and 7
    // search keys. Both L16 to RGBA8 lookups move pixels as uint32_t.
    switch (cursor->job->kernelId & 0xFF) {
    case 0: return lookupQ15<uint16_t, 5>(*cursor);
    case 1: return greyFloatLookup(*cursor);
    case 2: return lookupQ15<uint32_t, 5>(*cursor);
    case 3: return colourGradientLookup(*cursor);
    case 4: return lookupQ15<uint16_t, 0>(*cursor);
    case 5: return keyWalk<1>(*cursor);
    case 6: return lookupQ15<uint32_t, 0>(*cursor);
    case 7: return keyWalk<4>(*cursor);
    default: return expandGrey(*cursor);
    }
}

void curvesReferenceKernel(TileCursor* cursor) {
    if (cursor->phase != TilePhase_Tile) return;
    // Slot 1 shares greyFloatLookup with the gradient map, as a single-channel curve is the same
    // interpolated lookup.
    switch (cursor->job->kernelId & 0xFF) {
    case 0: return interpolatedQ15(*cursor);
    case 1: return greyFloatLookup(*cursor);
    case 2: return channelBytes(*cursor);
    default: return channelFloats(*cursor);
    }
}

} // namespace korvalith::engine
