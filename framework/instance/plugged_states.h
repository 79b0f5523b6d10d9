// The side of a render-side state map that graph instances see: a map that
// tracks an instance (it is "plugged" into it) must hear when the instance
// is destroyed, so that it forgets it.
#pragma once

namespace Vantorel::Details {

class PluggedStates {
public:
    virtual void notifyDeleted(unsigned int instanceUid) = 0;

protected:
    ~PluggedStates() = default;
};

} // namespace Vantorel::Details
