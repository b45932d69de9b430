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

using S = torvtest::RaySample;
using List = std::vector<S>;

// rays[d][ray] = samples; every other ray is empty.
struct RaySolid {
    int res = 4;
    float w = 1.0f;
    std::map<int, List> rays[3];

    torvtest::HostSolid host() const {
        return torvtest::hostFromRays(res, w, [&](int d, size_t k) -> const List* {
            auto it = rays[d].find(int(k));
            return it == rays[d].end() ? nullptr : &it->second;
        });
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
