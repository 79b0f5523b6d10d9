// The fonts of one render handle: faces of fonts stored in the engine
// binary, used in place, and of fonts pushed as input values, whose bytes
// the cache copies. An entry is one face of one font, set up by the
// rasteriser library after the font's checks (font_file.h) passed.
//
// Pushed fonts are keyed by the MurmurHash3 of their bytes, but a push is
// compared with the bytes of a font of that key before it is taken for it;
// a different font whose hash collides gets the next free key. Faces of one
// pushed font share one reference-counted copy of its bytes. Pushed fonts
// are bounded per handle (kMaxPushedFonts faces, kMaxPushedFontBytes of
// copies). Binary fonts are found by their bytes' address and face.
//
// Reached under the handle mutex: pushes come from the host's thread,
// lookups from the render loop; a cache transfer runs with both handles
// stopped.
#pragma once

#include "engine/core/slab_pool.h"
#include "engine/core/text/truetype.h"

#include <cstdint>

struct KorvalithContext_;

namespace korvalith::engine {

constexpr uint32_t kMaxPushedFonts = 64;
constexpr uint64_t kMaxPushedFontBytes = uint64_t(256) << 20;

struct FontBytes; // a pushed font's copy: reference count, length, bytes

struct FontCacheEntry {
    stbtt_fontinfo info;
    float unitScale; // 1 / (ascent - descent): the scale at which the font is one unit high
    uint32_t key;    // binary fonts: the font block's id; pushed fonts: the hash of the bytes
    uint32_t face;
    const uint8_t* data;
    uint32_t length;
    uint8_t ownsData; // holds a reference on a pushed font's copy
    uint32_t valid;   // the face set up; an invalid binary face stays listed so it is not checked again
    FontBytes* copy;  // pushed fonts
    FontCacheEntry* next;
};

struct FontCache {
    SlabPool pool;
    FontCacheEntry* entries = nullptr; // newest first
    uint32_t pushedFaces = 0;
    uint64_t pushedBytes = 0;
};

void initFontCache(FontCache& cache);
void releaseFontCache(FontCache& cache, KorvalithContext_& context);

// The face of a font stored in the binary (bytes used in place, length
// enforced); null when it does not pass its checks or cannot be set up.
const FontCacheEntry* findBinaryFont(FontCache& cache, KorvalithContext_& context, const uint8_t* bytes,
                                     uint32_t length, uint32_t key, uint32_t face);

// Adds a face of a pushed font (a copy of its bytes), or finds the one
// already there with equal bytes; its key is the hash of the bytes unless
// that key belongs to other bytes. Null when the font does not pass its
// checks or the handle's bound on pushed fonts would be passed.
const FontCacheEntry* addPushedFont(FontCache& cache, KorvalithContext_& context, const uint8_t* bytes,
                                    uint32_t length, uint32_t hash, uint32_t face);

// The pushed face of a key a font input holds; null when there is none.
const FontCacheEntry* findPushedFont(const FontCache& cache, uint32_t key, uint32_t face);

// Moves every pushed face of source into destination, so that the inputs
// moved with the cached results still find each face they name; a face the
// destination already has under its key and face index is dropped. The
// source keeps only its binary faces.
void transferFonts(FontCache& destination, KorvalithContext_& context, FontCache& source,
                   KorvalithContext_& sourceContext);

} // namespace korvalith::engine
