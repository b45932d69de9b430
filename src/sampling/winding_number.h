// The generalized winding number of a triangle mesh: w(q) = sum of the signed
// solid angles of the faces seen from q, over 4 pi. It is 1 inside and 0
// outside a closed outward shell, and varies smoothly across the holes of an
// open one, where the level 0.5 is a plausible closing surface.
//
// A bounding-volume tree keeps it cheap: a node far from q (distance above
// kFarFactor times its radius) stands in for its faces by the Taylor
// expansion of their solid angle about their area-weighted centre, to second
// order (the dipole term of the summed area vectors and the first moments of
// the area vectors about the centre); near nodes are opened down to leaves
// whose faces are summed exactly. The gradient comes from the dipole terms of
// far nodes, differentiated, and the exact one of near faces, a sum over
// their edges.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "torv/torv.h"

namespace torv {

class WindingTree {
public:
    // Faces must index vertices of the table.
    explicit WindingTree(const MeshRecord& mesh);
    double operator()(const double q[3]) const;
    // w(q), and its gradient into grad.
    double withGradient(const double q[3], double grad[3]) const;
    // w(q) with nodes far beyond farFactor radii.
    double coarse(const double q[3], double farFactor) const;

    // Test seam: trees built on the calling thread while set sum every face
    // exactly (no far-field expansion), the reference for the approximation.
    static void setExactForTesting(bool on);

private:
    struct Node {
        double centre[3];   // area-weighted centre of the node's faces
        double radius2;     // squared radius over every corner: beyond kFarFactor radii the node counts as far
        double area[3];     // sum of the faces' area vectors (half the cross products)
        double moment[6];   // symmetric part of sum a_f (c_f - centre)^T: xx, yy, zz, xy, xz, yz
        double trace;       // of the moment
        int32_t first, count;  // leaf: faces [first, first+count); inner: count = -1, children index+1 and first
    };
    // A face while building: its centroid, area vector and its length.
    struct FaceData {
        double centroid[3], area[3], weight;
        int32_t face;
    };
    template <bool kGradient>
    double evaluate(const double q[3], double grad[3], double far2) const;
    static int subtreeNodes(int count);
    void build(int index, int first, int count);
    std::vector<Node> nodes_;
    std::vector<float> corners_;    // 9 per face, in tree order
    std::vector<FaceData> faces_;   // while building
    const MeshRecord* mesh_ = nullptr;  // while building
    std::thread::id builder_;           // the calling thread, which looks for a cancellation
    std::atomic<bool> cancelled_{false};
    bool exact_ = false;
};

}  // namespace torv
