#include "mesh_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace torvcli {

OwnedMesh::OwnedMesh(const std::vector<float>& vertices, const std::vector<unsigned>& faces) {
    r.vertexTable = static_cast<float*>(malloc(vertices.size() * sizeof(float) + 1));
    r.faceTable = static_cast<unsigned*>(malloc(faces.size() * sizeof(unsigned) + 1));
    if (!r.vertexTable || !r.faceTable) {
        release();
        throw std::bad_alloc();
    }
    if (!vertices.empty()) memcpy(r.vertexTable, vertices.data(), vertices.size() * sizeof(float));
    if (!faces.empty()) memcpy(r.faceTable, faces.data(), faces.size() * sizeof(unsigned));
    r.vertexNum = int(vertices.size() / 3);
    r.faceNum = int(faces.size() / 3);
}

OwnedMesh& OwnedMesh::operator=(OwnedMesh&& o) noexcept {
    if (this != &o) {
        release();
        r = o.r;
        o.r = MeshRecord{};
    }
    return *this;
}

void OwnedMesh::release() {
    free(r.faceTable);
    free(r.vertexTable);
    free(r.faceNormalTable);
    r = MeshRecord{};
}

long long firstFaceOutOfRange(const MeshRecord& m) {
    for (long long i = 0; i < 3LL * m.faceNum; ++i)
        if (m.faceTable[i] >= unsigned(m.vertexNum)) return i / 3;
    return -1;
}

long long firstNonFiniteVertex(const MeshRecord& m) {
    for (long long i = 0; i < 3LL * m.vertexNum; ++i)
        if (!std::isfinite(m.vertexTable[i])) return i / 3;
    return -1;
}

MeshSummary summarize(const MeshRecord& m) {
    MeshSummary s;
    s.faces = m.faceNum;
    s.vertices = m.vertexNum;
    if (m.vertexNum <= 0) return s;
    for (int a = 0; a < 3; ++a) s.lo[a] = s.hi[a] = m.vertexTable[a];
    for (long long i = 0; i < m.vertexNum; ++i)
        for (int a = 0; a < 3; ++a) {
            const float x = m.vertexTable[3 * i + a];
            s.lo[a] = std::min(s.lo[a], x);
            s.hi[a] = std::max(s.hi[a], x);
        }

    // Weld vertices with identical coordinates: sort (position bits, number)
    // records, with -0 taken as 0 so that equal coordinates weld.
    struct Key {
        uint32_t x, y, z, index;
        bool operator<(const Key& o) const {
            if (x != o.x) return x < o.x;
            if (y != o.y) return y < o.y;
            if (z != o.z) return z < o.z;
            return index < o.index;
        }
        bool samePlace(const Key& o) const { return x == o.x && y == o.y && z == o.z; }
    };
    auto bits = [](float f) {
        if (f == 0.0f) f = 0.0f;
        uint32_t b;
        memcpy(&b, &f, 4);
        return b;
    };
    const float* v = m.vertexTable;
    std::vector<Key> keys(size_t(m.vertexNum));
    for (size_t i = 0; i < keys.size(); ++i)
        keys[i] = Key{bits(v[3 * i]), bits(v[3 * i + 1]), bits(v[3 * i + 2]), uint32_t(i)};
    std::sort(keys.begin(), keys.end());
    std::vector<unsigned> weldedOf(keys.size());
    unsigned next = 0;
    for (size_t k = 0; k < keys.size(); ++k) {
        if (k > 0 && !keys[k].samePlace(keys[k - 1])) ++next;
        weldedOf[keys[k].index] = next;
    }
    s.weldedVertices = keys.empty() ? 0 : next + 1;

    // Directed edges as (smaller, larger) keys with the direction in the low bit.
    std::vector<uint64_t> edges;
    edges.reserve(size_t(m.faceNum) * 3);
    for (long long f = 0; f < m.faceNum; ++f) {
        const unsigned w[3] = {weldedOf[m.faceTable[3 * f]], weldedOf[m.faceTable[3 * f + 1]],
                               weldedOf[m.faceTable[3 * f + 2]]};
        if (w[0] == w[1] || w[1] == w[2] || w[0] == w[2]) {
            ++s.degenerateFaces;
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            const uint64_t a = w[c], b = w[(c + 1) % 3];
            edges.push_back(a < b ? ((a << 32 | b) << 1) : ((b << 32 | a) << 1 | 1));
        }
        // Signed volume of the tetrahedron with the origin, in double precision.
        const float* p0 = v + 3 * size_t(m.faceTable[3 * f]);
        const float* p1 = v + 3 * size_t(m.faceTable[3 * f + 1]);
        const float* p2 = v + 3 * size_t(m.faceTable[3 * f + 2]);
        s.volume += (double(p0[0]) * (double(p1[1]) * p2[2] - double(p1[2]) * p2[1]) -
                     double(p0[1]) * (double(p1[0]) * p2[2] - double(p1[2]) * p2[0]) +
                     double(p0[2]) * (double(p1[0]) * p2[1] - double(p1[1]) * p2[0])) /
                    6.0;
    }
    // Shells: faces joined through welded vertices (union-find), each with its signed volume.
    std::vector<unsigned> parent(keys.empty() ? 0 : next + 1);
    for (size_t i = 0; i < parent.size(); ++i) parent[i] = unsigned(i);
    auto root = [&](unsigned x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (long long f = 0; f < m.faceNum; ++f)
        for (int c = 1; c < 3; ++c) {
            const unsigned a = root(weldedOf[m.faceTable[3 * f]]), b = root(weldedOf[m.faceTable[3 * f + c]]);
            if (a != b) parent[std::max(a, b)] = std::min(a, b);
        }
    std::vector<double> shellVolume(parent.size(), 0.0);
    std::vector<char> used(parent.size(), 0);
    for (long long f = 0; f < m.faceNum; ++f) {
        const unsigned r = root(weldedOf[m.faceTable[3 * f]]);
        used[r] = 1;
        const float* p0 = v + 3 * size_t(m.faceTable[3 * f]);
        const float* p1 = v + 3 * size_t(m.faceTable[3 * f + 1]);
        const float* p2 = v + 3 * size_t(m.faceTable[3 * f + 2]);
        shellVolume[r] += (double(p0[0]) * (double(p1[1]) * p2[2] - double(p1[2]) * p2[1]) -
                           double(p0[1]) * (double(p1[0]) * p2[2] - double(p1[2]) * p2[0]) +
                           double(p0[2]) * (double(p1[0]) * p2[1] - double(p1[1]) * p2[0])) /
                          6.0;
    }
    for (size_t i = 0; i < used.size(); ++i) {
        s.shells += used[i];
        s.inwardShells += used[i] && shellVolume[i] < 0.0;
    }

    std::sort(edges.begin(), edges.end());
    for (size_t i = 0; i < edges.size();) {
        size_t j = i;
        long long forward = 0, backward = 0;
        while (j < edges.size() && (edges[j] >> 1) == (edges[i] >> 1)) {
            (edges[j] & 1) ? ++backward : ++forward;
            ++j;
        }
        const long long uses = forward + backward;
        ++s.edges;
        if (uses == 1) {
            ++s.boundaryEdges;
        } else if (uses > 2) {
            ++s.overusedEdges;
        } else if (forward != 1) {
            ++s.misorientedEdges;
        }
        i = j;
    }
    return s;
}

}  // namespace torvcli
