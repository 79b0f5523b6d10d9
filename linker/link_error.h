// Why a link stopped: raised where the translation or the layout finds
// something it cannot write (an assembly that reaches outside its data, a
// construct this linker cannot translate, a broken internal invariant) and
// caught by the link driver, which queues it as a severity-2 message and
// reports the link as failed. Nothing half-written reaches the host.
#pragma once

#include "linker/link_message.h"

#include <cstdint>
#include <string>
#include <utility>

namespace korvalith::linker {

class LinkError {
public:
    LinkError(uint32_t code, std::string text) : code_(code), text_(std::move(text)) {}

    uint32_t code() const { return code_; }
    const std::string& text() const { return text_; }
    LinkMessage message() const { return {2, code_, text_}; }

private:
    uint32_t code_;
    std::string text_;
};

} // namespace korvalith::linker
