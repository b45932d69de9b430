// Hand-built rays for the offsetting kernels: solids given ray by ray, and
// interval buffers read back ray by ray.
#pragma once

#include <map>
#include <vector>

#include "common/meshes.h"
#include "device/device.h"
#include "offset/interval_buffer.h"
#include "solid/rays.h"

namespace offsettest {

struct S {
    float nx, ny, depth;
};
using List = std::vector<S>;

// rays[d][ray] = samples; every other ray is empty.
struct RaySolid {
    int res = 4;
    float w = 1.0f;
    std::map<int, List> rays[3];

    torvtest::HostSolid host() const {
        torvtest::HostSolid h;
        h.res = res;
        h.gridWidth = w;
        const size_t n = torv::rayCount(res);
        for (int d = 0; d < 3; ++d) {
            h.index[d].assign(n + 1, 0);
            for (size_t k = 0; k < n; ++k) {
                auto it = rays[d].find(int(k));
                const unsigned c = it == rays[d].end() ? 0u : unsigned(it->second.size());
                h.index[d][k + 1] = h.index[d][k] + c;
                if (it != rays[d].end())
                    for (const S& s : it->second) {
                        h.nx[d].push_back(s.nx);
                        h.ny[d].push_back(s.ny);
                        h.depth[d].push_back(s.depth);
                    }
            }
        }
        return h;
    }
    TORVcudaSolid upload() const {
        TORVcudaSolid s{};
        torvtest::upload(host(), s);
        return s;
    }
};

// One ray's list in an interval buffer.
inline List readRay(const torv::offset::IntervalBuffer& b, int ray) {
    unsigned start = 0, count = 0;
    torv::dev::copyDeviceToHost(&start, b.rayStart + ray, 4);
    torv::dev::copyDeviceToHost(&count, b.rayCount + ray, 4);
    List l(count);
    for (unsigned i = 0; i < count; ++i) {
        l[i].depth = torv::dev::readOne(b.depth + start + i);
        l[i].nx = b.nx ? torv::dev::readOne(b.nx + start + i) : 0.0f;
        l[i].ny = b.ny ? torv::dev::readOne(b.ny + start + i) : 0.0f;
    }
    return l;
}

inline std::vector<float> depths(const List& l) {
    std::vector<float> v;
    for (const S& s : l) v.push_back(s.depth);
    return v;
}

// Sorted by |depth| and alternating entering/leaving by the sign convention
// is not checkable for x and y rays; ascending order and even length are.
inline bool sortedEven(const List& l) {
    if (l.size() % 2) return false;
    for (size_t i = 1; i < l.size(); ++i)
        if (std::fabs(l[i].depth) < std::fabs(l[i - 1].depth)) return false;
    return true;
}

}  // namespace offsettest
