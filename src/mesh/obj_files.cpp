// OBJ reading (vertex and triangle lines only) and writing.
//
// Lines end at LF, CR LF or a lone CR and may be of any length. Any run of
// blanks (space, tab, vertical tab, form feed) separates tokens. A line's kind
// is its first token, and only the exact tokens "v" and "f" count. A face
// corner's vertex number is its part before the first "/": from 1, or
// relative to the vertices read so far when negative.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/call_scope.h"
#include "device/messages.h"
#include "mesh/mesh_alloc.h"
#include "mesh/mesh_io.h"
#include "torv/torv.h"

using namespace torv;

namespace {

const char kImport[] = "ImportOBJFile";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

struct Token {
    const char* begin;
    const char* end;
};

// Reads a file line by line, lines of any length, through one buffer.
class Lines {
  public:
    explicit Lines(FILE* f) : f_(f), buf_(size_t(1) << 16, '\0') {}
    bool next(const char*& begin, const char*& end) {
        line_.clear();
        for (;;) {
            if (pos_ == len_ && !fill()) break;
            const char* s = buf_.data() + pos_;
            const char* const stop = buf_.data() + len_;
            const char* q = s;
            while (q < stop && *q != '\n' && *q != '\r') ++q;
            line_.append(s, size_t(q - s));
            pos_ = size_t(q - buf_.data());
            if (q < stop) {
                ++pos_;
                if (*q == '\r' && (pos_ < len_ || fill()) && buf_[pos_] == '\n') ++pos_;
                return give(begin, end);
            }
        }
        return !line_.empty() && give(begin, end);  // a last line without its end
    }
    long number() const { return number_; }
    bool failed() const { return failed_; }

  private:
    bool fill() {
        len_ = fread(&buf_[0], 1, buf_.size(), f_);
        pos_ = 0;
        failed_ = failed_ || ferror(f_);
        return len_ > 0;
    }
    bool give(const char*& begin, const char*& end) {
        ++number_;
        begin = line_.data();
        end = begin + line_.size();
        return true;
    }
    FILE* f_;
    std::string buf_;
    size_t pos_ = 0, len_ = 0;
    std::string line_;
    long number_ = 0;
    bool failed_ = false;
};

enum class LineKind { Other, Vertex, Face };

// Kind of the line and, for a face line, its number of corners and the first three.
LineKind classify(const char* p, const char* end, int& corners, Token (&cornerTokens)[3]) {
    while (p < end && isBlank(*p)) ++p;
    const char* kind = p;
    while (p < end && !isBlank(*p)) ++p;
    if (p - kind != 1 || (*kind != 'v' && *kind != 'f')) return LineKind::Other;
    if (*kind == 'v') return LineKind::Vertex;
    corners = 0;
    for (;;) {
        while (p < end && isBlank(*p)) ++p;
        if (p >= end) break;
        const char* start = p;
        while (p < end && !isBlank(*p)) ++p;
        if (corners < 3) cornerTokens[corners] = Token{start, p};
        ++corners;
    }
    return LineKind::Face;
}

// The 0-based vertex of a corner token; false after an error message when it
// names no vertex of the table.
bool cornerIndex(const char* fileName, long line, Token token, long verticesSoFar, long vertexNum, unsigned& index) {
    const char* e = token.begin;
    while (e < token.end && *e != '/') ++e;
    const std::string text(token.begin, size_t(token.end - token.begin));  // for the messages
    const char* p = token.begin;
    if (p < e && *p == '+') ++p;
    long long n = 0;
    const auto r = std::from_chars(p, e, n);
    if (r.ec == std::errc::invalid_argument || (r.ec == std::errc() && r.ptr != e) || (r.ec == std::errc() && n == 0)) {
        message(kError, "%s: '%s': line %ld: the corner '%s' is not a vertex number\n", kImport, fileName, line,
                text.c_str());
        return false;
    }
    long long zeroBased = -1;
    if (r.ec == std::errc()) zeroBased = n > 0 ? n - 1 : verticesSoFar + n;
    const bool relative = p < e && *p == '-';
    if (zeroBased < 0 || zeroBased >= (relative ? verticesSoFar : vertexNum)) {
        if (relative)
            message(kError, "%s: '%s': faces out of range: line %ld refers to vertex %s with %ld vertices read\n",
                    kImport, fileName, line, text.c_str(), verticesSoFar);
        else
            message(kError, "%s: '%s': faces out of range: line %ld refers to vertex %s of %ld vertices\n", kImport,
                    fileName, line, text.c_str(), vertexNum);
        return false;
    }
    index = unsigned(zeroBased);
    return true;
}

// Writes x with twelve digits after the point, with the C locale's point
// whatever the process locale is (the output of "%.12f" there).
char* fixed12(char* out, char* end, float x) {
    auto r = std::to_chars(out, end, double(x), std::chars_format::fixed, 12);
    return r.ec == std::errc() ? r.ptr : out;
}

int readOBJ(const char* fileName, FILE* f, MeshRecord* mesh) {
    Token cornerTokens[3];
    const char* b;
    const char* e;
    auto unreadable = [&]() {
        message(kError, "%s: '%s': the file could not be read, or changed while being read\n", kImport, fileName);
        return 0;
    };

    // Pass 1: count vertices and triangles; any face of four or more corners rejects the file.
    long vertexCount = 0, faceCount = 0;
    {
        Lines lines(f);
        while (lines.next(b, e)) {
            int corners = 0;
            const LineKind kind = classify(b, e, corners, cornerTokens);
            if (kind == LineKind::Vertex) {
                ++vertexCount;
            } else if (kind == LineKind::Face) {
                if (corners == 3) {
                    ++faceCount;
                } else if (corners > 3) {
                    message(kWarning, "Warning: face with more than 4 sides is found, which cannot be supported by this library!\n");
                    message(kError, "%s: '%s': line %ld: a face of %d corners; only triangles are supported\n", kImport,
                            fileName, lines.number(), corners);
                    return 0;
                }
            }
            if (vertexCount > INT32_MAX / 3 || faceCount > INT32_MAX / 3) {
                message(kError, "%s: '%s': more vertices or faces than a mesh record holds\n", kImport, fileName);
                return 0;
            }
        }
        if (lines.failed()) return unreadable();
    }
    if (vertexCount == 0) {
        message(kError, "%s: '%s': holds no vertex ('v x y z' lines)\n", kImport, fileName);
        return 0;
    }
    if (faceCount == 0) {
        message(kError, "%s: '%s': holds no triangle ('f a b c' lines)\n", kImport, fileName);
        return 0;
    }

    MeshTables t;
    if (!t.allocate(size_t(faceCount), size_t(vertexCount), false)) {
        message(kError, "%s: '%s': out of memory for %ld vertices and %ld faces\n", kImport, fileName, vertexCount,
                faceCount);
        return 0;
    }

    // Pass 2: fill. Any line that cannot be stored faithfully refuses the whole file.
    long v = 0, fc = 0;
    Lines lines(f);
    if (fseek(f, 0, SEEK_SET) != 0) {
        t.release();
        return unreadable();
    }
    while (lines.next(b, e)) {
        int corners = 0;
        const LineKind kind = classify(b, e, corners, cornerTokens);
        if (kind == LineKind::Vertex) {
            if (v >= vertexCount) {
                t.release();
                return unreadable();
            }
            const char* p = b;
            while (p < e && isBlank(*p)) ++p;
            ++p;  // the "v"
            float xyz[3];
            for (float& c : xyz) {
                if (p >= e || !isBlank(*p) || !parseFloatC(p, e, c) || (p < e && !isBlank(*p))) {
                    t.release();
                    message(kError, "%s: '%s': line %ld: a vertex needs three numbers\n", kImport, fileName,
                            lines.number());
                    return 0;
                }
            }
            if (!(std::isfinite(xyz[0]) && std::isfinite(xyz[1]) && std::isfinite(xyz[2]))) {
                t.release();
                message(kError, "%s: '%s': line %ld: vertex %ld is not a finite point\n", kImport, fileName,
                        lines.number(), v + 1);
                return 0;
            }
            memcpy(t.vertices + 3 * size_t(v), xyz, sizeof(xyz));
            ++v;
        } else if (kind == LineKind::Face && corners == 3) {
            if (fc >= faceCount) {
                t.release();
                return unreadable();
            }
            for (int c = 0; c < 3; ++c) {
                if (!cornerIndex(fileName, lines.number(), cornerTokens[c], v, vertexCount,
                                 t.faces[3 * size_t(fc) + c])) {
                    t.release();
                    return 0;
                }
            }
            ++fc;
        } else if (kind == LineKind::Face && corners > 3) {
            t.release();
            return unreadable();
        }
    }
    if (lines.failed() || v != vertexCount || fc != faceCount) {
        t.release();
        return unreadable();
    }
    t.moveInto(mesh, int(faceCount), int(vertexCount));
    return 1;
}

}  // namespace

extern "C" {

static int importOBJFile(const char* fileName, MeshRecord* mesh) {
    if (!fileName || !mesh) {
        message(kError, "%s: %s; nothing read\n", kImport, !fileName ? "no file name given" : "no mesh record given");
        return 0;
    }
    long long size = 0;
    FILE* f = openRegularFile(kImport, fileName, size);
    if (!f) return 0;
    const int result = readOBJ(fileName, f, mesh);
    fclose(f);
    return result;
}

static int exportOBJFile(const char* fileName, const MeshRecord* mesh) {
    if (!fileName || !mesh) {
        message(kError, "ExportOBJFile: %s; nothing written\n", !fileName ? "no file name given" : "no mesh record given");
        return 0;
    }
    if (!checkMeshForWriting("ExportOBJFile", fileName, mesh, true)) return 0;
    ReplacingFile out("ExportOBJFile", fileName);
    FILE* f = out.open();
    if (!f) return 0;
    // A short write (full disk) must not be reported as a written file.
    bool written = fputs("# The units used in this file are meters.\n", f) >= 0;
    char buf[256];
    char* const end = buf + sizeof(buf);
    for (int i = 0; i < mesh->vertexNum && written; ++i) {
        const float* p = mesh->vertexTable + 3 * size_t(i);
        char* o = buf;
        *o++ = 'v';
        for (int c = 0; c < 3; ++c) {
            *o++ = ' ';
            o = fixed12(o, end - 2, p[c]);
        }
        *o++ = '\n';
        written = fwrite(buf, 1, size_t(o - buf), f) == size_t(o - buf);
    }
    if (written) written = fputs("\n", f) >= 0;
    for (int i = 0; i < mesh->faceNum && written; ++i) {
        const unsigned* q = mesh->faceTable + 3 * size_t(i);
        written = fprintf(f, "f %u %u %u\n", q[0] + 1, q[1] + 1, q[2] + 1) > 0;
    }
    return out.commit(written) ? 1 : 0;
}

TORV_API int ImportOBJFile(const char* fileName, MeshRecord* mesh) {
    return torv::guarded("ImportOBJFile", 0, [&] { return importOBJFile(fileName, mesh); }, mesh);
}

TORV_API int ExportOBJFile(const char* fileName, const MeshRecord* mesh) {
    return torv::guarded("ExportOBJFile", 0, [&] { return exportOBJFile(fileName, mesh); });
}

}  // extern "C"
