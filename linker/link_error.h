// Why a link stopped: raised where the translation or the layout finds
// something it cannot write (an assembly that reaches outside its data, a
// construct this linker cannot translate, a broken internal invariant) and
// caught by the link driver, which queues its message and reports the link
// as failed. Nothing half-written reaches the host.
#pragma once

#include "linker/link_message.h"

#include <cstdint>
#include <string>
#include <utility>

namespace korvalith::linker {

class LinkError {
public:
    LinkError(uint32_t code, std::string text) : message_{Severity::Refusal, code, std::move(text)} {}

    uint32_t code() const { return message_.code; }
    const std::string& text() const { return message_.text; }
    const LinkMessage& message() const { return message_; }

private:
    LinkMessage message_;
};

} // namespace korvalith::linker
