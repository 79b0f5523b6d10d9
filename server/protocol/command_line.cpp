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
constexpr EngineName kEngineNames[] = {{"CPU", 0}, {"OGL", 1}, {"DX", 2}, {"MTL", 3}, {"VK", 4}};

// The value after one of the prefixes, or false when the word has neither.
bool valueAfter(std::string_view word, std::initializer_list<std::string_view> prefixes, std::string_view& value) {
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
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < min || value > max) return false;
    out = int32_t(value);
    return true;
}

struct Quantity {
    const char* name;
    const char* unit;
    int32_t max;
};

// A quantity of 1 to `max` units (a duration, an amount of memory); false,
// with the message, when refused.
bool readQuantity(std::string_view text, const Quantity& quantity, int32_t& out, std::string& message) {
    if (parseBounded(text, 1, quantity.max, out)) return true;
    message = std::string("invalid ") + quantity.name + " '" + std::string(text) + "': " + quantity.unit +
              " from 1 to " + std::to_string(quantity.max) + " are expected";
    return false;
}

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
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        std::string_view value;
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
        } else if (valueAfter(word, {"--request-timeout="}, value)) {
            if (!readQuantity(value, {"request timeout", "milliseconds", 600000}, requestTimeoutMs, message))
                return Outcome::Refused;
        } else if (valueAfter(word, {"--idle-timeout="}, value)) {
            if (!readQuantity(value, {"idle timeout", "seconds", 86400}, idleTimeoutS, message))
                return Outcome::Refused;
        } else if (valueAfter(word, {"--notify-timeout="}, value)) {
            if (!readQuantity(value, {"notification timeout", "milliseconds", 600000}, notifyTimeoutMs, message))
                return Outcome::Refused;
        } else if (valueAfter(word, {"--package-memory="}, value)) {
            if (!readQuantity(value, {"package memory", "MiB", 65536}, packageMemoryMiB, message))
                return Outcome::Refused;
        } else {
            message = "unknown option '" + std::string(word) + "' (see --help)";
            return Outcome::Refused;
        }
    }
    return Outcome::Run;
}

std::string Args::usage(const char* program) {
    return std::string("usage: ") + program +
           " [options]\n"
           "Render server: JSON requests over TCP, image files, HTTP notifications.\n"
           "\n"
           "  -p=PORT, --port=PORT      TCP port to listen on, 1-65535 (default 9999)\n"
           "  -e=NAME, --engine=NAME    render engine: CPU (default), OGL, VK;\n"
           "                            DX and MTL are accepted but have no library here\n"
           "  --listen-all              listen on every address (default: loopback only)\n"
           "  --request-timeout=MS      a request must arrive whole within this many\n"
           "                            milliseconds of its first byte; else it is answered\n"
           "                            as not JSON and dropped (default 1000)\n"
           "  --idle-timeout=S          close a connection that completes no request for\n"
           "                            this many seconds (default 60)\n"
           "  --notify-timeout=MS       time one notification may take from connecting to\n"
           "                            its last byte; a slower listener misses it, which is\n"
           "                            logged (default 2000)\n"
           "  --package-memory=MIB      what one package may unpack, and what one\n"
           "                            connection's packages may keep (default 512)\n"
           "  -h, --help                print this text and exit\n";
}

} // namespace Korvalith::QVR::DataIn
