// The linker object's only way back to its host.
#pragma once

#include "korvalith/linker_api.h"

#include <cstdint>

namespace korvalith::linker {

class Callbacks {
public:
    // A push renumbered a colliding UID; false when the host has no
    // UID-collision callback (the push then queues a message instead).
    virtual bool onUIDCollision(KorvalithLinkerUIDCollisionType kind, uint32_t oldUid, uint32_t newUid) = 0;

protected:
    // Objects are destroyed through their own type, never through this base.
    ~Callbacks() = default;
};

} // namespace korvalith::linker
