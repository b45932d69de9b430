// Host tables of a mesh record, allocated together so a reader either fills
// the record completely or leaves it untouched.
#pragma once

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "device/call_scope.h"
#include "torv/torv.h"

namespace torv {

struct MeshTables {
    unsigned int* faces = nullptr;
    float* vertices = nullptr;
    float* normals = nullptr;
    bool ok = false;
    // Sizes in elements; returns false (nothing kept) when any allocation fails.
    bool allocate(size_t faceCount, size_t vertexCount, bool withNormals) {
        faces = static_cast<unsigned int*>(hostAlloc(faceCount * 3 * sizeof(unsigned int) + 1));
        vertices = static_cast<float*>(hostAlloc(vertexCount * 3 * sizeof(float) + 1));
        normals = withNormals ? static_cast<float*>(hostAlloc(faceCount * 3 * sizeof(float) + 1)) : nullptr;
        ok = faces && vertices && (normals || !withNormals);
        if (!ok) release();
        return ok;
    }
    void release() {
        hostFree(faces);
        hostFree(vertices);
        hostFree(normals);
        faces = nullptr;
        vertices = nullptr;
        normals = nullptr;
    }
    void moveInto(MeshRecord* mesh, int faceNum, int vertexNum) {
        mesh->faceTable = faces;
        mesh->vertexTable = vertices;
        mesh->faceNormalTable = normals;
        mesh->faceNum = faceNum;
        mesh->vertexNum = vertexNum;
        faces = nullptr;
        vertices = nullptr;
        normals = nullptr;
    }
};

// Parses a float at *p with the C locale's rules whatever the process locale
// is; skips leading blanks; advances p. Returns false when no number is there.
inline bool parseFloatC(const char*& p, const char* end, float& out) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f')) ++p;
    if (p < end && *p == '+') ++p;  // from_chars does not take a leading plus
    auto r = std::from_chars(p, end, out);
    if (r.ec == std::errc::result_out_of_range) {
        // Keep the behaviour of %f on overflow and underflow: a huge or tiny value, still read.
        double d = 0;
        auto r2 = std::from_chars(p, end, d);
        if (r2.ec != std::errc() && r2.ec != std::errc::result_out_of_range) return false;
        out = float(d);
        p = r2.ptr;
        return true;
    }
    if (r.ec != std::errc()) return false;
    p = r.ptr;
    return true;
}

}  // namespace torv
