// How an operation hands back its result code: exactly once, on the main
// thread, at once or (for an operation that runs in part on a worker
// thread) later.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>

namespace Korvalith::QVR {

using OperationDone = std::function<void(int32_t code)>;

// The code of an operation that failed by an exception after it had
// handed its work on; it is answered as an unknown error.
inline constexpr int32_t kOperationThrew = std::numeric_limits<int32_t>::min();

} // namespace Korvalith::QVR
