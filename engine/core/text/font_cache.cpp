/*
 * Holds the faces that one render handle has set up, as a linked list whose entries come from a
 * slab pool. A null copy pointer marks a face used in place in the engine binary; a set one marks
 * a pushed face holding a reference on its copied bytes. Both kinds go through setUpFace, but
 * findBinaryFont links its entry before that call, so a failure stays listed, while addPushedFont
 * links only a face that passed. Changes to the pushed faces end in a full recount of the totals
 * that addPushedFont tests. initFontCache has to come first, as it prepares the pool.
 */
#include "engine/core/text/font_cache.h"

#include "engine/core/context.h"
#include "engine/core/text/font_file.h"

#include <cstring>
#include <new>

namespace korvalith::engine {

// A pushed font's bytes, 64-byte aligned after this header, shared by the
// faces of the font and freed with the last of them through the context
// that allocated them.
struct FontBytes {
    KorvalithContext_* context;
    uint32_t references;
    uint32_t length;
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this) + 64; }
};
// The font's bytes start 64 bytes after the header's first byte, so a larger header would overlap
// them.
static_assert(sizeof(FontBytes) <= 64);

namespace {

constexpr uint32_t kEntriesPerBlock = 16;

// Header and bytes share one block, so one free releases both. The new copy carries one reference,
// which belongs to the caller. The length is widened before 64 is added, so the sum cannot wrap.
FontBytes* copyFontBytes(KorvalithContext_& context, const uint8_t* bytes, uint32_t length) {
    void* memory = hostMalloc(context, 64 + uint64_t(length), 64);
    if (memory == nullptr) return nullptr;
    auto* copy = new (memory) FontBytes{&context, 1, length};
    std::memcpy(copy->bytes(), bytes, length);
    return copy;
}

void dropFontBytes(FontBytes* copy) {
    if (copy != nullptr && --copy->references == 0) hostFree(*copy->context, copy);
}

// Checks the face and lets the library set it up; false leaves the entry
// not valid.
bool setUpFace(FontCacheEntry& entry, KorvalithContext_& context) {
    const ByteReader file(entry.data, entry.length);
    const uint32_t offset = fontFaceOffset(file, entry.face);
    const std::optional<FontTables> tables = checkFontTables(file, offset);
    if (!tables) return false;
    // The extra record keeps the request above zero bytes for a face with no glyphs.
    auto* scratch = static_cast<GlyphCheck*>(hostMalloc(context, sizeof(GlyphCheck) * (uint64_t(tables->numGlyphs) + 1), 16));
    if (scratch == nullptr) return false;
    const std::optional<CheckedFont> checked = checkFontFace(file, *tables, scratch);
    hostFree(context, scratch);
    if (!checked) return false;
    // checkFontTables leaves cff at 0 when the face has a glyf table, so both CFF checks are
    // skipped for TrueType outlines.
    const uint8_t* cff = tables->cff != 0 ? entry.data + tables->cff : nullptr;
    if (cff != nullptr && !cffSetUpStaysInTable(cff, tables->cffLength)) return false;
    if (stbtt_InitFont(&entry.info, const_cast<uint8_t*>(entry.data), int(offset)) == 0) return false;
    if (cff != nullptr && !boundCffOutlines(entry.info, tables->cffLength)) return false;
    // stb_truetype hands userdata to its allocation macros, so it has to name the context of the
    // cache that holds the entry.
    entry.info.userdata = &context;
    // The library takes offset 0 as no table, so a bad kern or GPOS table costs the face that
    // table's kerning and not its glyphs.
    if (!checked->kernUsable) entry.info.kern = 0;
    if (!checked->gposUsable) entry.info.gpos = 0;
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&entry.info, &ascent, &descent, &gap);
    // Descent is normally negative: ascent 800 and descent -200 give 1 / 1000. Equal values give 0
    // instead of a division by zero.
    entry.unitScale = ascent != descent ? 1.0f / float(ascent - descent) : 0.0f;
    entry.valid = 1;
    return true;
}

FontCacheEntry* newEntry(FontCache& cache, KorvalithContext_& context) {
    void* memory = acquireSlab(cache.pool, context);
    if (memory == nullptr) return nullptr;
    // Zeroed memory makes the entry invalid and without a copy until the caller fills it.
    std::memset(memory, 0, sizeof(FontCacheEntry));
    return static_cast<FontCacheEntry*>(memory);
}

// Does not look for duplicates; callers search the list first.
void linkEntry(FontCache& cache, FontCacheEntry& entry) {
    entry.next = cache.entries;
    cache.entries = &entry;
}

bool sameBytes(const FontCacheEntry& entry, const uint8_t* bytes, uint32_t length) {
    // Lengths are compared first, so memcmp stays inside both buffers.
    return entry.length == length && std::memcmp(entry.data, bytes, length) == 0;
}

FontCacheEntry* pushedEntryOfKey(const FontCache& cache, uint32_t key) {
    for (FontCacheEntry* entry = cache.entries; entry != nullptr; entry = entry->next)
        if (entry->copy != nullptr && entry->key == key) return entry;
    return nullptr;
}

FontCacheEntry* pushedFace(const FontCache& cache, uint32_t key, uint32_t face) {
    for (FontCacheEntry* entry = cache.entries; entry != nullptr; entry = entry->next)
        if (entry->copy != nullptr && entry->key == key && entry->face == face) return entry;
    return nullptr;
}

// Faces and distinct copies of the pushed fonts.
void countPushedFonts(FontCache& cache) {
    cache.pushedFaces = 0;
    cache.pushedBytes = 0;
    for (FontCacheEntry* entry = cache.entries; entry != nullptr; entry = entry->next) {
        if (entry->copy == nullptr) continue;
        ++cache.pushedFaces;
        bool counted = false;
        // Faces of one font share a copy, which counts only at its first entry: two faces of a
        // 1000-byte font give 2 faces and 1000 bytes.
        for (FontCacheEntry* earlier = cache.entries; earlier != entry; earlier = earlier->next)
            counted |= earlier->copy == entry->copy;
        if (!counted) cache.pushedBytes += entry->length;
    }
}

} // namespace

void initFontCache(FontCache& cache) {
    initSlabPool(cache.pool, sizeof(FontCacheEntry), kEntriesPerBlock);
    cache.entries = nullptr;
    cache.pushedFaces = 0;
    cache.pushedBytes = 0;
}

void releaseFontCache(FontCache& cache, KorvalithContext_& context) {
    for (FontCacheEntry* entry = cache.entries; entry != nullptr;) {
        FontCacheEntry* next = entry->next;
        // References are dropped while the entries can still be read, since destroying the pool
        // below takes their memory. Binary faces pass null here, which does nothing.
        dropFontBytes(entry->copy);
        entry = next;
    }
    cache.entries = nullptr;
    destroySlabPool(cache.pool, context);
    cache.pushedFaces = 0;
    cache.pushedBytes = 0;
}

const FontCacheEntry* findBinaryFont(FontCache& cache, KorvalithContext_& context, const uint8_t* bytes,
                                     uint32_t length, uint32_t key, uint32_t face) {
    if (bytes == nullptr || length == 0) return nullptr;
    for (FontCacheEntry* entry = cache.entries; entry != nullptr; entry = entry->next) {
        // The key is not compared: the same bytes and face under another key give the entry made
        // first.
        if (entry->copy == nullptr && entry->data == bytes && entry->length == length && entry->face == face)
            return entry->valid ? entry : nullptr;
    }
    FontCacheEntry* entry = newEntry(cache, context);
    if (entry == nullptr) return nullptr;
    entry->key = key;
    entry->face = face;
    entry->data = bytes;
    entry->length = length;
    linkEntry(cache, *entry);
    return setUpFace(*entry, context) ? entry : nullptr;
}

const FontCacheEntry* addPushedFont(FontCache& cache, KorvalithContext_& context, const uint8_t* bytes,
                                    uint32_t length, uint32_t hash, uint32_t face) {
    if (bytes == nullptr || length == 0) return nullptr;
    // The key of these bytes: the hash, or past it the first key whose font
    // has these bytes or that no font has.
    uint32_t key = hash;
    FontBytes* shared = nullptr;
    // If hash 7 belongs to other bytes and 8 is free, the font gets key 8. With at most 64 faces
    // held, the 65 keys tried include a free one.
    for (uint32_t probe = 0; probe <= kMaxPushedFonts; ++probe, ++key) {
        const FontCacheEntry* holder = pushedEntryOfKey(cache, key);
        if (holder == nullptr) break;
        if (sameBytes(*holder, bytes, length)) {
            shared = holder->copy;
            break;
        }
    }
    if (shared != nullptr) {
        // Pushed faces are linked only after they set up, so this one needs no test of valid.
        if (FontCacheEntry* known = pushedFace(cache, key, face)) return known;
    } else if (pushedEntryOfKey(cache, key) != nullptr || cache.pushedBytes + length > kMaxPushedFontBytes) {
        return nullptr;
    }
    if (cache.pushedFaces >= kMaxPushedFonts) return nullptr;
    FontBytes* copy = shared != nullptr ? shared : copyFontBytes(context, bytes, length);
    if (copy == nullptr) return nullptr;
    // Each entry owns one reference. A fresh copy was made with its own, so only a shared one is
    // raised.
    if (shared != nullptr) ++copy->references;
    FontCacheEntry* entry = newEntry(cache, context);
    if (entry != nullptr) {
        entry->key = key;
        entry->face = face;
        entry->data = copy->bytes();
        entry->length = length;
        entry->copy = copy;
        entry->ownsData = 1;
        if (setUpFace(*entry, context)) {
            linkEntry(cache, *entry);
            countPushedFonts(cache);
            return entry;
        }
        // The entry was not linked yet, so its slab can go straight back. Dropping its reference
        // below frees a fresh copy but leaves a shared one to its other faces.
        releaseSlab(cache.pool, context, entry);
    }
    // A font that does not set up is not kept.
    dropFontBytes(copy);
    return nullptr;
}

const FontCacheEntry* findPushedFont(const FontCache& cache, uint32_t key, uint32_t face) {
    const FontCacheEntry* entry = pushedFace(cache, key, face);
    return entry != nullptr && entry->valid ? entry : nullptr;
}

void transferFonts(FontCache& destination, KorvalithContext_& context, FontCache& source,
                   KorvalithContext_& sourceContext) {
    FontCacheEntry* kept = nullptr;
    for (FontCacheEntry* entry = source.entries; entry != nullptr;) {
        // Read before the entry's slab is given back at the end of the pass.
        FontCacheEntry* next = entry->next;
        if (entry->copy == nullptr) {
            entry->next = kept;
            kept = entry;
        } else {
            // Null when the destination already has this key and face, or when no slab could be
            // had; in both cases the source's reference is dropped.
            FontCacheEntry* moved =
                pushedFace(destination, entry->key, entry->face) == nullptr ? newEntry(destination, context) : nullptr;
            if (moved != nullptr) {
                // The reference moves with the entry, so the count stays as it is. The copied next
                // pointer still leads into the source's list until linkEntry replaces it.
                std::memcpy(static_cast<void*>(moved), entry, sizeof(FontCacheEntry));
                moved->info.userdata = &context;
                linkEntry(destination, *moved);
            } else {
                dropFontBytes(entry->copy);
            }
            releaseSlab(source.pool, sourceContext, entry);
        }
        entry = next;
    }
    source.entries = kept;
    countPushedFonts(source);
    countPushedFonts(destination);
}

} // namespace korvalith::engine
