/*
 * Turns the program's words into settings in a single pass from left to right, and builds the
 * usage text. Each word is matched against the option prefixes, its value is checked by a helper
 * that writes the setting only when it accepts, and the first refusal or help request ends the
 * pass. Settings taken from earlier words stay as they were set, and a repeated option overwrites
 * its earlier value. The quantity bounds live in constants shared by the checks, the refusal
 * messages and the usage text.
 */
#include "server/protocol/command_line.h"

#include <charconv>
#include <initializer_list>
#include <string_view>

namespace Korvalith::QVR::DataIn {

namespace {

struct EngineName {
    const char* name;
    int32_t engine;
};
// The numbers are what Args::engine holds. The refusal message in initialize and the usage text
// spell these names out themselves, so a new row needs both changed too.
constexpr EngineName kEngineNames[] = {{"CPU", 0}, {"OGL", 1}, {"DX", 2}, {"MTL", 3}, {"VK", 4}};

// The value after one of the prefixes, or false when the word has neither.
bool valueAfter(std::string_view word, std::initializer_list<std::string_view> prefixes, std::string_view& value) {
    // The result is a view into the argument itself, with nothing copied. It may be empty: "-p="
    // matches and leaves the value checks to refuse the empty text. A word shorter than the prefix
    // simply compares unequal, since substr stops at the word's end.
    for (std::string_view prefix : prefixes) {
        if (word.substr(0, prefix.size()) == prefix) {
            value = word.substr(prefix.size());
            return true;
        }
    }
    return false;
}

// A whole base-10 number (optional minus sign) in [min, max].
bool parseBounded(std::string_view text, int32_t min, int32_t max, int32_t& out) {
    // Parsing into 64 bits lets a number too large for int32_t, such as 99999999999, be read and
    // then fail the range test instead of wrapping. One too large even for 64 bits comes back as
    // an error.
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Requiring the scan to stop at the end refuses "80x", and from_chars itself takes neither a
    // leading space nor a plus sign. `out` is untouched on refusal, so the default or earlier
    // value survives.
    if (text.empty() || error != std::errc() || stop != end || value < min || value > max) return false;
    out = int32_t(value);
    return true;
}

// A quantity option: 1 to `max` units (a duration, an amount of memory).
// The parser and the usage text read the same bounds.
struct Quantity {
    // Includes the trailing "=", because initialize passes it to valueAfter as the prefix.
    const char* option;
    const char* name;
    const char* unit;
    int32_t max;
};
constexpr Quantity kRequestTimeout{"--request-timeout=", "request timeout", "milliseconds", 600000};
constexpr Quantity kIdleTimeout{"--idle-timeout=", "idle timeout", "seconds", 86400};
constexpr Quantity kNotifyTimeout{"--notify-timeout=", "notification timeout", "milliseconds", 600000};
constexpr Quantity kPackageMemory{"--package-memory=", "package memory", "MiB", 65536};

// False, with the message, when refused.
bool readQuantity(std::string_view text, const Quantity& quantity, int32_t& out, std::string& message) {
    if (parseBounded(text, 1, quantity.max, out)) return true;
    // For "--idle-timeout=0" this reads: invalid idle timeout '0': seconds from 1 to 86400 are
    // expected.
    message = std::string("invalid ") + quantity.name + " '" + std::string(text) + "': " + quantity.unit +
              " from 1 to " + std::to_string(quantity.max) + " are expected";
    return false;
}

// "1-MAX" for the usage text.
std::string rangeOf(const Quantity& quantity) { return "1-" + std::to_string(quantity.max); }

// Every option that takes a value, as written before its "=", and the
// value's name in the usage text.
struct ValueWord {
    std::string_view word;
    const char* value;
};
// Serves only the hint for a forgotten "=". An option with a value that is left out here would
// still parse, but written without "=" it would be reported as unknown.
constexpr ValueWord kValueWords[] = {
    {"-p", "PORT"},
    {"--port", "PORT"},
    {"-e", "NAME"},
    {"--engine", "NAME"},
    {"--request-timeout", "MS"},
    {"--idle-timeout", "S"},
    {"--notify-timeout", "MS"},
    {"--package-memory", "MIB"},
};

// An option word given without its "=" (as in "-p 9932"): the message that
// says how to give it, or false when the word is no such option.
bool valueWithoutEquals(std::string_view word, const char* next, std::string& message) {
    for (const ValueWord& option : kValueWords) {
        // The whole word must match, so "--portx" is left to the unknown-option message.
        if (word != option.word) continue;
        // The next word is shown as the value, unless it is an option itself.
        const std::string value = next != nullptr && next[0] != '-' ? std::string(next) : option.value;
        // "-p 9932" ends in "as in -p=9932", while "-p --listen-all" falls back to the placeholder
        // and ends in "as in -p=PORT".
        message = "option '" + std::string(word) + "' takes its value after '=' in the same word, as in " +
                  std::string(word) + "=" + value;
        return true;
    }
    return false;
}

// The match is exact and case-sensitive: "cpu" is refused. `engine` is written only on a match.
bool parseEngine(std::string_view text, int32_t& engine) {
    for (const EngineName& row : kEngineNames) {
        if (text == row.name) {
            engine = row.engine;
            return true;
        }
    }
    return false;
}

} // namespace

Args::Outcome Args::initialize(int argc, const char* const* argv, std::string& message) {
    // Starts at 1 because argv[0] is the program path.
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        std::string_view value;
        // Help wins over whatever follows it, but a bad word before it has already ended the pass
        // as Refused.
        if (word == "-h" || word == "--help") return Outcome::Help;
        if (word == "--listen-all") {
            listenAll = true;
        } else if (valueAfter(word, {"-p=", "--port="}, value)) {
            if (!parseBounded(value, 1, 65535, port)) {
                message = "invalid port '" + std::string(value) + "': a number from 1 to 65535 is expected";
                return Outcome::Refused;
            }
        } else if (valueAfter(word, {"-e=", "--engine="}, value)) {
            if (!parseEngine(value, engine)) {
                message = "unknown engine '" + std::string(value) + "': one of CPU, OGL, DX, MTL, VK is expected";
                return Outcome::Refused;
            }
        } else if (valueAfter(word, {kRequestTimeout.option}, value)) {
            if (!readQuantity(value, kRequestTimeout, requestTimeoutMs, message)) return Outcome::Refused;
        } else if (valueAfter(word, {kIdleTimeout.option}, value)) {
            if (!readQuantity(value, kIdleTimeout, idleTimeoutS, message)) return Outcome::Refused;
        } else if (valueAfter(word, {kNotifyTimeout.option}, value)) {
            if (!readQuantity(value, kNotifyTimeout, notifyTimeoutMs, message)) return Outcome::Refused;
        } else if (valueAfter(word, {kPackageMemory.option}, value)) {
            // The setting is passed by reference and readQuantity fills in both it and the
            // message, so a new quantity option needs a constant, a branch like this one, a row in
            // kValueWords and a usage entry.
            if (!readQuantity(value, kPackageMemory, packageMemoryMiB, message)) return Outcome::Refused;
        } else if (valueWithoutEquals(word, i + 1 < argc ? argv[i + 1] : nullptr, message)) {
            return Outcome::Refused;
        } else {
            message = "unknown option '" + std::string(word) + "' (see --help)";
            return Outcome::Refused;
        }
    }
    return Outcome::Run;
}

// The ranges come from the Quantity constants, but the defaults are plain text here and have to be
// kept equal to the initial values of the Args members.
std::string Args::usage(const char* program) {
    return std::string("usage: ") + program +
           " [options]\n"
           "Render server: JSON requests over TCP, image files, HTTP notifications.\n"
           "Every option that takes a value is one word: NAME=VALUE.\n"
           "\n"
           "  -p=PORT, --port=PORT      TCP port to listen on, 1-65535 (default 9999)\n"
           "  -e=NAME, --engine=NAME    render engine: CPU (default), OGL, VK;\n"
           "                            DX and MTL are accepted but have no library here\n"
           "  --listen-all              listen on every address (default: loopback only)\n"
           "  --request-timeout=MS      a request must arrive whole within this many\n"
           "                            milliseconds of its first byte; else it is answered\n"
           "                            as not JSON and dropped; " +
           rangeOf(kRequestTimeout) +
           " (default 1000)\n"
           "  --idle-timeout=S          close a connection that completes no request for\n"
           "                            this many seconds; " +
           rangeOf(kIdleTimeout) +
           " (default 60)\n"
           "  --notify-timeout=MS       time one notification may take from connecting to\n"
           "                            its last byte; a slower listener misses it, which is\n"
           "                            logged; " +
           rangeOf(kNotifyTimeout) +
           " (default 2000)\n"
           "  --package-memory=MIB      what one package may unpack, and what one\n"
           "                            connection's packages may keep; " +
           rangeOf(kPackageMemory) +
           " (default 512)\n"
           "  -h, --help                print this text and exit\n";
}

} // namespace Korvalith::QVR::DataIn
