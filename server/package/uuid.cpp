/*
 * Packs a 128-bit identifier into sixteen bytes from two words, from text or from random draws,
 * and gives it back as words or text. The byte array is the one state: the two word helpers fix
 * how a word lies in it, and the emptiness test goes through them. Comparison and text output read
 * the bytes directly.
 */
#include "server/package/uuid.h"

#include <cstring>
#include <random>

namespace Korvalith::QVR {

namespace {

// -1 for a character that is no upper-case hex digit.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Shifting puts the least significant byte first whatever the machine's own byte order: 0x0102 is
// stored as 02, 01, then zeros. loadWord reverses it.
void storeWord(uint8_t* bytes, uint64_t word) {
    for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(word >> (8 * i));
}

uint64_t loadWord(const uint8_t* bytes) {
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word |= uint64_t(bytes[i]) << (8 * i);
    return word;
}

} // namespace

UUID::UUID(unsigned long first, unsigned long second) {
    storeWord(bytes_, first);
    storeWord(bytes_ + 8, second);
}

UUID::UUID(const std::string& text) {
    size_t digits = 0;
    for (char c : text) {
        const int value = hexValue(c);
        if (value < 0) continue;
        const size_t byte = digits / 2;
        // The 33rd digit would open byte 16, past the array, so the rest of the text is ignored.
        if (byte >= sizeof(bytes_)) break;
        if (digits % 2 == 0)
            bytes_[byte] = uint8_t(value << 4);
        else
            bytes_[byte] = uint8_t(bytes_[byte] | value);
        ++digits;
    }
    // A trailing single digit is dropped.
    if (digits % 2 == 1) bytes_[digits / 2] = 0;
}

uint64_t UUID::first() const { return loadWord(bytes_); }
uint64_t UUID::second() const { return loadWord(bytes_ + 8); }

bool UUID::empty() const { return first() == 0 && second() == 0; }

bool UUID::operator==(const UUID& other) const { return std::memcmp(bytes_, other.bytes_, sizeof(bytes_)) == 0; }

bool UUID::operator<(const UUID& other) const { return std::memcmp(bytes_, other.bytes_, sizeof(bytes_)) < 0; }

UUID& UUID::Generate() {
    std::random_device source("default");
    for (size_t i = 0; i < sizeof(bytes_); i += 4) {
        const uint32_t draw = source();
        std::memcpy(bytes_ + i, &draw, 4);
    }
    // The masks keep the other bits as drawn: 0xA7 becomes 0x47 here, and 0xFF in byte 8 becomes
    // 0xBF.
    bytes_[6] = uint8_t((bytes_[6] & 0x0F) | 0x40);
    bytes_[8] = uint8_t((bytes_[8] & 0x3F) | 0x80);
    return *this;
}

std::string UUID::str() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < sizeof(bytes_); ++i) {
        text.push_back(kDigits[bytes_[i] >> 4]);
        text.push_back(kDigits[bytes_[i] & 0x0F]);
        if (i == 3 || i == 5 || i == 7 || i == 9) text.push_back('-');
    }
    return text;
}

} // namespace Korvalith::QVR
