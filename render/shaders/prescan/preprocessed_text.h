// glslang's preprocessed text of one compile, read token by token as
// glslang's scanner reads it, each token with the name and line it comes
// from. That text keeps the source's line structure: tokens on the lines
// they came from, directives on lines of their own, and "#line" markers
// where an include begins or ends or the source renumbers its lines.
// Comments are gone and macros expanded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvalith::render::prescan {

// The pragma that the preprocessing pass appends to the preamble, with the
// number N of the source's first lines that went into the preamble with it
// (0 unless the preamble's last line runs on into the source): the line
// after it is line N + 1 of the source. Before it, lines are the preamble's.
inline constexpr std::string_view sourceBeginsPragma = "korvalith_source_begins";

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool isWordChar(char c) { return isWordStart(c) || isDigit(c); }

// The rules a compile parses under: glslang's Vulkan rules, or those rules
// relaxed (QVRShaderOption_RelaxedVulkanRules: loose uniforms gathered in a
// default block, atomic counters in a buffer). A fault found under Vulkan
// rules kills glslang under either.
enum class Rules { Vulkan, Relaxed };

struct Token {
    std::string_view text; // never empty
    uint32_t where;        // index of the name its line belongs to
    int64_t line;
};

inline bool isWord(const Token& token) { return isWordStart(token.text.front()); }

class PreprocessedText {
public:
    // `sourceName` names the source's own lines.
    PreprocessedText(std::string_view text, std::string_view sourceName);

    std::optional<Token> next();

    // "name:line" of the token.
    std::string where(const Token& token) const;

    // The message that refuses the text at `token`, saying `why`, for a
    // fault of glslang's under `faultyUnder` rules.
    std::string refusal(const Token& token, std::string_view why, Rules faultyUnder) const;

private:
    void skipToken();
    void directive();
    void lineMarker(std::string_view rest);
    uint32_t nameIndex(std::string_view name);

    std::string_view text_;
    size_t pos_ = 0;
    bool lineStart_ = true;
    int64_t line_ = 1;
    uint32_t where_ = 0;
    std::vector<std::string> names_;                         // 0 the preamble, 1 the source, then headers
    std::unordered_map<std::string_view, uint32_t> indexOf_; // header names, viewed in the text
};

} // namespace korvalith::render::prescan
