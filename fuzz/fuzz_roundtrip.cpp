// The round trip mesh -> solid -> mesh on tiny meshes decoded from the input:
// native sampling (no OpenGL context), then contouring, with the invariants
// of both checked and every byte released.
//
// Input: res byte (8 to 32), mode byte, then the mode's data:
//   mode 0: a triangle soup on a 1/16 lattice (open, degenerate, anything);
//   mode 1: a triangle soup of raw floats (NaN, infinities, huge values);
//   mode 2: a closed star-shaped icosahedron, radii from the input;
//   mode 3: two overlapping closed icosahedra.
// Bit 2 of the mode byte asks for an explicit cube taken from the input
// instead of the automatic padded one; bit 3 confines cell vertices to their
// cells; bits 4-5 pick the contouring res (res, res/2, res/4, res+3).
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "device/device.h"
#include "fuzz_file.h"
#include "torv/torv.h"

namespace {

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

void icosahedron(Input& in, Soup& s) {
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

void soup(Input& in, Soup& s, bool rawFloats) {
    const unsigned nv = 3 + in.byte() % 30;
    for (unsigned i = 0; i < 3 * nv; ++i) s.v.push_back(rawFloats ? in.raw() : in.lattice());
    while (in.n >= 3 && s.f.size() < 3 * 64)
        for (int k = 0; k < 3; ++k) s.f.push_back(in.byte() % nv);
}

// Index arrays are prefix sums ending at the sample count, rays hold at most
// 255 samples ascending by |depth|, and rays of closed meshes cross an even number.
void checkSolid(const TORVcudaSolid& s, int res, bool closed) {
    TORV_FUZZ_CHECK(s.res == res);
    const size_t rays = size_t(res) * res;
    for (int d = 0; d < 3; ++d) {
        const unsigned* idx = s.indexArray[d];
        TORV_FUZZ_CHECK(idx[0] == 0 && idx[rays] == unsigned(s.sampleNum[d]));
        for (size_t k = 0; k < rays; ++k) {
            const unsigned a = idx[k], b = idx[k + 1];
            TORV_FUZZ_CHECK(b >= a && b - a <= 255);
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

// Contoured meshes are unindexed lists; a closed oriented one uses every edge,
// once vertices at one position are merged, as often in each direction.
bool balancedEdges(const MeshRecord& m) {
    std::vector<std::pair<std::array<float, 3>, unsigned>> pos;
    for (int i = 0; i < m.vertexNum; ++i)
        pos.push_back({{m.vertexTable[3 * i], m.vertexTable[3 * i + 1], m.vertexTable[3 * i + 2]}, unsigned(i)});
    std::sort(pos.begin(), pos.end());
    std::vector<unsigned> id(m.vertexNum);
    unsigned next = 0;
    for (size_t i = 0; i < pos.size(); ++i) {
        if (i > 0 && pos[i].first != pos[i - 1].first) ++next;
        id[pos[i].second] = next;
    }
    std::vector<std::pair<unsigned, unsigned>> edges, reversed;
    for (int t = 0; t < m.faceNum; ++t)
        for (int k = 0; k < 3; ++k) {
            const unsigned a = id[m.faceTable[3 * t + k]], b = id[m.faceTable[3 * t + (k + 1) % 3]];
            edges.push_back({a, b});
            reversed.push_back({b, a});
        }
    std::sort(edges.begin(), edges.end());
    std::sort(reversed.begin(), reversed.end());
    return edges == reversed;
}

void checkContour(const MeshRecord& m, bool closed) {
    TORV_FUZZ_CHECK(m.faceNum >= 0 && m.vertexNum == 3 * m.faceNum);
    TORV_FUZZ_CHECK(m.faceNormalTable == nullptr);
    if (m.faceNum == 0) return;
    TORV_FUZZ_CHECK(m.faceTable && m.vertexTable);
    for (int i = 0; i < 3 * m.faceNum; ++i) TORV_FUZZ_CHECK(m.faceTable[i] == unsigned(i));
    for (int i = 0; i < 9 * m.faceNum; ++i) TORV_FUZZ_CHECK(std::isfinite(m.vertexTable[i]));
    if (closed) TORV_FUZZ_CHECK(balancedEdges(m));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The library's per-call lines would drown the fuzzer's own output.
    TORV_FUZZ_CHECK(freopen("/dev/null", "w", stdout));
    omp_set_num_threads(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const int res = 8 + in.byte() % 25;
    const uint8_t mode = in.byte();
    Soup s;
    const int kind = mode & 3;
    if (kind == 0 || kind == 1) soup(in, s, kind == 1);
    if (kind >= 2) icosahedron(in, s);
    if (kind == 3) icosahedron(in, s);
    const bool closed = kind >= 2;

    BoundingBox box{};
    if (mode & 4) {
        const float c[3] = {in.lattice(), in.lattice(), in.lattice()};
        const float h = float(in.byte()) / 32.0f;
        box = BoundingBox{c[0] - h, c[0] + h, c[1] - h, c[1] + h, c[2] - h, c[2] + h};
    }

    MeshRecord mesh{};
    mesh.vertexTable = s.v.data();
    mesh.faceTable = s.f.data();
    mesh.vertexNum = int(s.v.size() / 3);
    mesh.faceNum = int(s.f.size() / 3);

    const size_t before = torv::dev::deviceBytesInUse();
    TORVcudaSolid solid{};
    const int done = TORVSampling(&mesh, &solid, &box, res);
    // Refusals (a mesh of one point, a box that is no cube) are fine; what was sampled must be sound.
    const bool autoBox = !(mode & 4);
    if (done == 1) {
        checkSolid(solid, res, closed && autoBox);
        const int pick = (mode >> 4) & 3;
        const int n = pick == 0 ? res : pick == 1 ? res / 2 : pick == 2 ? res / 4 : res + 3;
        MeshRecord out;
        memset(&out, 0xA5, sizeof(out));
        TORV_FUZZ_CHECK(TORVContouring(&solid, &out, n, (mode & 8) ? 1 : 0) == 0);
        // Only the cube around the whole mesh keeps every outer node outside.
        checkContour(out, closed && autoBox);
        free(out.faceTable);
        free(out.vertexTable);
    }
    FreeTORV(&solid);
    TORV_FUZZ_CHECK(torv::dev::deviceBytesInUse() == before);
    return 0;
}
