#include "render/shaders/prescan/preprocessed_text.h"

#include <algorithm>

namespace korvalith::render::prescan {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// How glslang's preprocessor writes a character it has no token for (a
// backquote, "@", "$", a control character, a byte above 127); the same
// text in the source comes out with spaces between its tokens.
constexpr std::string_view badToken = "<bad token>";

// The characters glslang's scanner makes tokens of; any other that its
// preprocessor passes on (a backslash) it reports and drops.
bool isGlslPunctuation(char c) {
    return std::string_view(";,:=()[].!-~+*/%<>|^&?{}").find(c) != std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

PreprocessedText::PreprocessedText(std::string_view text, std::string_view sourceName) : text_(text) {
    names_.emplace_back("(preamble)");
    names_.emplace_back(sourceName);
}

std::optional<Token> PreprocessedText::next() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c == '\n') {
            ++pos_;
            ++line_;
            lineStart_ = true;
        } else if (isBlank(c)) {
            ++pos_;
        } else if (c == '#' && lineStart_) {
            directive();
        } else if (c == '<' && text_.substr(pos_).starts_with(badToken)) {
            pos_ += badToken.size(); // what glslang's scanner reports and drops
        } else {
            lineStart_ = false;
            const size_t begin = pos_;
            skipToken();
            if (pos_ - begin == 1 && !isWordChar(c) && c != '"' && !isGlslPunctuation(c))
                continue; // glslang's scanner drops it with an error and parses on
            return Token{text_.substr(begin, pos_ - begin), where_, line_};
        }
    }
    return std::nullopt;
}

std::string PreprocessedText::where(const Token& token) const {
    return names_[token.where] + ":" + std::to_string(token.line);
}

std::string PreprocessedText::refusal(const Token& token, std::string_view why, Rules faultyUnder) const {
    return "ERROR: " + where(token) + ": '" + std::string(token.text) + "' : " + std::string(why) +
           (faultyUnder == Rules::Relaxed ? "; relaxed Vulkan rules refuse it\n" : "; the shader compiler refuses it\n");
}

// A word, a number (with its suffix and exponent sign), a string (to
// its closing quote or the end of its line, as glslang reads one), or
// one other character.
void PreprocessedText::skipToken() {
    const char c = text_[pos_++];
    if (isWordStart(c)) {
        while (pos_ < text_.size() && isWordChar(text_[pos_]))
            ++pos_;
    } else if (isDigit(c) || (c == '.' && pos_ < text_.size() && isDigit(text_[pos_]))) {
        const bool hex = c == '0' && pos_ < text_.size() && (text_[pos_] == 'x' || text_[pos_] == 'X');
        while (pos_ < text_.size()) {
            const char d = text_[pos_];
            const char before = text_[pos_ - 1];
            if (isWordChar(d) || d == '.' || ((d == '+' || d == '-') && !hex && (before == 'e' || before == 'E')))
                ++pos_;
            else
                break;
        }
    } else if (c == '"') {
        while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\n')
            ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '"')
            ++pos_;
    }
}

// The directive's line; "#line N [name]" numbers the next line N, and
// the source-begins pragma makes the next line the source's line 1.
void PreprocessedText::directive() {
    const size_t end = std::min(text_.find('\n', pos_), text_.size());
    std::string_view rest = trimmed(text_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end;
    size_t wordLength = 0;
    while (wordLength < rest.size() && isWordChar(rest[wordLength]))
        ++wordLength;
    const std::string_view word = rest.substr(0, wordLength);
    rest = trimmed(rest.substr(wordLength));
    if (word == "pragma" && rest.starts_with(sourceBeginsPragma)) {
        // The number after the pragma counts the source's lines that were
        // moved into the preamble (see the header).
        int64_t moved = 0;
        for (const char c : trimmed(rest.substr(sourceBeginsPragma.size())))
            moved = isDigit(c) ? std::min<int64_t>(moved * 10 + (c - '0'), INT32_MAX) : moved;
        where_ = 1;
        line_ = moved;
    } else if (word == "line") {
        lineMarker(rest);
    }
}

void PreprocessedText::lineMarker(std::string_view rest) {
    int64_t number = 0;
    size_t digits = 0;
    for (; digits < rest.size() && isDigit(rest[digits]); ++digits)
        number = std::min<int64_t>(number * 10 + (rest[digits] - '0'), INT32_MAX);
    if (digits == 0)
        return;
    rest = trimmed(rest.substr(digits));
    if (rest.size() >= 2 && rest.front() == '"') {
        const size_t close = rest.find('"', 1);
        where_ = nameIndex(rest.substr(1, (close == std::string_view::npos ? rest.size() : close) - 1));
    } else if (!rest.empty() && isDigit(rest.front())) {
        size_t length = 0;
        while (length < rest.size() && isDigit(rest[length]))
            ++length;
        where_ = nameIndex(rest.substr(0, length));
    }
    line_ = number - 1;
}

uint32_t PreprocessedText::nameIndex(std::string_view name) {
    const auto [entry, added] = indexOf_.try_emplace(name, static_cast<uint32_t>(names_.size()));
    if (added)
        names_.emplace_back(name);
    return entry->second;
}

} // namespace korvalith::render::prescan
