// Sampling a mesh in a test and reading the result back per ray.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/meshes.h"
#include "sampling/sampling_winding.h"

namespace torvtest {

// While alive, sampling on this thread keeps every crossing as drawn (the
// plain pairing, no winding rule): for tests of the drawing itself, whose
// fixtures are loose faces rather than solids.
struct CrossingsAsDrawn {
    CrossingsAsDrawn() { torv::setWindingRuleForTesting(false); }
    ~CrossingsAsDrawn() { torv::setWindingRuleForTesting(true); }
    CrossingsAsDrawn(const CrossingsAsDrawn&) = delete;
    CrossingsAsDrawn& operator=(const CrossingsAsDrawn&) = delete;
};

struct Sampled {
    int result = 0;
    std::string out;  // what the call printed
    BoundingBox box{};
    HostSolid h;
};

// Samples m into a fresh solid (box in/out, res), downloads it and frees it.
inline Sampled sampleMesh(const Mesh& m, BoundingBox box, int res) {
    MeshRecord r = toRecord(m);
    TORVcudaSolid s{};
    Sampled out;
    testing::internal::CaptureStdout();
    out.result = TORVSampling(&r, &s, &box, res);
    out.out = testing::internal::GetCapturedStdout();
    out.box = box;
    out.h = download(s);
    FreeTORV(&s);
    freeRecord(r);
    return out;
}

inline unsigned rayStart(const HostSolid& h, int d, int col, int row) { return h.index[d][size_t(row) * h.res + col]; }
inline unsigned rayCountOf(const HostSolid& h, int d, int col, int row) {
    const size_t k = size_t(row) * h.res + col;
    return h.index[d][k + 1] - h.index[d][k];
}

inline int countOccurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

}  // namespace torvtest
