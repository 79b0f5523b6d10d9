// The contract between generated x86-64 functions (written by the linker
// into an engine binary's NativeCodeBlock) and the engines that run them:
// how a function is called, the record it receives, the value-block words it
// relies on, and the 83 constants every engine passes it. Both sides include
// this header; nothing here may change without changing both.
//
// A NativeFunction is identified by the u32 offset of its first byte in the
// NativeCodeBlock; every function starts on a multiple of 16 and the block is
// padded with zero bytes. It is called as fn(pool, state) with no result:
// pool the 16-byte aligned EngineConstantPool, state a NativeCallState.
// Under ABI 1 (System V) it keeps rsp and, if used, rbp, writes no other
// callee-saved register, needs no red zone and leaves MXCSR alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvalith::native {

inline constexpr uint32_t kFunctionAlignment = 16;
inline constexpr uint32_t kResultSlots = 16;

// The record whose address is a generated function's second argument
// (64-bit layout; 16-byte aligned because result slots are moved four at a
// time with aligned 16-byte moves).
struct alignas(16) NativeCallState {
    const void* constantPool; // the binary's BinaryConstantPool, 16-byte aligned
    uint32_t* valueBlock; // the DynamicValueBlock the function reads and writes
    uint32_t seed; // random seed; seed functions write it
    uint32_t unused[3];
    // Image programs leave x, y, z, w in slots 0-3; value programs their
    // value in slots 0 to n - 1; flags and integers are a u32 in slot 0.
    float results[kResultSlots];
};
static_assert(sizeof(NativeCallState) == 96);
static_assert(offsetof(NativeCallState, valueBlock) == 8);
static_assert(offsetof(NativeCallState, seed) == 16);
static_assert(offsetof(NativeCallState, results) == 32);

// Header words of the DynamicValueBlock (word w at byte 4 w). Slots from
// word 16 on are the binary's value slots.
enum DynamicValueWord : uint32_t {
    DynamicValueWord_Zero = 0, // f32 0.0
    DynamicValueWord_NodeWidth = 1, // f32 width in pixels of the node being decoded
    DynamicValueWord_NodeHeight = 2,
    DynamicValueWord_NodeLog2Width = 3, // f32
    DynamicValueWord_NodeLog2Height = 4,
    DynamicValueWord_PixelX = 8, // f32 pixel an image program computes; 0 for value programs
    DynamicValueWord_PixelY = 9,
    DynamicValueWord_RepeatIndex = 10, // pattern walk
    DynamicValueWord_CellSize = 11,
    DynamicValueWord_Depth = 12,
    DynamicValueWord_Level = 13, // u32
    DynamicValueWord_ImageRecords = 14, // words 14-15: pointer to the node's sampled-image records
    DynamicValueWord_FirstSlot = 16,
};

// Sampled-image records: 64 bytes each, record k at byte 64 k; generated code
// reads the element base pointer at byte 0 and 32-bit fields the lowering
// chooses, and never writes them.
inline constexpr uint32_t kSampledImageRecordBytes = 64;

// The CPU engine's sampled-image record of one program-node input. The
// tiled texel layout: 16 x 16 tiles in rows, each tile four strips of 4
// columns, each strip 16 rows of 4 texels. Bytes 28-31 and 56-63 are not
// written.
struct NativeInputImage {
    const void* pixels;
    const void* image; // the engine's image object, which the record holds a reference on
    float width; // 2^log2 width
    float height;
    uint32_t isFloat; // 1 for float texels
    uint32_t unused0;
    uint32_t widthMask; // width - 1, also the clamp bound of x
    uint32_t heightMask;
    uint32_t widthMaskAgain;
    uint32_t heightMaskAgain;
    uint32_t log2Width; // the row shift of texel indices
    uint32_t zero;
    uint32_t unused1[2];
};
static_assert(sizeof(NativeInputImage) == kSampledImageRecordBytes);
static_assert(offsetof(NativeInputImage, width) == 16);
static_assert(offsetof(NativeInputImage, isFloat) == 24);
static_assert(offsetof(NativeInputImage, widthMask) == 32);
static_assert(offsetof(NativeInputImage, log2Width) == 48);

// Register roles per ABI code, as x86 register numbers (0 ax, 1 cx, 2 dx,
// 3 bx, 5 bp, 6 si, 7 di, 8-15 r8-r15): pool argument, state argument,
// BinaryConstantPool base, DynamicValueBlock base, current sampled-image
// record, current image's element base, scratch integer, and an unused 0.
inline constexpr uint8_t kRegisterRoles[4][8] = {
    {1, 2, 0, 3, 6, 7, 5, 0}, // ABI 0: 32-bit x86
    {7, 6, 0, 1, 9, 10, 5, 0}, // ABI 1: x86-64 System V
    {1, 2, 0, 3, 6, 7, 5, 0}, // ABI 2: 32-bit x86
    {1, 2, 0, 8, 9, 10, 5, 0}, // ABI 3: x86-64 Windows
};

// --- EngineConstantPool -----------------------------------------------------
// 83 entries of 16 bytes, identical in every engine; generated code reads
// entry e at pool + 16 e. Entries 0 and 1 are zero and never addressed; an
// operand of the compiler's constant class with index c reads entry c + 2; an
// operand of the random class with index c reads entry 59 + c.

inline constexpr uint32_t kEngineConstantCount = 83;
inline constexpr uint32_t kCompilerConstantFirst = 2;
inline constexpr uint32_t kCompilerConstantCount = 57;
inline constexpr uint32_t kRandomConstantFirst = 59;
inline constexpr uint32_t kRandomConstantCount = 24;

struct ConstantLanes {
    uint32_t lane[4];
};

constexpr ConstantLanes splat(uint32_t bits) { return {{bits, bits, bits, bits}}; }

// Entries 2 to 58. The bits are binding; the comments only read them.
inline constexpr ConstantLanes kCompilerConstants[kCompilerConstantCount] = {
    splat(0x00000000), // 2: 0
    splat(0xFFFFFFFF), // 3: all bits
    splat(0x80000000), // 4: sign bit
    splat(0x3E800000), // 5: 0.25
    splat(0x3F000000), // 6: 0.5
    splat(0x3F800000), // 7: 1.0
    splat(0x40000000), // 8: 2.0
    splat(0x3EAAAAAB), // 9: 1/3
    splat(0x3B808081), // 10: 1/255
    splat(0x37800080), // 11: 1/65535
    splat(0x38000100), // 12: 1/32767
    {{0x3F000000, 0x3E800000, 0x3F000000, 0x3E800000}}, // 13: 0.5, 0.25, 0.5, 0.25
    splat(0x3E22F983), // 14: 1/(2 pi)
    splat(0x40C90FDB), // 15: 2 pi
    splat(0x3FC90FDB), // 16: pi/2
    splat(0x42255DE7), // 17: 41.3417015
    splat(0x42A335E3), // 18: 81.6052475
    splat(0x4294463D), // 19: 74.1371841
    splat(0x3F805198), // 20: 1.00249004
    splat(0xBC4ADFF8), // 21: -0.0123824999
    splat(0xBEB1D302), // 22: -0.347312987
    splat(0x3E1206C8), // 23: 0.142603993
    splat(0x3E2AAAAB), // 24: 1/6
    splat(0x3D2AAAAB), // 25: 1/24
    splat(0x3C088889), // 26: 1/120
    splat(0x3AB60B61), // 27: 1/720
    splat(0x39500D01), // 28: 1/5040
    splat(0x3F000010), // 29: 0.500000954
    splat(0x3EAAA11C), // 30: 0.333260417
    splat(0x3E80FB87), // 31: 0.251919001
    splat(0x3E33A0AF), // 32: 0.175417647
    splat(0x3EAF548D), // 33: 0.342441946
    splat(0xBF198181), // 34: -0.599632323
    splat(0x3FFE0193), // 35: 1.98442304
    splat(0xC01F5AF7), // 36: -2.48992705
    splat(0x3FDFE28E), // 37: 1.7491014
    splat(0x3F317200), // 38: ln 2, high part
    splat(0x35BFBE8E), // 39: ln 2, low part
    splat(0x3FB8AA3B), // 40: log2 e
    splat(0x3EFFFFFD), // 41: 0.499999911
    splat(0x3E2AAB20), // 42: 0.166668415
    splat(0x3D2A9D49), // 43: 0.0416539051
    splat(0x3C09475D), // 44: 0.00837883074
    splat(0x3AAAF7B5), // 45: 0.00130437932
    splat(0x39907835), // 46: 0.000275553815
    splat(0x3F317218), // 47: ln 2
    splat(0x3FB8AA3B), // 48: log2 e
    splat(0x807FFFFF), // 49: sign and mantissa mask
    splat(0x3F000000), // 50: 0.5
    splat(0x7F800000), // 51: +infinity
    splat(0x33800000), // 52: 2^-24
    {{3, 0, 3, 0}}, // 53
    {{0, 15, 0, 15}}, // 54
    {{0xFFFFFFFC, 0, 0xFFFFFFFC, 0}}, // 55
    {{0, 0xFFFFFFF0, 0, 0xFFFFFFF0}}, // 56
    splat(0x42FC0000), // 57: 126.0
    splat(0x42FE0000), // 58: 127.0
};

// Entries 59 to 82, one word each repeated in four lanes: multiplier and
// increment of random generators 0 to 11 (generators 1 and 2 are equal).
inline constexpr uint32_t kRandomConstants[kRandomConstantCount] = {
    0x7FF8A3ED, 0x2AA01D31, 0x4937573B, 0x0000C7C1, 0x4937573B, 0x0000C7C1, 0x5AD7FCD1, 0x0000C72D,
    0x3E1BD4C1, 0x0000C613, 0x4458B04D, 0x0000C4EB, 0x4A34F3F5, 0x0000C3D3, 0x5FBCF1A6, 0x0000C5D7,
    0x0019660D, 0x3C6EF35F, 0x5690FB9D, 0x0000C59F, 0x70DCB7DC, 0x0000C3BF, 0x73049D1B, 0x0000C39D,
};

struct alignas(16) EngineConstantPool {
    ConstantLanes entry[kEngineConstantCount];
};
static_assert(sizeof(EngineConstantPool) == 1328);
static_assert(kCompilerConstantFirst + kCompilerConstantCount == kRandomConstantFirst);
static_assert(kRandomConstantFirst + kRandomConstantCount == kEngineConstantCount);

constexpr EngineConstantPool makeEngineConstantPool() {
    EngineConstantPool pool{};
    for (uint32_t i = 0; i < kCompilerConstantCount; ++i)
        pool.entry[kCompilerConstantFirst + i] = kCompilerConstants[i];
    for (uint32_t i = 0; i < kRandomConstantCount; ++i)
        pool.entry[kRandomConstantFirst + i] = splat(kRandomConstants[i]);
    return pool;
}

} // namespace korvalith::native
