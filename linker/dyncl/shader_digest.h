// The 16-byte checksum of a shader record: over the text of a GLSL record
// (the GPU engines key their program caches by it) and over the Direct3D
// shader container, where it is the checksum Direct3D 10/11 expects.
//
// It runs MD5's block transform, but ends the message the way the
// Direct3D container does instead of with MD5's padding: the bit count b
// (32 bits, n x 8 modulo 2^32) opens the last block, which closes with
// (b >> 2) | 1; no 64-bit length field is written. The output is MD5's
// state words A, B, C, D, each little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace korvalith::linker::dyncl {

using ShaderDigest = std::array<uint8_t, 16>;

inline constexpr uint32_t kMd5InitialState[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

// MD5's compression function over one 64-byte block, words read
// little-endian (RFC 1321, section 3.4).
void md5Transform(uint32_t state[4], const uint8_t block[64]);

ShaderDigest shaderDigest(std::span<const uint8_t> data);

} // namespace korvalith::linker::dyncl
