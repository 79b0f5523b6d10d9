/*
 * Supplies glslang with the text of quoted includes, through the resolver record when one is set
 * and otherwise from files under the source's directory. A request enters at includeLocal, passes
 * the limits in lookUp, and ends in resolveThroughRecord or readFile. When a text is read twice,
 * the first pass stores outcomes in kept_ and the second is served from that list in order,
 * without new callbacks or file reads. releaseInclude frees by the current mode, so a result must
 * go back in the mode family it was handed out in.
 */
#include "render/shaders/shader_includer.h"

#include "render/shaders/include_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

namespace korvalith::render {
namespace {

// A header file's bytes, or nothing when it is not a regular file inside
// `root`, too large, or cannot be read whole. The path is checked before
// opening (nothing outside is ever opened) and the opened file again (a
// link swapped in between does not lead out). Opened without blocking so
// that a FIFO planted in the source directory cannot stall the compile.
std::optional<std::unique_ptr<char[]>> readRegularFile(const std::string& root, const std::string& path,
                                                       uint64_t& size) {
    if (!resolvesInside(root, path))
        return std::nullopt;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat status {};
    std::optional<std::unique_ptr<char[]>> bytes;
    // The /proc/self/fd link leads to the file actually opened, whatever `path` names by now. The
    // sign of st_size is tested before the cast, which would turn a negative size into a huge one.
    if (resolvesInside(root, "/proc/self/fd/" + std::to_string(fd)) && fstat(fd, &status) == 0 &&
        S_ISREG(status.st_mode) && status.st_size >= 0 &&
        static_cast<uint64_t>(status.st_size) < maxIncludeSize) {
        size = static_cast<uint64_t>(status.st_size);
        // An empty file gives an engaged optional holding a null pointer, which the caller can
        // tell from a failed read.
        std::unique_ptr<char[]> text(size ? new char[size] : nullptr);
        uint64_t done = 0;
        while (done < size) {
            const ssize_t got = read(fd, text.get() + done, size - done);
            // Short reads continue from `done`; an error or an early end of file leaves it below
            // `size`, and the partial text is dropped.
            if (got <= 0)
                break;
            done += static_cast<uint64_t>(got);
        }
        if (done == size)
            bytes = std::move(text);
    }
    close(fd);
    return bytes;
}

} // namespace

ShaderIncluder::ShaderIncluder(const QVRCreateExtension* extensions, const char* sourceName) {
    for (const QVRCreateExtension* record = extensions; record; record = record->next) {
        if (record->type == QVRCreateExtensionType_IncludeListener)
            std::memcpy(&listener_, record, sizeof listener_);
        else if (record->type == QVRCreateExtensionType_IncludeResolver)
            std::memcpy(&resolver_, record, sizeof resolver_);
    }
    // Without a source name root_ stays empty and readFile refuses every header, while a resolver
    // still works.
    if (sourceName)
        root_ = canonicalDirectory(includerDirectory(sourceName));
}

ShaderIncluder::~ShaderIncluder() {
    for (const Kept& kept : kept_)
        release(kept.result);
}

// Call before the first include: a result handed out in Plain mode but released in this one would
// lose only its wrapper, not its text or handle.
void ShaderIncluder::startRecording() { mode_ = Mode::Recording; }

void ShaderIncluder::startReplaying() {
    mode_ = Mode::Replaying;
    replayed_ = 0;
}

void ShaderIncluder::notify(const char* name) const {
    if (listener_.onInclude)
        listener_.onInclude(listener_.userData, name);
}

glslang::TShader::Includer::IncludeResult* ShaderIncluder::includeLocal(const char* headerName,
                                                                        const char* includerName, size_t depth) {
    if (mode_ == Mode::Replaying)
        return replay(headerName, includerName);
    IncludeResult* result = lookUp(headerName, includerName, depth);
    if (mode_ == Mode::Plain || !headerName || !includerName)
        return result;
    // Refused includes are kept as null so that positions match in the replay: if the second of
    // three fails, the third is still found at index 2. Null names are not kept, and replay
    // refuses them without advancing.
    kept_.push_back({headerName, includerName, result});
    // glslang releases what it is given; the kept result stays for the replay.
    return result ? new IncludeResult(result->headerName, result->headerData, result->headerLength, nullptr) : nullptr;
}

glslang::TShader::Includer::IncludeResult* ShaderIncluder::lookUp(const char* headerName, const char* includerName,
                                                                  size_t depth) {
    if (!headerName || !includerName || depth > maxIncludeDepth || includes_ == maxIncludeCount)
        return nullptr;
    // Counted before the lookup, so failed includes also use up the limit. A resolver that finds
    // nothing ends the include; files are not tried after it.
    ++includes_;
    if (resolver_.resolve)
        return resolveThroughRecord(headerName, includerName);
    return readFile(headerName, includerName);
}

glslang::TShader::Includer::IncludeResult* ShaderIncluder::replay(const char* headerName, const char* includerName) {
    if (!headerName || !includerName || replayed_ == kept_.size())
        return nullptr;
    const Kept& kept = kept_[replayed_++];
    if (kept.headerName != headerName || kept.includerName != includerName || !kept.result)
        return nullptr;
    return new IncludeResult(kept.result->headerName, kept.result->headerData, kept.result->headerLength, nullptr);
}

glslang::TShader::Includer::IncludeResult* ShaderIncluder::resolveThroughRecord(const char* headerName,
                                                                                const char* includerName) {
    if (!resolver_.getName || !resolver_.getData || !resolver_.getSize)
        return nullptr;
    void* handle = resolver_.resolve(headerName, includerName);
    if (!handle)
        return nullptr;
    const char* name = resolver_.getName(handle);
    const char* data = resolver_.getData(handle);
    const uint64_t size = resolver_.getSize(handle);
    // No IncludeResult will carry the handle here, so it is given back at once. Null data is
    // accepted only with size 0.
    if (!name || (!data && size != 0) || size >= maxIncludeSize) {
        if (resolver_.release)
            resolver_.release(handle);
        return nullptr;
    }
    notify(name);
    return new IncludeResult(name, data, size, handle);
}

glslang::TShader::Includer::IncludeResult* ShaderIncluder::readFile(const char* headerName,
                                                                    const char* includerName) {
    if (!root_ || !isConfinedHeaderName(headerName))
        return nullptr;
    // This path becomes the result's headerName, which glslang passes back as includerName for
    // nested includes, so those are looked up beside the header that contains them.
    const std::string path = includerDirectory(includerName) + "/" + headerName;
    uint64_t size = 0;
    std::optional<std::unique_ptr<char[]>> text = readRegularFile(*root_, path, size);
    if (!text)
        return nullptr;
    if (size != 0)
        notify(path.c_str());
    return new IncludeResult(path, text->release(), size, nullptr);
}

void ShaderIncluder::releaseInclude(IncludeResult* result) {
    if (mode_ == Mode::Plain)
        release(result);
    else
        delete result; // a copy: the kept result owns the text
}

void ShaderIncluder::release(IncludeResult* result) {
    if (!result)
        return;
    // File results have null userData and own text from new char[]; an empty file's null text is
    // fine for delete[].
    if (result->userData && resolver_.release)
        resolver_.release(result->userData);
    else
        delete[] result->headerData;
    delete result;
}

} // namespace korvalith::render
