// Host tables of a mesh record, allocated together so a reader either fills
// the record completely or leaves it untouched.
#pragma once

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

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
// A value beyond float's range reads as an infinity and one below it as zero,
// so an overflow is never mistaken for a small number: callers refuse what is
// not finite.
inline bool parseFloatC(const char*& p, const char* end, float& out) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f')) ++p;
    const char* start = p;
    if (p < end && *p == '+') ++p;  // from_chars does not take a leading plus
    const char* number = p;
    auto r = std::from_chars(number, end, out);
    if (r.ec == std::errc::invalid_argument) {
        p = start;
        return false;
    }
    p = r.ptr;
    if (r.ec == std::errc::result_out_of_range) {
        double d = 0;  // within double's range: rounded as %f would (an infinity or a subnormal)
        if (std::from_chars(number, end, d).ec == std::errc()) {
            out = float(d);
            return true;
        }
        // Beyond double's too: the decimal exponent of the leading digit tells overflow from underflow.
        const char* q = start;
        bool negative = false;
        if (q < r.ptr && (*q == '+' || *q == '-')) negative = *q++ == '-';
        long long exponent = 0;  // of the first non-zero digit
        bool seenPoint = false, seenDigit = false;
        long long position = 0;  // digits before the point, minus zeros after it
        for (; q < r.ptr && *q != 'e' && *q != 'E'; ++q) {
            if (*q == '.') {
                seenPoint = true;
            } else if (!seenDigit && *q == '0') {
                if (seenPoint) --position;
            } else if (!seenDigit) {
                seenDigit = true;
                exponent = seenPoint ? position - 1 : 0;
            } else if (!seenPoint) {
                ++exponent;
            }
        }
        if (q < r.ptr) {  // the written exponent, saturated
            ++q;
            bool minus = false;
            if (q < r.ptr && (*q == '+' || *q == '-')) minus = *q++ == '-';
            long long e = 0;
            for (; q < r.ptr && *q >= '0' && *q <= '9'; ++q) e = e < 100000000 ? e * 10 + (*q - '0') : e;
            exponent += minus ? -e : e;
        }
        const float magnitude = exponent > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
        out = negative ? -magnitude : magnitude;
    }
    return true;
}

}  // namespace torv
