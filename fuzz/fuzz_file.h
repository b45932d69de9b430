// Fuzz inputs handed to the file readers by name: an in-memory file
// (memfd) reached through /proc/self/fd, so no run touches the disk.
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

}  // namespace torvfuzz
