// OBJ reading (vertex and triangle lines only) and writing.
//
// Lines are read in pieces of at most 254 characters; each piece counts as a
// line of its own. A line's kind is its first whitespace-delimited token, and
// only the exact tokens "v" and "f" count. Face corners are the line's tokens
// after the first, split at blanks and line feeds only.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device/call_scope.h"
#include "device/messages.h"
#include "mesh/mesh_alloc.h"
#include "torv/torv.h"

using namespace torv;

namespace {

constexpr int kLineBuffer = 255;  // 254 characters and the terminator

enum class LineKind { Other, Vertex, Face };

// Reads the next piece of a line; false at the end of the file.
bool readPiece(FILE* f, char (&line)[kLineBuffer]) {
    memset(line, 0, sizeof(line));
    if (!fgets(line, kLineBuffer, f)) return false;
    // Text mode on the library's home platform turns CR LF into LF; do the same
    // here so files written there read alike everywhere.
    size_t n = strlen(line);
    if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
        line[n - 2] = '\n';
        line[n - 1] = '\0';
    }
    return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Kind of the line and, for a face line, its corner tokens (at most 3 kept).
LineKind classify(const char* line, int& corners, char (&cornerTokens)[3][kLineBuffer]) {
    const char* p = line;
    while (*p && isSpace(*p)) ++p;
    const char* tokenEnd = p;
    while (*tokenEnd && !isSpace(*tokenEnd)) ++tokenEnd;
    const size_t tokenLength = size_t(tokenEnd - p);
    if (tokenLength != 1 || (*p != 'v' && *p != 'f')) return LineKind::Other;
    if (*p == 'v') return LineKind::Vertex;
    int tokens = 0;
    for (const char* q = line; *q;) {
        while (*q == ' ' || *q == '\n') ++q;
        if (!*q) break;
        const char* start = q;
        while (*q && *q != ' ' && *q != '\n') ++q;
        if (tokens >= 1 && tokens <= 3) {
            memcpy(cornerTokens[tokens - 1], start, size_t(q - start));
            cornerTokens[tokens - 1][q - start] = '\0';
        }
        ++tokens;
    }
    corners = tokens - 1;
    return LineKind::Face;
}

// The vertex number of a corner token: its part before the first "/", as a
// 1-based number, or relative to the vertices read so far when negative.
// False when it names no vertex of the table.
bool cornerIndex(const char* token, long verticesSoFar, long vertexNum, unsigned& index) {
    char head[kLineBuffer];
    snprintf(head, sizeof(head), "%s", token);
    if (char* slash = strchr(head, '/')) *slash = '\0';
    const long n = strtol(head, nullptr, 10);  // like atoi, but defined on overflow
    long zeroBased;
    if (n > 0) {
        zeroBased = n - 1;
    } else if (n < 0) {
        zeroBased = verticesSoFar + n;
    } else {
        return false;  // 0, or no number at all
    }
    if (zeroBased < 0 || zeroBased >= vertexNum) return false;
    index = unsigned(zeroBased);
    return true;
}

// Writes x with twelve digits after the point, with the C locale's point
// whatever the process locale is (the output of "%.12f" there).
char* fixed12(char* out, char* end, float x) {
    auto r = std::to_chars(out, end, double(x), std::chars_format::fixed, 12);
    return r.ec == std::errc() ? r.ptr : out;
}

}  // namespace

extern "C" {

static int importOBJFile(const char* fileName, MeshRecord* mesh) {
    char line[kLineBuffer];
    char cornerTokens[3][kLineBuffer];

    // Pass 1: count vertices and triangles; any face of four or more corners rejects the file.
    FILE* f = fopen(fileName, "r");
    if (!f) return 0;
    long vertexCount = 0, faceCount = 0;
    while (readPiece(f, line)) {
        int corners = 0;
        const LineKind kind = classify(line, corners, cornerTokens);
        if (kind == LineKind::Vertex) {
            ++vertexCount;
        } else if (kind == LineKind::Face) {
            if (corners == 3) {
                ++faceCount;
            } else if (corners > 3) {
                fclose(f);
                torv::message(torv::kWarning, "Warning: face with more than 4 sides is found, which cannot be supported by this library!\n");
                return 0;
            }
        }
        if (vertexCount > INT32_MAX / 3 || faceCount > INT32_MAX / 3) {
            fclose(f);
            return 0;
        }
    }
    fclose(f);
    if (vertexCount == 0 || faceCount == 0) return 0;

    MeshTables t;
    if (!t.allocate(size_t(faceCount), size_t(vertexCount), false)) return 0;

    // Pass 2: fill. Any line that cannot be stored faithfully refuses the whole file.
    f = fopen(fileName, "r");
    if (!f) {
        t.release();
        return 0;
    }
    long v = 0, fc = 0;
    bool ok = true;
    while (ok && readPiece(f, line)) {
        int corners = 0;
        const LineKind kind = classify(line, corners, cornerTokens);
        if (kind == LineKind::Vertex) {
            if (v >= vertexCount) {  // the file changed between the passes
                ok = false;
                break;
            }
            const char* p = line;
            while (*p && isSpace(*p)) ++p;
            ++p;  // the "v"
            const char* end = line + strlen(line);
            float xyz[3];
            for (float& c : xyz) {
                if (!parseFloatC(p, end, c)) {
                    ok = false;
                    break;
                }
            }
            if (!ok) break;
            memcpy(t.vertices + 3 * size_t(v), xyz, sizeof(xyz));
            ++v;
        } else if (kind == LineKind::Face && corners == 3) {
            if (fc >= faceCount) {
                ok = false;
                break;
            }
            for (int c = 0; c < 3 && ok; ++c)
                ok = cornerIndex(cornerTokens[c], v, vertexCount, t.faces[3 * size_t(fc) + c]);
            ++fc;
        } else if (kind == LineKind::Face && corners > 3) {
            ok = false;  // the file changed between the passes
        }
    }
    fclose(f);
    if (!ok || v != vertexCount || fc != faceCount) {
        t.release();
        return 0;
    }
    t.moveInto(mesh, int(faceCount), int(vertexCount));
    return 1;
}

static int exportOBJFile(const char* fileName, const MeshRecord* mesh) {
    FILE* f = fopen(fileName, "w");
    if (!f) return 0;
    if (mesh->faceNum <= 0 || mesh->vertexNum <= 0) {
        fclose(f);
        return 0;
    }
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
    if (fclose(f) != 0) written = false;
    return written ? 1 : 0;
}

TORV_API int ImportOBJFile(const char* fileName, MeshRecord* mesh) {
    return torv::guarded("ImportOBJFile", 0, [&] { return importOBJFile(fileName, mesh); }, mesh);
}

TORV_API int ExportOBJFile(const char* fileName, const MeshRecord* mesh) {
    return torv::guarded("ExportOBJFile", 0, [&] { return exportOBJFile(fileName, mesh); });
}

}  // extern "C"
