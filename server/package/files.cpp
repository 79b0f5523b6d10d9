#include "server/package/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Korvalith::QVR::Files {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Non-blocking open, so that a FIFO is refused instead of waiting for a
// writer; the mode is judged on the opened file, not on the path again.
FileDescriptor openRegular(const std::string& path, uint64_t maxBytes, uint64_t& size) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) throw FileError("cannot open " + path);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) throw FileError("not a regular file: " + path);
    if (uint64_t(status.st_size) > maxBytes) throw FileTooLarge("file too large: " + path);
    size = uint64_t(status.st_size);
    return file;
}

} // namespace

void loadFile(std::vector<unsigned char>& bytes, const std::string& path, bool /*binary*/, uint64_t maxBytes) {
    uint64_t size = 0;
    const FileDescriptor file = openRegular(path, maxBytes, size);
    std::vector<unsigned char> content(size);
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t count = ::read(file.get(), content.data() + done, content.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw FileError("cannot read " + path);
        if (count == 0) break; // the file shrank since fstat: keep what was read
        done += size_t(count);
    }
    content.resize(done);
    bytes = std::move(content);
}

bool isReadableRegularFile(const std::string& path, uint64_t maxBytes) {
    try {
        uint64_t size = 0;
        openRegular(path, maxBytes, size);
        return true;
    } catch (const FileError&) {
        return false;
    }
}

} // namespace Korvalith::QVR::Files
