// The calls that put written files on disk, seen as the process makes
// them: the test program that holds disk_calls.cpp defines fsync,
// fdatasync, sync_file_range and renameat, records each call while a
// DiskCallLog is alive
// and passes it on to the C library. A log can also hold each folder's
// sync until the test releases it, or make it fail, so that a test sees
// what waits for the sync and what a failed one does. One log at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace Korvalith::QVR::testing {

struct DiskCall {
    // StartWrite: a start of the disk's writing of a range of a file.
    enum class Kind { SyncFile, SyncFolder, Rename, StartWrite };
    Kind kind = Kind::SyncFile;
    // The inode of the synced or started file or folder, or of a rename's
    // folder.
    uint64_t inode = 0;
    std::string from, to; // a rename's names in its folder
    int64_t offset = 0, bytes = 0; // a start's range
    // When the call returned to its caller.
    std::chrono::steady_clock::time_point returned;
};

class DiskCallLog {
public:
    enum class FolderSyncs { Pass, Hold };
    // Records from now on. `failWith`: every folder sync fails with that
    // error number instead of syncing (0: none fails).
    explicit DiskCallLog(FolderSyncs folderSyncs = FolderSyncs::Pass, int failWith = 0);
    // Stops recording and lets every held sync go.
    ~DiskCallLog();
    DiskCallLog(const DiskCallLog&) = delete;
    DiskCallLog& operator=(const DiskCallLog&) = delete;

    // The calls that returned so far, in the order they returned.
    std::vector<DiskCall> calls() const;
    // Waits up to `timeoutMs` until a folder's sync is held.
    bool waitForHeldSync(int timeoutMs) const;
    // Lets the held syncs and every later one go.
    void release();
};

uint64_t inodeOf(const std::string& path);

// While alive, every write of the process past `bytes` into a file fails
// with EFBIG, as on a full disk, instead of raising SIGXFSZ; the limit and
// the signal's handling before it come back when it ends.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // Whether the limit was set.
    bool active() const { return active_; }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
    bool active_ = false;
};

} // namespace Korvalith::QVR::testing
