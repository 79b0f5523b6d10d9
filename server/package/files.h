// Whole-file reads of untrusted paths: only regular files up to a size cap
// are read, so a device, a FIFO or a huge file never stalls or exhausts the
// server.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Korvalith::QVR::Files {

inline constexpr uint64_t kMaxPackageBytes = uint64_t(1) << 30;
inline constexpr uint64_t kMaxImageFileBytes = uint64_t(256) << 20;

struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A regular file beyond the size cap.
struct FileTooLarge : FileError {
    using FileError::FileError;
};

// Replaces `bytes` by the file's content (binary and text read alike on
// this platform). Throws FileError when the path cannot be opened, is not
// a regular file or cannot be read, FileTooLarge when it exceeds
// `maxBytes`; `bytes` is then unchanged.
void loadFile(std::vector<unsigned char>& bytes, const std::string& path, bool binary,
              uint64_t maxBytes = kMaxPackageBytes);

// Whether the path names a regular file of at most `maxBytes` bytes (checked
// before a library opens the path itself).
bool isReadableRegularFile(const std::string& path, uint64_t maxBytes);

} // namespace Korvalith::QVR::Files
