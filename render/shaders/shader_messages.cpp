/*
 * Routes compile messages to the description's callback or the logger, and the compiler's own
 * errors to the logger, whose table is one atomic pointer shared by all compiles.
 */
#include "render/shaders/shader_messages.h"

#include <atomic>

namespace korvalith::render {
namespace {

// Written by the thread that loads or unloads the module, read by
// compiling threads.
std::atomic<const IQVRLogger*> loggerTable{nullptr};

const char* nameOf(const QVRShaderSourceDesc2& desc) { return desc.sourceName ? desc.sourceName : "(unnamed)"; }

} // namespace

// Release here pairs with acquire in the getter: a thread that sees the pointer also sees the
// table as filled in before the store.
void setShaderCompilerLogger(const IQVRLogger* logger) { loggerTable.store(logger, std::memory_order_release); }

const IQVRLogger* shaderCompilerLogger() { return loggerTable.load(std::memory_order_acquire); }

void reportShaderMessage(const QVRShaderSourceDesc2& desc, const char* text) {
    if (!text || !*text)
        return;
    if (desc.messageCallback && desc.messageCallback->callback) {
        desc.messageCallback->callback(desc.messageCallback->userData, &desc, text);
        return;
    }
    // Loaded once into a local, so a concurrent clear cannot make it null between the test and the
    // call.
    const IQVRLogger* logger = shaderCompilerLogger();
    if (logger && logger->log)
        logger->log(QVRLogLevel_Error, "Shader compiler", "%s:\n%s", nameOf(desc), text);
}

void logShaderError(const QVRShaderSourceDesc2& desc, const char* what) {
    const IQVRLogger* logger = shaderCompilerLogger();
    if (logger && logger->log)
        logger->log(QVRLogLevel_Error, "Shader compiler", "%s: %s", nameOf(desc), what);
}

} // namespace korvalith::render
