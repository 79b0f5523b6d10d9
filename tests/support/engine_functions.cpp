#include "tests/support/engine_functions.h"
#include "korvalith_test_paths.h"

#include <dlfcn.h>

namespace korvalith::testing {

EngineLibrary::EngineLibrary(const std::string& file) {
    const std::string path = file.starts_with("/") ? file : std::string(KORVALITH_ENGINE_DIR) + "/" + file;
    // Never unmapped, although closed: a leak of the engine's own is then
    // reported with its frames named, and what the engine keeps in its
    // globals is not taken for one.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library_ == nullptr) {
        const char* reason = dlerror();
        error_ = reason != nullptr ? reason : path + ": not loaded";
        return;
    }
    loaded_ = true;
#define KORVALITH_ENGINE_FUNCTION_BIND(member, function)                                                               \
    functions_.member = reinterpret_cast<decltype(functions_.member)>(dlsym(library_, #function));                     \
    if (functions_.member == nullptr) {                                                                                \
        loaded_ = false;                                                                                               \
        error_ += path + " does not export " #function "\n";                                                          \
    }
    KORVALITH_ENGINE_TEST_FUNCTIONS(KORVALITH_ENGINE_FUNCTION_BIND)
#undef KORVALITH_ENGINE_FUNCTION_BIND
}

EngineLibrary::~EngineLibrary() {
    if (library_ != nullptr) dlclose(library_);
}

} // namespace korvalith::testing
