// The generalized winding number of a triangle mesh: w(q) = sum of the signed
// solid angles of the faces seen from q, over 4 pi. It is 1 inside and 0
// outside a closed outward shell, and varies smoothly across the holes of an
// open one, where the level 0.5 is a plausible closing surface.
//
// A bounding-volume tree keeps it cheap: a node far from q (distance above
// kFarFactor times its radius) stands in for its faces by their summed area
// vector placed at their area-weighted centre (the dipole term); near nodes
// are opened down to leaves whose faces are summed exactly.
#pragma once

#include <cstdint>
#include <vector>

#include "torv/torv.h"

namespace torv {

class WindingTree {
public:
    // Faces must index vertices of the table.
    explicit WindingTree(const MeshRecord& mesh);
    double operator()(const double q[3]) const;

private:
    struct Node {
        double centre[3];  // area-weighted centre of the node's faces
        double area[3];    // sum of the faces' area vectors (half the cross products)
        double radius;     // bounds the distance from centre to every corner
        double weight;     // total area
        int32_t first, count;  // faces [first, first+count) when a leaf, else child index in first
        bool leaf;
    };
    int build(int first, int count, std::vector<double>& centroids);
    std::vector<Node> nodes_;
    std::vector<float> corners_;  // 9 floats per face, in tree order
    std::vector<int> order_;      // faces in tree order, while building
};

}  // namespace torv
