// Runs a cleanup when the scope ends, by return or by exception. The
// cleanup must not throw: it may run while an exception unwinds.
#pragma once

#include <utility>

namespace korvalith::linker {

template <typename Cleanup>
class ScopeExit {
public:
    explicit ScopeExit(Cleanup cleanup) : cleanup_(std::move(cleanup)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { cleanup_(); }

private:
    Cleanup cleanup_;
};

} // namespace korvalith::linker
