// Tiny meshes decoded from fuzz input, and the invariants every solid keeps.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_file.h"
#include "torv/torv.h"

namespace torvfuzz {

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    float lattice() { return float(int8_t(byte())) / 16.0f; }
    float raw() {
        uint8_t b[4] = {byte(), byte(), byte(), byte()};
        float f;
        memcpy(&f, b, 4);
        return f;
    }
};

struct Soup {
    std::vector<float> v;
    std::vector<unsigned> f;
};

inline void icosahedron(Input& in, Soup& s) {
    static const float t = 1.6180339887f;
    static const float base[12][3] = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                      {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    static const unsigned faces[20][3] = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                          {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                          {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                          {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    const float c[3] = {in.lattice(), in.lattice(), in.lattice()};
    const unsigned first = unsigned(s.v.size() / 3);
    for (auto& b : base) {
        // Radial scaling of a convex solid about its centre keeps it embedded and outward.
        const float r = (0.25f + float(in.byte()) / 64.0f) / 1.902113f;
        for (int a = 0; a < 3; ++a) s.v.push_back(c[a] + b[a] * r);
    }
    for (auto& f : faces)
        for (unsigned k : f) s.f.push_back(first + k);
}

// An axis-aligned box with corners on the 1/16 lattice: faces that lie on
// ray planes and edges through ray centres test the fill rules hardest.
inline void latticeBox(Input& in, Soup& s) {
    float lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        const float p = in.lattice(), q = in.lattice();
        lo[a] = p < q ? p : q;
        hi[a] = p < q ? q : p;
        if (!(hi[a] > lo[a])) hi[a] = lo[a] + 1.0f / 16.0f;
    }
    const unsigned first = unsigned(s.v.size() / 3);
    for (int k = 0; k < 8; ++k) {
        s.v.push_back((k & 1) ? hi[0] : lo[0]);
        s.v.push_back((k & 2) ? hi[1] : lo[1]);
        s.v.push_back((k & 4) ? hi[2] : lo[2]);
    }
    static const unsigned faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                          {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    for (auto& f : faces)
        for (unsigned k : f) s.f.push_back(first + k);
}

inline void soup(Input& in, Soup& s, bool rawFloats) {
    const unsigned nv = 3 + in.byte() % 30;
    for (unsigned i = 0; i < 3 * nv; ++i) s.v.push_back(rawFloats ? in.raw() : in.lattice());
    while (in.n >= 3 && s.f.size() < 3 * 64)
        for (int k = 0; k < 3; ++k) s.f.push_back(in.byte() % nv);
}

// Index arrays are prefix sums ending at the sample count, rays hold at most
// maxPerRay samples ascending by |depth|, and rays of closed solids cross an
// even number. res 0 accepts any grid.
inline void checkSolid(const TORVcudaSolid& s, int res, bool closed, unsigned maxPerRay = 255) {
    if (res != 0) TORV_FUZZ_CHECK(s.res == res);
    TORV_FUZZ_CHECK(s.res > 0);
    const size_t rays = size_t(s.res) * s.res;
    for (int d = 0; d < 3; ++d) {
        const unsigned* idx = s.indexArray[d];
        TORV_FUZZ_CHECK(s.sampleNum[d] >= 0);
        TORV_FUZZ_CHECK(idx[0] == 0 && idx[rays] == unsigned(s.sampleNum[d]));
        for (size_t k = 0; k < rays; ++k) {
            const unsigned a = idx[k], b = idx[k + 1];
            TORV_FUZZ_CHECK(b >= a && b - a <= maxPerRay);
            TORV_FUZZ_CHECK(!closed || (b - a) % 2 == 0);
            for (unsigned i = a + 1; i < b; ++i)
                TORV_FUZZ_CHECK(!(std::fabs(s.sampleDepthArray[d][i]) < std::fabs(s.sampleDepthArray[d][i - 1])));
            for (unsigned i = a; i < b; ++i) {
                volatile float sink = s.sampleNxArray[d][i] + s.sampleNyArray[d][i];
                (void)sink;
            }
        }
    }
}

inline MeshRecord record(Soup& s) {
    MeshRecord mesh{};
    mesh.vertexTable = s.v.data();
    mesh.faceTable = s.f.data();
    mesh.vertexNum = int(s.v.size() / 3);
    mesh.faceNum = int(s.f.size() / 3);
    return mesh;
}

}  // namespace torvfuzz
