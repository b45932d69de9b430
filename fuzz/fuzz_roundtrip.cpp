// The round trip mesh -> solid -> mesh on tiny meshes decoded from the input:
// native sampling (no OpenGL context), then contouring, with the invariants
// of both checked and every byte released.
//
// Input: res byte (8 to 32), mode byte, then the mode's data:
//   mode 0: a triangle soup on a 1/16 lattice (open, degenerate, anything);
//   mode 1: a triangle soup of raw floats (NaN, infinities, huge values);
//   mode 2: a closed star-shaped icosahedron, radii from the input;
//   mode 3: a closed box on the lattice and a closed icosahedron (overlapping or not).
// Bit 2 of the mode byte asks for an explicit cube taken from the input
// instead of the automatic padded one; bit 3 confines cell vertices to their
// cells; bits 4-5 pick the contouring res (res, res/2, res/4, res+3).
#include <cstdlib>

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
#include "fuzz_meshes.h"
#include "torv/torv.h"

namespace {

using namespace torvfuzz;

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
    setenv("OMP_NUM_THREADS", "1", 1);  // the library reads its thread count at its first call
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    torvfuzz::Input in{data, size};
    const int res = 8 + in.byte() % 25;
    const uint8_t mode = in.byte();
    Soup s;
    const int kind = mode & 3;
    if (kind == 0 || kind == 1) soup(in, s, kind == 1);
    if (kind == 2) icosahedron(in, s);
    if (kind == 3) {
        latticeBox(in, s);
        icosahedron(in, s);
    }
    const bool closed = kind >= 2;

    BoundingBox box{};
    if (mode & 4) {
        const float c[3] = {in.lattice(), in.lattice(), in.lattice()};
        const float h = float(in.byte()) / 32.0f;
        box = BoundingBox{c[0] - h, c[0] + h, c[1] - h, c[1] + h, c[2] - h, c[2] + h};
    }

    MeshRecord mesh = record(s);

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
