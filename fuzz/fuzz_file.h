// Fuzz inputs handed to the file readers by name: an in-memory file
// (memfd) reached through /proc/self/fd, so no run touches the disk. Outputs
// are real files, since the writers replace a file by renaming a temporary
// beside it: in a private folder in /dev/shm (memory) where there is one.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A broken invariant names itself before the fuzzer records the input.
#define TORV_FUZZ_CHECK(cond)                                                                  \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);    \
            abort();                                                                           \
        }                                                                                      \
    } while (0)

namespace torvfuzz {

class MemFile {
public:
    explicit MemFile(const char* name) {
        fd_ = memfd_create(name, 0);
        if (fd_ < 0) {
            perror("memfd_create");
            abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemFile() { close(fd_); }
    // Replaces the file's contents.
    void write(const uint8_t* data, size_t size) {
        TORV_FUZZ_CHECK(ftruncate(fd_, 0) == 0 && (size == 0 || pwrite(fd_, data, size, 0) == ssize_t(size)));
    }
    void truncate() {
        TORV_FUZZ_CHECK(ftruncate(fd_, 0) == 0);
    }
    const char* path() const { return path_.c_str(); }

private:
    int fd_ = -1;
    std::string path_;
};

// A file name in a private folder, removed with the folder at exit.
class OutFile {
public:
    explicit OutFile(const char* name) {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : tmp ? tmp : "/tmp") +
                              "/torv-fuzz-XXXXXX";
        TORV_FUZZ_CHECK(mkdtemp(&pattern[0]) != nullptr);
        folder_ = pattern;
        path_ = folder_ + "/" + name;
    }
    ~OutFile() {
        unlink(path_.c_str());
        rmdir(folder_.c_str());
    }
    const char* path() const { return path_.c_str(); }

private:
    std::string folder_, path_;
};

}  // namespace torvfuzz
