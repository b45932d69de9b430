// STL from bytes (standard input, gzip-compressed files; plain files go
// through the library's reader) and binary STL to bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mesh_formats.h"
#include "text_tokens.h"

namespace torvcli {

namespace {

// Converts STL bytes to vertex and triangle tables and a mesh record to binary STL. The small
// helpers assemble and split little-endian values by shifts, so the result does not depend on the
// machine's byte order. Reading decides between binary and text by the file's size, and both
// branches only fill the vertex table; the common end then numbers the corners. Vertices shared by
// facets are not joined.
uint32_t le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

float leFloat(const unsigned char* p) {
    const uint32_t u = le32(p);
    float x;
    memcpy(&x, &u, 4);
    return x;
}

void putLE32(std::string& out, uint32_t u) {
    const char b[4] = {char(u & 255), char(u >> 8 & 255), char(u >> 16 & 255), char(u >> 24 & 255)};
    out.append(b, 4);
}

void putFloat(std::string& out, float x) {
    uint32_t u;
    memcpy(&u, &x, 4);
    putLE32(out, u);
}

}  // namespace

MeshTables readSTL(const std::string& bytes, const std::string& name) {
    MeshTables t;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // Binary STL has an 80-byte title, a 4-byte count and 50 bytes per facet, so 12 facets make
    // exactly 684 bytes. Size is tested before the word "solid" because a binary title may start
    // with it too. The 50ull keeps the product in 64 bits.
    const bool binarySized = bytes.size() >= 84 && 84 + 50ull * le32(b + 80) == bytes.size();
    if (binarySized) {
        const uint32_t n = le32(b + 80);
        t.v.reserve(9 * size_t(n));
        for (uint32_t i = 0; i < n; ++i) {
            // The last 12 skips the stored normal; nine floats follow, three per corner.
            const unsigned char* facet = b + 84 + 50 * size_t(i) + 12;
            for (int k = 0; k < 9; ++k) t.v.push_back(leFloat(facet + 4 * k));
        }
    } else {
        TextTokens tok(bytes);
        std::string word;
        if (!tok.next(word) || !equalsIgnoringCase(word, "solid")) {
            if (bytes.size() >= 84)
                refuseMeshFile(name, "truncated: the header announces " + std::to_string(le32(b + 80)) +
                                         " facets (" + std::to_string(84 + 50ull * le32(b + 80)) +
                                         " bytes) but the file has " + std::to_string(bytes.size()) + " bytes");
            refuseMeshFile(name, "neither binary STL (too short) nor text STL (no 'solid' at the start)");
        }
        while (tok.next(word)) {
            // Only the numbers after "vertex" matter; normals and the other keywords are passed
            // over.
            if (!equalsIgnoringCase(word, "vertex")) continue;
            for (int k = 0; k < 3; ++k) {
                double x;
                if (!tok.number(x)) refuseMeshFile(name, "line " + std::to_string(tok.line()) + ": a vertex needs three numbers");
                t.v.push_back(float(x));
            }
        }
        // Three corners of three numbers make 9 values per facet.
        if (t.v.size() % 9 != 0) refuseMeshFile(name, "a facet has fewer than three vertices");
    }
    if (t.v.empty()) refuseMeshFile(name, "holds no facets");
    t.f.resize(t.v.size() / 3);
    // Each facet has its own three vertices, so the face table is simply 0, 1, 2, 3 and so on.
    for (size_t i = 0; i < t.f.size(); ++i) t.f[i] = unsigned(i);
    return t;
}

std::string writeSTL(const MeshRecord& m) {
    std::string out(80, '\0');
    const char title[] = "binary STL written by torv";
    // The size less 1 leaves out the terminating zero; the rest of the 80 bytes stays zero.
    memcpy(&out[0], title, sizeof title - 1);
    out.reserve(84 + 50 * size_t(m.faceNum));
    putLE32(out, uint32_t(m.faceNum));
    for (int i = 0; i < m.faceNum; ++i) {
        const float* c[3];
        for (int k = 0; k < 3; ++k) c[k] = m.vertexTable + 3 * size_t(m.faceTable[3 * size_t(i) + k]);
        const double e1[3] = {double(c[1][0]) - c[0][0], double(c[1][1]) - c[0][1], double(c[1][2]) - c[0][2]};
        const double e2[3] = {double(c[2][0]) - c[0][0], double(c[2][1]) - c[0][1], double(c[2][2]) - c[0][2]};
        // Cross product of two edges: corners (0,0,0), (2,0,0), (0,2,0) give (0,0,4), scaled below
        // to (0,0,1).
        double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // A triangle without area gets a zero normal instead of a division by zero.
        for (double& x : n) x = len > 0 ? x / len : 0;
        for (double x : n) putFloat(out, float(x));
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a) putFloat(out, c[k][a]);
        // The two attribute bytes that complete the 50-byte record.
        out.append(2, '\0');
    }
    return out;
}

}  // namespace torvcli
