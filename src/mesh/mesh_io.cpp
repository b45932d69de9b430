/*
 * Reads whole regular files, replaces files by way of a temporary, checks a mesh before export and
 * counts text lines. For reading, openRegularFile hands readRegularFile an open stream and the
 * size to expect. For writing, one ReplacingFile is used in a fixed order: open() settles the
 * target and creates the temporary, the caller writes to the stream, then commit() puts it in
 * place. The destructor clears up an unfinished write, so a caller may simply return early.
 */
#include "mesh/mesh_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "device/messages.h"

namespace torv {

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

}  // namespace

FILE* openRegularFile(const char* exportName, const char* fileName, long long& size) {
    struct stat st;
    // Looked at before opening, so a device is never opened; checked again
    // on the opened file, so a swap in between cannot slip one in.
    if (stat(fileName, &st) != 0) {
        message(kError, "%s: cannot open '%s': %s\n", exportName, fileName, strerror(errno));
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        message(kError, "%s: '%s' is %s, not a regular file; nothing read\n", exportName, fileName, kindOf(st.st_mode));
        return nullptr;
    }
    // Non-blocking, so a pipe swapped in cannot hold the opening.
    const int fd = ::open(fileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        message(kError, "%s: cannot open '%s': %s\n", exportName, fileName, strerror(errno));
        return nullptr;
    }
    // fstat overwrites st, so the size given back belongs to the file actually opened, not to
    // whatever the name meant at the first look.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        message(kError, "%s: '%s' is not a regular file; nothing read\n", exportName, fileName);
        return nullptr;
    }
    // Only the opening had to be non-blocking; the flag is dropped so that later reads behave
    // normally.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        close(fd);
        message(kError, "%s: cannot open '%s': %s\n", exportName, fileName, strerror(errno));
        return nullptr;
    }
    size = (long long)st.st_size;
    return f;
}

bool readRegularFile(const char* exportName, const char* fileName, std::string& bytes) {
    long long size = 0;
    FILE* f = openRegularFile(exportName, fileName, size);
    if (!f) return false;
    bytes.assign(size_t(size), '\0');
    // An empty file skips fread and still succeeds, since 0 bytes were wanted and got. If 100
    // bytes are expected and only 60 arrive, the counts differ and the read fails.
    const size_t got = size > 0 ? fread(&bytes[0], 1, size_t(size), f) : 0;
    const bool ok = got == size_t(size) && !ferror(f);
    fclose(f);
    if (!ok) {
        message(kError, "%s: cannot read '%s': it changed or could not be read while being read\n", exportName,
                fileName);
        return false;
    }
    return true;
}

ReplacingFile::~ReplacingFile() {
    if (f_) fclose(f_);
    if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
}

void ReplacingFile::fail(const char* why) {
    message(kError, "%s: cannot write '%s': %s; the file was left as it was\n", export_, target_.c_str(), why);
}

FILE* ReplacingFile::open() {
    // A link is followed: the file it names is replaced and the link stays.
    struct stat st;
    // Done before the folder is worked out: rename cannot cross file systems, so the temporary
    // must lie beside the real file, not beside the link.
    if (lstat(target_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(target_.c_str(), nullptr)) {
            target_ = real;
            free(real);
        }
    }
    const bool exists = stat(target_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        message(kError, "%s: cannot write '%s': it is %s, not a regular file\n", export_, target_.c_str(),
                kindOf(st.st_mode));
        return nullptr;
    }
    // A file the caller may not write is not replaced either, though its folder would allow the rename.
    if (exists && access(target_.c_str(), W_OK) != 0) {
        fail(strerror(errno));
        return nullptr;
    }
    // For 'out/a.obj' and process 123 this gives folder 'out/', base 'a.obj' and the temporary
    // 'out/.a.obj.123.part'; if that is taken, 'out/.a.obj.123.1.part' is tried next.
    const size_t slash = target_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") {
        fail("the name names a folder, not a file");
        return nullptr;
    }
    if (base.size() > 200) base.resize(200);  // room for the suffix within a name's 255 bytes
    const std::string stem = (slash == std::string::npos ? "" : folder) + "." + base + "." + std::to_string(getpid());
    int fd = -1;
    // O_EXCL makes the creation fail with EEXIST when the name is taken, which leads to the next
    // name; another error ends the search at once.
    for (int k = 0; k < 100 && fd < 0; ++k) {
        temp_ = stem + (k == 0 ? "" : "." + std::to_string(k)) + ".part";
        fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int e = errno;
        // Forgotten so that the destructor does not delete a file this object did not create.
        temp_.clear();
        fail(strerror(e));
        return nullptr;
    }
    // The replacement keeps the permissions of the file it replaces.
    if (exists) (void)fchmod(fd, st.st_mode & 07777);
    f_ = fdopen(fd, "wb");
    if (!f_) {
        const int e = errno;
        close(fd);
        fail(strerror(e));
        return nullptr;
    }
    return f_;
}

// Needs a successful open() first, as f_ is used unchecked. Once e holds an error, syncing and
// renaming are skipped, but the stream is still closed.
bool ReplacingFile::commit(bool written) {
    // A short write may leave errno at 0; EIO then keeps the failure from passing as success.
    int e = written ? 0 : (errno ? errno : EIO);
    if (written && fflush(f_) != 0) e = errno;
    // Synced before the rename: a crash must not leave an empty file in place of the old one.
    if (!e && fsync(fileno(f_)) != 0 && errno != EINVAL && errno != EROFS) e = errno;
    // Closing can still report a write error, so it is checked before the rename. An earlier error
    // is kept, as it is nearer the cause.
    if (fclose(f_) != 0 && !e) e = errno;
    f_ = nullptr;
    if (!e && rename(temp_.c_str(), target_.c_str()) != 0) e = errno;
    if (e) {
        fail(strerror(e));
        return false;
    }
    committed_ = true;
    return true;
}

}  // namespace torv

namespace torv {

// A CR followed by LF is not counted itself, so the pair adds one line: for 'a', CR, LF, 'b' with
// at on the 'b', the result is 2.
long lineAt(const char* text, const char* at) {
    long line = 1;
    for (const char* p = text; p < at; ++p)
        if (*p == '\n' || (*p == '\r' && (p + 1 >= at || p[1] != '\n'))) ++line;
    return line;
}

bool checkMeshForWriting(const char* exportName, const char* fileName, const MeshRecord* mesh, bool allVertices) {
    auto refuse = [&](const char* why) {
        message(kError, "%s: %s; '%s' was not written\n", exportName, why, fileName);
        return false;
    };
    if (mesh->faceNum <= 0) return refuse("the mesh has no faces");
    if (mesh->vertexNum <= 0) return refuse("the mesh has no vertices");
    if (!mesh->faceTable) return refuse("the mesh has no face table");
    if (!mesh->vertexTable) return refuse("the mesh has no vertex table");
    const unsigned vertexNum = unsigned(mesh->vertexNum);
    const float* v = mesh->vertexTable;
    for (int i = 0; i < mesh->faceNum; ++i) {
        for (int c = 0; c < 3; ++c) {
            const unsigned k = mesh->faceTable[3 * size_t(i) + c];
            if (k >= vertexNum) {
                message(kError, "%s: face %d (from 0) names vertex %u, but the mesh has %d vertices; '%s' was not written\n",
                        exportName, i, k, mesh->vertexNum, fileName);
                return false;
            }
            // The index has passed the range check, so these reads stay inside the table. With
            // allVertices the test is left to the loop below, which also covers vertices no face
            // uses.
            if (!allVertices && !(std::isfinite(v[3 * size_t(k)]) && std::isfinite(v[3 * size_t(k) + 1]) &&
                                  std::isfinite(v[3 * size_t(k) + 2]))) {
                message(kError, "%s: face %d (from 0) has a corner that is not a finite point; '%s' was not written\n",
                        exportName, i, fileName);
                return false;
            }
        }
    }
    if (allVertices) {
        for (int i = 0; i < mesh->vertexNum; ++i) {
            const float* p = v + 3 * size_t(i);
            if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) {
                message(kError, "%s: vertex %d (from 0) is not a finite point; '%s' was not written\n", exportName, i,
                        fileName);
                return false;
            }
        }
    }
    return true;
}

}  // namespace torv
