#include "mesh_compact.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#ifdef TORV_HAVE_MESHOPTIMIZER
#include <meshoptimizer.h>
#endif

namespace torvcli {

namespace {

struct Key {
    uint32_t x, y, z;
    bool operator==(const Key& o) const { return x == o.x && y == o.y && z == o.z; }
};
struct KeyHash {
    size_t operator()(const Key& k) const {
        return size_t(k.x) * 73856093u ^ size_t(k.y) * 19349663u ^ size_t(k.z) * 83492791u;
    }
};

Key keyOf(const float* p) {
    Key k;
    // +0 and -0 are one position.
    const float x = p[0] == 0 ? 0.0f : p[0], y = p[1] == 0 ? 0.0f : p[1], z = p[2] == 0 ? 0.0f : p[2];
    memcpy(&k.x, &x, 4);
    memcpy(&k.y, &y, 4);
    memcpy(&k.z, &z, 4);
    return k;
}

}  // namespace

OwnedMesh weldVertices(const MeshRecord& m) {
    std::unordered_map<Key, unsigned, KeyHash> index;
    index.reserve(size_t(m.vertexNum));
    std::vector<unsigned> remap(size_t(m.vertexNum));
    std::vector<float> v;
    v.reserve(size_t(m.vertexNum));
    for (int i = 0; i < m.vertexNum; ++i) {
        const float* p = m.vertexTable + 3 * size_t(i);
        const auto it = index.emplace(keyOf(p), unsigned(v.size() / 3));
        if (it.second) v.insert(v.end(), p, p + 3);
        remap[size_t(i)] = it.first->second;
    }
    std::vector<unsigned> f(3 * size_t(m.faceNum));
    for (size_t k = 0; k < f.size(); ++k) f[k] = remap[m.faceTable[k]];
    return OwnedMesh(v, f);
}

#ifdef TORV_HAVE_MESHOPTIMIZER

SimplifyResult simplifyMesh(OwnedMesh& m, double ratio, double maxError) {
    SimplifyResult r;
    OwnedMesh welded = weldVertices(m.r);
    const size_t indexCount = 3 * size_t(welded.r.faceNum), vertexCount = size_t(welded.r.vertexNum);
    r.trianglesBefore = m.r.faceNum;
    r.trianglesAfter = m.r.faceNum;
    const float* positions = welded.r.vertexTable;
    const float scale = meshopt_simplifyScale(positions, vertexCount, 3 * sizeof(float));
    const float relativeError = maxError > 0 && scale > 0 ? float(maxError / scale) : 1.0f;
    double reduction = 1.0 - ratio;  // the share of triangles to remove
    std::vector<unsigned> out(indexCount);
    for (r.attempts = 1; r.attempts <= 5; ++r.attempts, reduction *= 0.5) {
        const size_t target = size_t(double(indexCount / 3) * (1.0 - reduction)) * 3;
        float error = 0;
        const size_t n = meshopt_simplify(out.data(), welded.r.faceTable, indexCount, positions, vertexCount,
                                          3 * sizeof(float), target, relativeError, 0, &error);
        // Only the vertices the result uses are kept.
        std::vector<unsigned> remap(vertexCount, ~0u);
        std::vector<float> v;
        std::vector<unsigned> f(n);
        for (size_t k = 0; k < n; ++k) {
            unsigned& slot = remap[out[k]];
            if (slot == ~0u) {
                slot = unsigned(v.size() / 3);
                v.insert(v.end(), positions + 3 * size_t(out[k]), positions + 3 * size_t(out[k]) + 3);
            }
            f[k] = slot;
        }
        OwnedMesh candidate(v, f);
        if (n > 0 && summarize(candidate.r).oriented()) {
            r.error = double(error) * scale;
            r.trianglesAfter = candidate.r.faceNum;
            m = std::move(candidate);
            return r;
        }
    }
    r.attempts = 5;
    r.keptClosed = false;
    return r;
}

#else

SimplifyResult simplifyMesh(OwnedMesh& m, double, double) {
    SimplifyResult r;
    r.available = false;
    r.trianglesBefore = r.trianglesAfter = m.r.faceNum;
    return r;
}

#endif

}  // namespace torvcli
