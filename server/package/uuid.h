// The 128-bit identifier of a loaded package, in the layout of an RFC 4122
// version-4 identifier, with its 36-character upper-case text form.
#pragma once

#include <cstdint>
#include <string>

namespace Korvalith::QVR {

class UUID {
public:
    UUID() = default; // nil: all bytes zero
    UUID(const UUID&) = default;
    UUID& operator=(const UUID&) = default;
    // Bytes 0-7 from `first` (byte 0 its least significant), 8-15 from `second`.
    UUID(unsigned long first, unsigned long second);
    // Takes the digits 0-9 and A-F (upper case only) in pairs, high nibble
    // first; every other character is skipped. Bytes that the text does not
    // reach stay zero.
    explicit UUID(const std::string& text);

    bool empty() const;
    bool operator==(const UUID& other) const;
    bool operator!=(const UUID& other) const { return !(*this == other); }
    // Byte-wise, byte 0 first: not the order of the little-endian words.
    bool operator<(const UUID& other) const;

    // A new random value: 128 bits from the platform's random source, then
    // the version (4) and variant (10) marks, leaving 122 random bits.
    UUID& Generate();
    // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case hex, byte 0 first.
    std::string str() const;

    uint64_t first() const;
    uint64_t second() const;

private:
    uint8_t bytes_[16] = {};
};

} // namespace Korvalith::QVR
