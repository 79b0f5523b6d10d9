// The framework's synchronisation primitives.
#pragma once

#include <condition_variable>
#include <mutex>

namespace Vantorel::Details::Sync {

using mutex = std::mutex;
using condition_variable = std::condition_variable;

} // namespace Vantorel::Details::Sync
