#include "server/image/output_file.h"

#include "korvalith/kept_blocks.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace Korvalith::QVR::Files {

namespace {

constexpr int kNameAttempts = 8;

// A hidden name of fixed length, so that it fits wherever the target's
// name does not matter; O_EXCL makes a taken one fail, and another is tried.
std::string temporaryName() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char name[32];
    std::snprintf(name, sizeof(name), ".qvr-%016llx.tmp", static_cast<unsigned long long>(random()));
    return name;
}

// The file the calling thread's last commit replaced, held open (O_PATH)
// so that the rename does not free it; -1 when none.
thread_local int replacedFile = -1;

std::string describe(const std::string& what, int errorNumber) {
    return what + ": " + std::generic_category().message(errorNumber);
}

// The buffers of files written earlier, kept for the next files: a new
// buffer is memory never written, whose every page costs a fault on its
// first store, and a file's rows pass through the whole buffer. At most
// one for each writer at work is kept.
using KeptBuffers = korvalith::KeptBlocks<8, 8 * uint64_t(OutputFile::kBufferBytes)>;

KeptBuffers& keptBuffers() {
    // Never destroyed: a writer may still be at work while the program ends.
    static KeptBuffers* const kept = new KeptBuffers();
    return *kept;
}

} // namespace

void OutputFile::KeptBufferRelease::operator()(unsigned char* buffer) const {
    keptBuffers().keep(buffer, kBufferBytes);
}

OutputFile::OutputFile(const std::string& folder, const std::string& name) : name_(name) {
    folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) {
        fail("cannot open the folder", errno);
        return;
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string candidate = temporaryName();
        // 0666 less the process's umask, as any file the server creates.
        file_ = ::openat(folder_, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (file_ >= 0) {
            temporaryName_ = candidate;
            uint64_t bytes = 0;
            void* buffer = keptBuffers().take(kBufferBytes, alignof(std::max_align_t), bytes);
            if (buffer == nullptr) buffer = std::malloc(kBufferBytes);
            if (buffer == nullptr) throw std::bad_alloc();
            buffer_.reset(static_cast<unsigned char*>(buffer));
            return;
        }
        if (errno != EEXIST) break;
    }
    fail("cannot create a file in the folder", errno);
}

OutputFile::~OutputFile() {
    closeFile();
    if (!committed_ && !temporaryName_.empty()) ::unlinkat(folder_, temporaryName_.c_str(), 0);
    if (folder_ >= 0) ::close(folder_);
}

void OutputFile::fail(const std::string& what, int errorNumber) {
    if (error_.empty()) error_ = describe(what, errorNumber);
}

void OutputFile::closeFile() {
    if (file_ >= 0) ::close(file_);
    file_ = -1;
}

bool OutputFile::flush() {
    const unsigned char* bytes = buffer_.get();
    size_t left = buffered_;
    int64_t at = bufferStart_;
    while (left > 0 && !failed()) {
        const ssize_t count = ::pwrite(file_, bytes, left, at);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            // A write that takes nothing without an error: the disk is full.
            fail("cannot write", count < 0 ? errno : ENOSPC);
            break;
        }
        bytes += count;
        left -= size_t(count);
        at += count;
    }
    buffered_ = 0;
    bufferStart_ = position_;
    return !failed();
}

void OutputFile::startWriteBack(int64_t from, int64_t bytes) {
    // Only a start: the disk writes what is written so far while the rest
    // is made, and commit's sync waits for less. Its errors, if any, are
    // the sync's to report.
    if (bytes > 0) ::sync_file_range(file_, from, bytes, SYNC_FILE_RANGE_WRITE);
}

bool OutputFile::flushFull() {
    const int64_t from = bufferStart_;
    const int64_t bytes = int64_t(buffered_);
    if (!flush()) return false;
    // A run a seek broke off is left to the sync.
    if (from != writeBackTo_) writeBackFrom_ = from;
    writeBackTo_ = from + bytes;
    if (writeBackTo_ - writeBackFrom_ >= kWriteBackBytes) {
        startWriteBack(writeBackFrom_, writeBackTo_ - writeBackFrom_);
        writeBackFrom_ = writeBackTo_;
    }
    return true;
}

void OutputFile::write(const void* bytes, size_t count) {
    if (failed() || count == 0) return;
    // A write elsewhere than after the buffered bytes starts a new run.
    if (position_ != bufferStart_ + int64_t(buffered_) && !flush()) return;
    const auto* from = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        // Full after a write or a room taken: out it goes first.
        if (buffered_ == kBufferBytes && !flushFull()) return;
        const size_t taken = std::min(count, kBufferBytes - buffered_);
        std::memcpy(buffer_.get() + buffered_, from, taken);
        buffered_ += taken;
        from += taken;
        count -= taken;
        position_ += int64_t(taken);
        end_ = std::max(end_, position_);
    }
}

unsigned char* OutputFile::append(size_t count) {
    if (buffer_ == nullptr || count > kBufferBytes) {
        fail("cannot buffer the bytes", EINVAL);
        scratch_.resize(count);
        return scratch_.data();
    }
    // A failed flush empties the buffer all the same: the room is there.
    if (position_ != bufferStart_ + int64_t(buffered_)) flush();
    else if (buffered_ + count > kBufferBytes) flushFull();
    unsigned char* room = buffer_.get() + buffered_;
    buffered_ += count;
    position_ += int64_t(count);
    end_ = std::max(end_, position_);
    return room;
}

size_t OutputFile::read(void* bytes, size_t count) {
    if (failed() || !flush()) return 0;
    auto* to = static_cast<unsigned char*>(bytes);
    size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(file_, to + done, count - done, position_);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += size_t(got);
        position_ += got;
    }
    bufferStart_ = position_;
    return done;
}

bool OutputFile::seek(int64_t offset, int origin) {
    if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END) return false;
    const int64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? position_ : end_;
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return false;
    position_ = target;
    return true;
}

void releaseReplacedFiles() {
    if (replacedFile >= 0) ::close(replacedFile);
    replacedFile = -1;
}

void OutputFile::holdReplaced() {
    // One held file a thread: a thread that never releases holds one.
    releaseReplacedFiles();
    // O_PATH opens whatever the name holds without reading it, a symbolic
    // link itself included (O_NOFOLLOW); a name that holds nothing yet
    // gives -1, and nothing is held.
    replacedFile = ::openat(folder_, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

bool OutputFile::commit() {
    if (failed() || !flush()) return false;
    if (end_ == 0) {
        error_ = "nothing was written";
        return false;
    }
    struct stat status {};
    if (::fstat(file_, &status) != 0) {
        fail("cannot check the file", errno);
        return false;
    }
    if (int64_t(status.st_size) != end_) {
        error_ = "the file holds " + std::to_string(status.st_size) + " of " + std::to_string(end_) + " bytes";
        return false;
    }
    if (::fsync(file_) != 0) {
        fail("cannot flush the file to disk", errno);
        return false;
    }
    const int closed = ::close(file_);
    file_ = -1;
    if (closed != 0) {
        fail("cannot close the file", errno);
        return false;
    }
    holdReplaced();
    if (::renameat(folder_, temporaryName_.c_str(), folder_, name_.c_str()) != 0) {
        fail("cannot name the file", errno);
        return false;
    }
    // The temporary name is gone: nothing is left to remove.
    committed_ = true;
    return syncFolder();
}

bool OutputFile::syncFolder() {
    // The new name is in the folder's entries, which reach the disk only
    // when the folder is synced: until then a crash may leave the old file
    // under the name, or no file at all, although this one was reported
    // written. A file system that cannot sync a folder at all says so
    // with EINVAL, and there is nothing more to do on it.
    if (::fsync(folder_) != 0 && errno != EINVAL) {
        fail("cannot flush the folder to disk", errno);
        return false;
    }
    return true;
}

} // namespace Korvalith::QVR::Files
