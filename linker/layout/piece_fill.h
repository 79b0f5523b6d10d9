// A piece: data of the engine binary produced only when its block is placed
// (bitmap pixels converted for the engine, JPEG streams, gradient keys of old
// assemblies in the current key layout). It knows its size before it is
// written; the block that owns it deletes it.
#pragma once

#include <cstdint>

namespace korvalith::linker {

class BinaryWriter;

enum PieceKind : uint32_t {
    PieceKind_BitmapConvert = 0,
    PieceKind_BitmapJpeg = 1,
    PieceKind_PreV8Gradient = 2,
};

class PieceFillBase {
public:
    PieceFillBase() = default;
    PieceFillBase(const PieceFillBase&) = delete;
    PieceFillBase& operator=(const PieceFillBase&) = delete;
    virtual ~PieceFillBase() = default;

    // The number of bytes `write` produces.
    virtual uint64_t size() const = 0;
    virtual uint32_t kind() const = 0;
    // Equality and hash for the block registry, which writes equal
    // referenced blocks once.
    virtual bool equals(const PieceFillBase& other) const = 0;
    virtual uint64_t hash() const = 0;
    // Writes exactly size() bytes at the writer's position and advances it.
    // Called once, when the owning block is placed.
    virtual void write(BinaryWriter& writer) const = 0;
};

} // namespace korvalith::linker
