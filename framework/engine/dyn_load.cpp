/*
 * Looks up the exported functions of an engine library by name, asks the library for its version
 * and puts both in place together. switchLibrary gathers them in locals first, so a refusal
 * halfway cannot leave rows of two libraries mixed.
 */
#include "framework/engine/dyn_load.h"

#include <algorithm>
#include <iterator>
#include <cstring>
#include <dlfcn.h>

namespace Vantorel::Details {

#define VANTOREL_ENGINE_NAME(row, name) #name,
const char* const DynLoad::mFuncNames[Count] = {VANTOREL_ENGINE_FUNCTIONS(VANTOREL_ENGINE_NAME)};
#undef VANTOREL_ENGINE_NAME

DynLoad::DynLoad() : mVersion{} {
    setDefaults();
}

void DynLoad::setDefaults() {
    std::fill(std::begin(mEntries), std::end(mEntries), nullptr);
}

bool DynLoad::switchLibrary(void* library) {
    if (library == nullptr) {
        setDefaults();
        return false;
    }
    Entry entries[Count];
    for (size_t row = 0; row < Count; ++row) {
        void* symbol = dlsym(library, mFuncNames[row]);
        if (symbol == nullptr) return false;
        entries[row] = reinterpret_cast<Entry>(symbol);
    }
    KorvalithVersion version{};
    // Called through the local row, since mEntries may still hold another library. If the zeroed
    // record stays untouched, its 0 is below 0x10009 and the library is refused.
    reinterpret_cast<Signature<GetCurrentVersionImpl>::type*>(entries[GetCurrentVersionImpl])(
        &version, KorvalithApiVersion_Current);
    if (version.interfaceVersion < kMinimumInterfaceVersion) return false;
    std::copy(std::begin(entries), std::end(entries), std::begin(mEntries));
    mVersion = version;
    return true;
}

} // namespace Vantorel::Details
