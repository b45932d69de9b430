#include "byte_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "stages.h"

namespace torvcli {

namespace {

[[noreturn]] void cannotRead(const std::string& path, const std::string& why) {
    throw Failure{kBadInput, "cannot read '" + path + "': " + why, ""};
}

[[noreturn]] void cannotWrite(const std::string& path, const std::string& why) {
    throw Failure{kBadInput, "cannot write '" + path + "': " + why, ""};
}

// Inflated meshes beyond this are refused rather than exhausting memory.
constexpr size_t kMaxInflated = size_t(1) << 33;

}  // namespace

bool isGzip(const std::string& b) { return b.size() >= 2 && (unsigned char)b[0] == 0x1f && (unsigned char)b[1] == 0x8b; }

std::string gunzip(const std::string& bytes, const std::string& name) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 32) != Z_OK) cannotRead(name, "zlib could not start");
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = uInt(bytes.size());  // mesh files stay below 4 GB compressed
    int status = Z_OK;
    char buf[1 << 16];
    while (status != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            inflateEnd(&z);
            cannotRead(name, std::string("damaged gzip data: ") + (z.msg ? z.msg : status == Z_BUF_ERROR ? "it ends early" : "unreadable"));
        }
        out.append(buf, sizeof buf - z.avail_out);
        if (out.size() > kMaxInflated) {
            inflateEnd(&z);
            cannotRead(name, "inflates to more than 8 GB");
        }
        // Concatenated gzip members are one file.
        if (status == Z_STREAM_END && z.avail_in > 0) {
            inflateReset(&z);
            status = Z_OK;
        }
    }
    inflateEnd(&z);
    return out;
}

std::string gzip(const std::string& bytes) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    std::string out;
    out.resize(deflateBound(&z, uLong(bytes.size())) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = uInt(out.size());
    const int status = deflate(&z, Z_FINISH);
    const size_t n = out.size() - z.avail_out;
    deflateEnd(&z);
    if (status != Z_STREAM_END) throw std::bad_alloc();
    out.resize(n);
    return out;
}

namespace {
FILE* openForReading(const std::string& path) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) cannotRead(path, errno == ENOENT ? "the file is missing" : strerror(errno));
        if (S_ISDIR(st.st_mode)) cannotRead(path, "it is a folder, not a mesh file");
        if (!S_ISREG(st.st_mode)) cannotRead(path, "it is not a regular file");
    if (st.st_size == 0) cannotRead(path, "the file is empty");
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) cannotRead(path, strerror(errno));
    return f;
}
}  // namespace

std::string readHead(const std::string& path, size_t n) {
    FILE* f = openForReading(path);
    std::string s(n, '\0');
    s.resize(fread(&s[0], 1, n, f));
    fclose(f);
    return s;
}

std::string readBytes(const std::string& path) {
    FILE* f = path == "-" ? stdin : openForReading(path);
    std::string s;
    char buf[1 << 16];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    const bool bad = ferror(f);
    const int err = errno;
    if (f != stdin) fclose(f);
    if (bad) cannotRead(path == "-" ? "standard input" : path, strerror(err));
    if (s.empty()) cannotRead(path == "-" ? "standard input" : path, "the file is empty");
    return s;
}

std::string temporaryFor(const std::string& path) {
    std::string target = path;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            target = real;
            free(real);
        }
    }
    const size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > 200) base.resize(200);
    return (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + "." + base + "." +
           std::to_string(getpid()) + ".part";
}

void writeBytes(const std::string& path, const std::string& bytes) {
    if (path == "-") {
        if (fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || fflush(stdout) != 0)
            cannotWrite("standard output", strerror(errno));
        return;
    }
    std::string target = path;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        if (char* real = realpath(path.c_str(), nullptr)) {
            target = real;
            free(real);
        }
    const std::string temp = temporaryFor(path);
    registerTemporary(temp);
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        forgetTemporary(temp);
        cannotWrite(path, strerror(errno));
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = errno;
            close(fd);
            unlink(temp.c_str());
            forgetTemporary(temp);
            cannotWrite(path, strerror(err));
        }
        done += size_t(n);
    }
    if (close(fd) != 0 || rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        forgetTemporary(temp);
        cannotWrite(path, strerror(err));
    }
    forgetTemporary(temp);
}

}  // namespace torvcli
