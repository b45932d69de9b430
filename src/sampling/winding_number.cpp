// The generalized winding number through a tree of dipoles.
#include "sampling/winding_number.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace torv {
namespace {

constexpr int kLeafFaces = 8;
// A node counts as far beyond this many radii; the dipole term's error then
// stays within about (1/kFarFactor)^2 of the node's solid angle.
constexpr double kFarFactor = 2.5;
constexpr double kInvFourPi = 0.07957747154594767;

// Signed solid angle of triangle (a, b, c) seen from the origin (corners
// relative to the query point), positive when the triangle turns
// counter-clockwise as seen from the point, i.e. faces away from it.
inline double solidAngle(const double a[3], const double b[3], const double c[3]) {
    const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    const double lc = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    const double det = a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                       a[2] * (b[0] * c[1] - b[1] * c[0]);
    const double ab = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    const double bc = b[0] * c[0] + b[1] * c[1] + b[2] * c[2];
    const double ca = c[0] * a[0] + c[1] * a[1] + c[2] * a[2];
    const double den = la * lb * lc + ab * lc + bc * la + ca * lb;
    return 2.0 * std::atan2(det, den);
}

}  // namespace

WindingTree::WindingTree(const MeshRecord& mesh) {
    const int faces = mesh.faceNum > 0 ? mesh.faceNum : 0;
    std::vector<double> centroids(size_t(faces) * 3, 0.0);
    std::vector<float> corners(size_t(faces) * 9);
    for (int f = 0; f < faces; ++f) {
        for (int k = 0; k < 3; ++k) {
            const float* v = mesh.vertexTable + 3 * size_t(mesh.faceTable[3 * size_t(f) + k]);
            for (int a = 0; a < 3; ++a) {
                corners[9 * size_t(f) + 3 * k + a] = v[a];
                centroids[3 * size_t(f) + a] += v[a] / 3.0;
            }
        }
    }
    order_.resize(size_t(faces));
    std::iota(order_.begin(), order_.end(), 0);
    nodes_.reserve(size_t(2 * (faces / kLeafFaces + 1)));
    corners_.swap(corners);
    if (faces > 0) build(0, faces, centroids);
    // Faces in tree order, so that a leaf reads one run of corners.
    std::vector<float> ordered(corners_.size());
    for (int i = 0; i < faces; ++i) std::copy_n(&corners_[9 * size_t(order_[size_t(i)])], 9, &ordered[9 * size_t(i)]);
    corners_.swap(ordered);
    order_.clear();
    order_.shrink_to_fit();
}

// Orders faces [first, first+count) of the permutation into a subtree; returns its node.
int WindingTree::build(int first, int count, std::vector<double>& centroids) {
    const int index = int(nodes_.size());
    nodes_.push_back(Node{});
    int* perm = order_.data();
    if (count > kLeafFaces) {
        double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
        for (int i = first; i < first + count; ++i)
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], centroids[3 * size_t(perm[i]) + a]);
                hi[a] = std::max(hi[a], centroids[3 * size_t(perm[i]) + a]);
            }
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
        const int half = count / 2;
        std::nth_element(perm + first, perm + first + half, perm + first + count, [&](int x, int y) {
            return centroids[3 * size_t(x) + axis] < centroids[3 * size_t(y) + axis];
        });
        const int left = build(first, half, centroids);
        const int right = build(first + half, count - half, centroids);
        Node& n = nodes_[index];
        n.leaf = false;
        n.first = left;
        n.count = right;
        // Sums of the children.
        const Node &l = nodes_[left], &r = nodes_[right];
        const double wl = l.weight, wr = r.weight, w = wl + wr;
        double c[3];
        for (int a = 0; a < 3; ++a) {
            n.area[a] = l.area[a] + r.area[a];
            c[a] = w > 0 ? (l.centre[a] * wl + r.centre[a] * wr) / w : 0.5 * (l.centre[a] + r.centre[a]);
            n.centre[a] = c[a];
        }
        n.weight = w;
        // The exact radius over the subtree's corners: a tight sphere lets more nodes count as far.
        double r2 = 0;
        for (int i = first; i < first + count; ++i)
            for (int k = 0; k < 3; ++k) {
                const float* p = &corners_[9 * size_t(perm[i]) + 3 * k];
                const double dx = p[0] - c[0], dy = p[1] - c[1], dz = p[2] - c[2];
                r2 = std::max(r2, dx * dx + dy * dy + dz * dz);
            }
        n.radius = std::sqrt(r2);
        return index;
    }
    Node& n = nodes_[index];
    n.leaf = true;
    n.first = first;
    n.count = count;
    double area[3] = {0, 0, 0}, weighted[3] = {0, 0, 0}, total = 0;
    for (int i = first; i < first + count; ++i) {
        const float* p = &corners_[9 * size_t(perm[i])];
        const double e1[3] = {double(p[3]) - p[0], double(p[4]) - p[1], double(p[5]) - p[2]};
        const double e2[3] = {double(p[6]) - p[0], double(p[7]) - p[1], double(p[8]) - p[2]};
        const double v[3] = {0.5 * (e1[1] * e2[2] - e1[2] * e2[1]), 0.5 * (e1[2] * e2[0] - e1[0] * e2[2]),
                             0.5 * (e1[0] * e2[1] - e1[1] * e2[0])};
        const double a = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (int k = 0; k < 3; ++k) {
            area[k] += v[k];
            weighted[k] += a * (double(p[k]) + p[3 + k] + p[6 + k]) / 3.0;
        }
        total += a;
    }
    for (int k = 0; k < 3; ++k) {
        n.area[k] = area[k];
        n.centre[k] = total > 0 ? weighted[k] / total : double(corners_[9 * size_t(perm[first]) + k]);
    }
    n.weight = total;
    double r2 = 0;
    for (int i = first; i < first + count; ++i)
        for (int k = 0; k < 3; ++k) {
            const float* p = &corners_[9 * size_t(perm[i]) + 3 * k];
            const double dx = p[0] - n.centre[0], dy = p[1] - n.centre[1], dz = p[2] - n.centre[2];
            r2 = std::max(r2, dx * dx + dy * dy + dz * dz);
        }
    n.radius = std::sqrt(r2);
    return index;
}

double WindingTree::operator()(const double q[3]) const {
    if (nodes_.empty()) return 0.0;
    double sum = 0;
    int stack[128];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const Node& n = nodes_[stack[--top]];
        const double r[3] = {n.centre[0] - q[0], n.centre[1] - q[1], n.centre[2] - q[2]};
        const double dist2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
        const double far = kFarFactor * n.radius;
        if (dist2 > far * far) {
            const double dist = std::sqrt(dist2);
            sum += (r[0] * n.area[0] + r[1] * n.area[1] + r[2] * n.area[2]) / (dist2 * dist);
        } else if (n.leaf) {
            for (int f = n.first; f < n.first + n.count; ++f) {
                const float* p = &corners_[9 * size_t(f)];
                const double a[3] = {p[0] - q[0], p[1] - q[1], p[2] - q[2]};
                const double b[3] = {p[3] - q[0], p[4] - q[1], p[5] - q[2]};
                const double c[3] = {p[6] - q[0], p[7] - q[1], p[8] - q[2]};
                sum += solidAngle(a, b, c);
            }
        } else if (top + 2 <= 128) {
            stack[top++] = n.first;
            stack[top++] = n.count;
        }
    }
    return sum * kInvFourPi;
}

}  // namespace torv
