// Command lists: the pool, recording, and recycling after their submission
// has been executed.
#pragma once

#include "korvalith/render/qvr_renderer.h"

namespace korvalith::render {

bool loadCommandListPool();
void unloadCommandListPool();

// A list the pool cannot supply (8191 in use) comes back null, logged.
void createCommandLists(uint32_t count, QVRCommandList** out);
void recycleCommandList(QVRCommandList* list);

extern const IQVRCommandSorter commandSorter;

} // namespace korvalith::render
