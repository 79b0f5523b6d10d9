// Messages the linker queues while it reads assemblies and links; the link
// delivers them to the host's message callback as "L<code> <text>.".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvalith::linker {

struct LinkMessage {
    uint32_t severity;
    uint32_t code;
    std::string text;
};

using MessageQueue = std::vector<LinkMessage>;

enum MessageCode : uint32_t {
    MessageCode_TruncatedAssembly = 1001,
    MessageCode_NotAnAssembly = 1002,
    MessageCode_AssemblyVersion = 1003,
    MessageCode_NoDefinition = 2001,
    MessageCode_NodeSizeLimit = 12289,
    MessageCode_OutputUidCollision = 12290,
    MessageCode_InputUidCollision = 12291,
    MessageCode_VariableOrder = 12292,
    // Links that cannot produce a binary (severity 2, the link fails).
    MessageCode_NothingToLink = 12304,
    MessageCode_MalformedNode = 12305,
    MessageCode_UnsupportedNode = 12306,
    MessageCode_ComputedParameter = 12307,
    MessageCode_InternalLimit = 12309,
};

// The text handed to the message callback: the letter L, the code in
// decimal, one blank, the text and a full stop.
inline std::string formatMessage(const LinkMessage& message) {
    std::string text = "L";
    text.append(std::to_string(message.code)).append(" ").append(message.text).append(".");
    return text;
}

} // namespace korvalith::linker
