// Hand-built solids for the spatial-hash suites: samples placed ray by ray.
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <vector>

#include "common/meshes.h"
#include "device/device.h"

namespace hashtest {

struct Sample {
    float nx, ny, depth;
};

// Samples per (direction, ray); rays keep the order in which samples were added.
struct RaySolid {
    int res;
    float w;
    float origin[3] = {0, 0, 0};
    std::array<std::map<int, std::vector<Sample>>, 3> rays;

    RaySolid(int res_, float w_) : res(res_), w(w_) {}
    RaySolid& add(int d, int col, int row, float depth, float nx = 0, float ny = 0) {
        rays[d][row * res + col].push_back({nx, ny, depth});
        return *this;
    }
    torvtest::HostSolid host() const {
        torvtest::HostSolid h;
        h.res = res;
        h.gridWidth = w;
        std::copy(origin, origin + 3, h.origin);
        for (int d = 0; d < 3; ++d) {
            h.index[d].assign(size_t(res) * res + 1, 0);
            for (int k = 0; k < res * res; ++k) {
                auto it = rays[d].find(k);
                unsigned n = it == rays[d].end() ? 0 : unsigned(it->second.size());
                h.index[d][k + 1] = h.index[d][k] + n;
                if (n)
                    for (const Sample& s : it->second) {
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

template <class T>
std::vector<T> toHost(const T* p, size_t n) {
    std::vector<T> v(n);
    if (n) torv::dev::copyDeviceToHost(v.data(), p, n * sizeof(T));
    return v;
}

template <class T>
T* toDevice(const std::vector<T>& v) {
    T* p = torv::dev::allocArray<T>(v.size());
    if (!v.empty()) torv::dev::copyHostToDevice(p, v.data(), v.size() * sizeof(T));
    return p;
}

}  // namespace hashtest
