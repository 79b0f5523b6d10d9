// Installs a GlobalCallbacks for the length of a scope and puts the one
// installed before back.
#pragma once

#include "framework/core/callbacks.h"

namespace Vantorel::fixtures {

class InstalledCallbacks {
public:
    explicit InstalledCallbacks(GlobalCallbacks* callbacks) : previous_(GlobalCallbacks::mInstance) {
        GlobalCallbacks::setInstance(callbacks);
    }
    InstalledCallbacks(const InstalledCallbacks&) = delete;
    InstalledCallbacks& operator=(const InstalledCallbacks&) = delete;
    ~InstalledCallbacks() { GlobalCallbacks::setInstance(previous_); }

private:
    GlobalCallbacks* previous_;
};

} // namespace Vantorel::fixtures
