// The linker's one way of saying what went wrong: a LinkMessage (severity,
// code, text). Readers of untrusted input queue them where they refuse
// something; the translation and the layout throw them inside a LinkError;
// the link delivers the queue to the host's message callback as
// "L<code> <text>.". Outcomes a host asks about directly (an edit that names
// nothing, a package that does not open) are KorvalithLinkerErrorCode
// answers of the api/ functions instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalith::linker {

enum class Severity : uint32_t {
    Note = 0, // the link goes on as asked
    Warning = 1, // the link goes on, but not as the assembly asked
    Refusal = 2, // what was pushed or linked is refused
};

struct LinkMessage {
    Severity severity;
    uint32_t code;
    std::string text;
};

enum MessageCode : uint32_t {
    MessageCode_TruncatedAssembly = 1001,
    MessageCode_NotAnAssembly = 1002,
    MessageCode_AssemblyVersion = 1003,
    MessageCode_NoDefinition = 2001,
    MessageCode_NodeSizeLimit = 12289,
    MessageCode_OutputUidCollision = 12290,
    MessageCode_InputUidCollision = 12291,
    MessageCode_VariableOrder = 12292,
    // Links that cannot produce a binary (refusals, the link fails).
    MessageCode_NothingToLink = 12304,
    MessageCode_MalformedNode = 12305,
    MessageCode_UnsupportedNode = 12306,
    MessageCode_ComputedParameter = 12307,
    MessageCode_InternalLimit = 12309,
};

// The messages of one push-and-link cycle, in the order they arose.
class MessageQueue {
public:
    void note(uint32_t code, std::string text) { add({Severity::Note, code, std::move(text)}); }
    void warn(uint32_t code, std::string text) { add({Severity::Warning, code, std::move(text)}); }
    void refuse(uint32_t code, std::string text) { add({Severity::Refusal, code, std::move(text)}); }
    void add(LinkMessage message) { messages_.push_back(std::move(message)); }

    bool empty() const { return messages_.empty(); }
    size_t size() const { return messages_.size(); }
    const LinkMessage& operator[](size_t index) const { return messages_[index]; }
    const LinkMessage& back() const { return messages_.back(); }
    auto begin() const { return messages_.begin(); }
    auto end() const { return messages_.end(); }

private:
    std::vector<LinkMessage> messages_;
};

// The text handed to the message callback: the letter L, the code in
// decimal, one blank, the text and a full stop.
inline std::string formatMessage(const LinkMessage& message) {
    std::string text = "L";
    text.append(std::to_string(message.code)).append(" ").append(message.text).append(".");
    return text;
}

} // namespace korvalith::linker
