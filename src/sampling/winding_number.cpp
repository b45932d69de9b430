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
    std::vector<double> centroids(size_t(faces) * 3);
    corners_.resize(size_t(faces) * 9);
    for (int f = 0; f < faces; ++f) {
        for (int k = 0; k < 3; ++k) {
            const float* v = mesh.vertexTable + 3 * size_t(mesh.faceTable[3 * size_t(f) + k]);
            for (int a = 0; a < 3; ++a) {
                corners_[9 * size_t(f) + 3 * k + a] = v[a];
                centroids[3 * size_t(f) + a] += v[a] / 3.0;
            }
        }
    }
    nodes_.reserve(size_t(2 * (faces / kLeafFaces + 1)));
    if (faces > 0) build(0, faces, centroids);
}

// Orders faces [first, first+count) into a subtree; returns its node.
int WindingTree::build(int first, int count, std::vector<double>& centroids) {
    const int index = int(nodes_.size());
    nodes_.push_back(Node{});
    if (count > kLeafFaces) {
        double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
        for (int f = first; f < first + count; ++f)
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], centroids[3 * size_t(f) + a]);
                hi[a] = std::max(hi[a], centroids[3 * size_t(f) + a]);
            }
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
        // Median split of a permutation, applied to both tables.
        std::vector<int> order(static_cast<size_t>(count));
        std::iota(order.begin(), order.end(), first);
        const int half = count / 2;
        std::nth_element(order.begin(), order.begin() + half, order.end(), [&](int x, int y) {
            return centroids[3 * size_t(x) + axis] < centroids[3 * size_t(y) + axis];
        });
        std::vector<double> c(size_t(count) * 3);
        std::vector<float> k(size_t(count) * 9);
        for (int i = 0; i < count; ++i) {
            std::copy_n(&centroids[3 * size_t(order[i])], 3, &c[3 * size_t(i)]);
            std::copy_n(&corners_[9 * size_t(order[i])], 9, &k[9 * size_t(i)]);
        }
        std::copy(c.begin(), c.end(), centroids.begin() + 3 * size_t(first));
        std::copy(k.begin(), k.end(), corners_.begin() + 9 * size_t(first));
        const int left = build(first, half, centroids);
        const int right = build(first + half, count - half, centroids);
        Node& n = nodes_[index];
        n.leaf = false;
        n.first = left;
        n.count = right;
    } else {
        Node& n = nodes_[index];
        n.leaf = true;
        n.first = first;
        n.count = count;
    }
    // Area vector and centre over the node's faces; the radius covers every corner.
    double area[3] = {0, 0, 0}, weighted[3] = {0, 0, 0}, total = 0;
    for (int f = first; f < first + count; ++f) {
        const float* p = &corners_[9 * size_t(f)];
        const double e1[3] = {double(p[3]) - p[0], double(p[4]) - p[1], double(p[5]) - p[2]};
        const double e2[3] = {double(p[6]) - p[0], double(p[7]) - p[1], double(p[8]) - p[2]};
        const double n[3] = {0.5 * (e1[1] * e2[2] - e1[2] * e2[1]), 0.5 * (e1[2] * e2[0] - e1[0] * e2[2]),
                             0.5 * (e1[0] * e2[1] - e1[1] * e2[0])};
        const double a = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (int i = 0; i < 3; ++i) {
            area[i] += n[i];
            weighted[i] += a * (double(p[i]) + p[3 + i] + p[6 + i]) / 3.0;
        }
        total += a;
    }
    Node& n = nodes_[index];
    for (int i = 0; i < 3; ++i) {
        n.area[i] = area[i];
        n.centre[i] = total > 0 ? weighted[i] / total : double(corners_[9 * size_t(first) + i]);
    }
    double r2 = 0;
    for (int f = first; f < first + count; ++f)
        for (int k = 0; k < 3; ++k) {
            const float* p = &corners_[9 * size_t(f) + 3 * k];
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
