// The generalized winding number through a tree of second-order expansions.
#include "sampling/winding_number.h"
#include "device/progress.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>
#include <thread>

#if defined(TORV_BACKEND_CPU)
#include <tbb/parallel_invoke.h>
#endif

namespace torv {
namespace {

constexpr int kLeafFaces = 2;
// A node counts as far beyond this many radii. With the second-order term the
// truncation error of a node stays within about (1/kFarFactor)^3 of its solid
// angle, so this opens fewer nodes than a dipole-only tree of like accuracy.
constexpr double kFarFactor = 2.0;
constexpr double kInvFourPi = 0.07957747154594767;
constexpr double kPi = 3.14159265358979323846;

std::atomic<bool> gExactForTesting{false};

// atan2 to about 1e-14: the angle reduced to [0, pi/8] in magnitude, then an
// odd polynomial (Chebyshev fit of atan(u)/u in u^2). The library call costs
// more than the rest of a face's solid angle.
inline double fastAtan2(double y, double x) {
    const double ax = std::fabs(x), ay = std::fabs(y);
    const bool swap = ay > ax;
    const double num = swap ? ax : ay, den = swap ? ay : ax;
    if (!(den > 0.0)) return 0.0;
    double t = num / den;
    double base = 0.0;
    if (t > 0.41421356237309503) {  // tan(pi/8)
        t = (t - 1.0) / (t + 1.0);
        base = 0.25 * kPi;
    }
    const double s = t * t;
    double p = 0.030699548782026145;
    p = p * s - 0.05876931186330291;
    p = p * s + 0.07564343939893896;
    p = p * s - 0.09078479585740036;
    p = p * s + 0.1111039163495781;
    p = p * s - 0.14285690692093939;
    p = p * s + 0.19999999610218824;
    p = p * s - 0.3333333333084108;
    p = p * s + 0.9999999999999732;
    double r = base + t * p;
    if (swap) r = 0.5 * kPi - r;
    if (x < 0.0) r = kPi - r;
    return y < 0.0 ? -r : r;
}

// Signed solid angle of triangle (a, b, c) seen from the origin (corners
// relative to the query point), positive when the triangle turns
// counter-clockwise as seen from the point, i.e. faces away from it. With
// kGradient, adds its gradient with respect to the point to g: a sum over
// the edges, (a x b)(|a| + |b|) / (|a||b|(|a||b| + a.b)) for edge a->b.
template <bool kGradient>
inline double solidAngle(const double a[3], const double b[3], const double c[3], double g[3]) {
    const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
    const double lc = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    const double bxc[3] = {b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2], b[0] * c[1] - b[1] * c[0]};
    const double det = a[0] * bxc[0] + a[1] * bxc[1] + a[2] * bxc[2];
    const double ab = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    const double bc = b[0] * c[0] + b[1] * c[1] + b[2] * c[2];
    const double ca = c[0] * a[0] + c[1] * a[1] + c[2] * a[2];
    const double den = la * lb * lc + ab * lc + bc * la + ca * lb;
    if (kGradient) {
        const double axb[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        const double cxa[3] = {c[1] * a[2] - c[2] * a[1], c[2] * a[0] - c[0] * a[2], c[0] * a[1] - c[1] * a[0]};
        // An edge through the point (the denominator vanishes) is where w jumps; it adds nothing.
        const double dab = la * lb * (la * lb + ab), dbc = lb * lc * (lb * lc + bc), dca = lc * la * (lc * la + ca);
        const double sab = dab > 0.0 ? (la + lb) / dab : 0.0;
        const double sbc = dbc > 0.0 ? (lb + lc) / dbc : 0.0;
        const double sca = dca > 0.0 ? (lc + la) / dca : 0.0;
        for (int k = 0; k < 3; ++k) g[k] += axb[k] * sab + bxc[k] * sbc + cxa[k] * sca;
    }
    return 2.0 * fastAtan2(det, den);
}

}  // namespace

void WindingTree::setExactForTesting(bool on) { gExactForTesting.store(on); }

WindingTree::WindingTree(const MeshRecord& mesh) : exact_(gExactForTesting.load()) {
    const int faces = mesh.faceNum > 0 ? mesh.faceNum : 0;
    faces_.resize(size_t(faces));
    corners_.resize(size_t(faces) * 9);
    for (int f = 0; f < faces; ++f) {
        double p[3][3];
        for (int k = 0; k < 3; ++k) {
            const float* v = mesh.vertexTable + 3 * size_t(mesh.faceTable[3 * size_t(f) + k]);
            for (int a = 0; a < 3; ++a) p[k][a] = v[a];
        }
        FaceData& fd = faces_[size_t(f)];
        const double e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const double e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        fd.area[0] = 0.5 * (e1[1] * e2[2] - e1[2] * e2[1]);
        fd.area[1] = 0.5 * (e1[2] * e2[0] - e1[0] * e2[2]);
        fd.area[2] = 0.5 * (e1[0] * e2[1] - e1[1] * e2[0]);
        fd.weight = std::sqrt(fd.area[0] * fd.area[0] + fd.area[1] * fd.area[1] + fd.area[2] * fd.area[2]);
        for (int a = 0; a < 3; ++a) fd.centroid[a] = (p[0][a] + p[1][a] + p[2][a]) / 3.0;
        fd.face = f;
    }
    if (faces > 0) {
        mesh_ = &mesh;
        builder_ = std::this_thread::get_id();
        nodes_.resize(size_t(subtreeNodes(faces)));
        build(0, 0, faces);
        mesh_ = nullptr;
        if (cancelled_.load()) throwIfCancelled();
    }
    // Corners in tree order, so that a leaf reads one run of them.
    for (int i = 0; i < faces; ++i) {
        const unsigned* c = mesh.faceTable + 3 * size_t(faces_[size_t(i)].face);
        for (int k = 0; k < 3; ++k)
            for (int a = 0; a < 3; ++a) corners_[9 * size_t(i) + 3 * k + a] = mesh.vertexTable[3 * size_t(c[k]) + a];
    }
    faces_.clear();
    faces_.shrink_to_fit();
}

// Nodes of the subtree over `count` faces: leaves hold up to kLeafFaces, an
// inner node splits its faces in halves.
int WindingTree::subtreeNodes(int count) {
    if (count <= kLeafFaces) return 1;
    return 1 + subtreeNodes(count / 2) + subtreeNodes(count - count / 2);
}

// Faces [first, first+count) of faces_ into the subtree of node `index`, in
// depth-first order (the first child follows its parent). Halves are split
// at the median centroid along the longest side of the centroids' box; large
// subtrees are built in parallel.
void WindingTree::build(int index, int first, int count) {
    // Large subtrees look for a cancellation of the call first (on the calling thread).
    if (count >= 65536 && (cancelled_.load(std::memory_order_relaxed) ||
                           (std::this_thread::get_id() == builder_ && progressPollNoThrow(0.0)))) {
        cancelled_.store(true);
        return;
    }
    FaceData* fs = faces_.data();
    Node& n = nodes_[size_t(index)];
    double area[3] = {0, 0, 0}, weighted[3] = {0, 0, 0}, total = 0;
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (int i = first; i < first + count; ++i) {
        const FaceData& f = fs[i];
        for (int a = 0; a < 3; ++a) {
            area[a] += f.area[a];
            weighted[a] += f.weight * f.centroid[a];
            lo[a] = std::min(lo[a], f.centroid[a]);
            hi[a] = std::max(hi[a], f.centroid[a]);
        }
        total += f.weight;
    }
    for (int a = 0; a < 3; ++a) {
        n.area[a] = area[a];
        n.centre[a] = total > 0 ? weighted[a] / total : fs[first].centroid[a];
    }
    double m[6] = {0, 0, 0, 0, 0, 0};
    if (count > kLeafFaces) {
        int axis = 0;
        for (int a = 1; a < 3; ++a)
            if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
        const int half = count / 2;
        std::nth_element(fs + first, fs + first + half, fs + first + count,
                         [axis](const FaceData& x, const FaceData& y) { return x.centroid[axis] < y.centroid[axis]; });
        const int left = index + 1, right = index + 1 + subtreeNodes(half);
        n.first = right;
        n.count = -1;
#if defined(TORV_BACKEND_CPU)
        if (count > 4096)
            tbb::parallel_invoke([&] { build(left, first, half); }, [&] { build(right, first + half, count - half); });
        else
#endif
        {
            build(left, first, half);
            build(right, first + half, count - half);
        }
        // The children's moments moved to this centre: sum a (c - p) = sum a (c - p_c) + A_c (p_c - p).
        for (int child : {left, right}) {
            const Node& c = nodes_[size_t(child)];
            const double s[3] = {c.centre[0] - n.centre[0], c.centre[1] - n.centre[1], c.centre[2] - n.centre[2]};
            m[0] += c.moment[0] + c.area[0] * s[0];
            m[1] += c.moment[1] + c.area[1] * s[1];
            m[2] += c.moment[2] + c.area[2] * s[2];
            m[3] += c.moment[3] + 0.5 * (c.area[0] * s[1] + c.area[1] * s[0]);
            m[4] += c.moment[4] + 0.5 * (c.area[0] * s[2] + c.area[2] * s[0]);
            m[5] += c.moment[5] + 0.5 * (c.area[1] * s[2] + c.area[2] * s[1]);
        }
    } else {
        n.first = first;
        n.count = count;
        for (int i = first; i < first + count; ++i) {
            const FaceData& f = fs[i];
            const double s[3] = {f.centroid[0] - n.centre[0], f.centroid[1] - n.centre[1], f.centroid[2] - n.centre[2]};
            m[0] += f.area[0] * s[0];
            m[1] += f.area[1] * s[1];
            m[2] += f.area[2] * s[2];
            m[3] += 0.5 * (f.area[0] * s[1] + f.area[1] * s[0]);
            m[4] += 0.5 * (f.area[0] * s[2] + f.area[2] * s[0]);
            m[5] += 0.5 * (f.area[1] * s[2] + f.area[2] * s[1]);
        }
    }
    // The radius exactly over the corners: a tight sphere lets more nodes count as far.
    {
        double r2 = 0;
        for (int i = first; i < first + count; ++i) {
            const unsigned* c = mesh_->faceTable + 3 * size_t(fs[i].face);
            for (int k = 0; k < 3; ++k) {
                const float* p = mesh_->vertexTable + 3 * size_t(c[k]);
                const double dx = p[0] - n.centre[0], dy = p[1] - n.centre[1], dz = p[2] - n.centre[2];
                r2 = std::max(r2, dx * dx + dy * dy + dz * dz);
            }
        }
        n.radius2 = r2;
    }
    for (int k = 0; k < 6; ++k) n.moment[k] = m[k];
    n.trace = m[0] + m[1] + m[2];
}

template <bool kGradient>
double WindingTree::evaluate(const double q[3], double grad[3], double far2) const {
    double g[3] = {0, 0, 0};
    double sum = 0;
    if (exact_) {
        for (size_t f = 0; f < corners_.size() / 9; ++f) {
            const float* p = &corners_[9 * f];
            const double a[3] = {p[0] - q[0], p[1] - q[1], p[2] - q[2]};
            const double b[3] = {p[3] - q[0], p[4] - q[1], p[5] - q[2]};
            const double c[3] = {p[6] - q[0], p[7] - q[1], p[8] - q[2]};
            sum += solidAngle<kGradient>(a, b, c, g);
        }
    } else if (!nodes_.empty()) {
        // Depth first: an opened node goes on to its first child at once, its second waits.
        int stack[64];
        int top = 0;
        int i = 0;
        while (true) {
            const Node& n = nodes_[size_t(i)];
            // R from the point to the centre; the expansion is in the corners' offsets from the centre.
            const double r[3] = {n.centre[0] - q[0], n.centre[1] - q[1], n.centre[2] - q[2]};
            const double dist2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
            if (dist2 > far2 * n.radius2) {
                const double inv2 = 1.0 / dist2, inv = std::sqrt(inv2), inv3 = inv * inv2, inv5 = inv3 * inv2;
                const double* m = n.moment;
                const double ra = r[0] * n.area[0] + r[1] * n.area[1] + r[2] * n.area[2];
                const double mr[3] = {m[0] * r[0] + m[3] * r[1] + m[4] * r[2], m[3] * r[0] + m[1] * r[1] + m[5] * r[2],
                                      m[4] * r[0] + m[5] * r[1] + m[2] * r[2]};
                const double rmr = r[0] * mr[0] + r[1] * mr[1] + r[2] * mr[2];
                // r.A/|r|^3 + (tr M)/|r|^3 - 3 r.M r/|r|^5
                sum += (ra + n.trace) * inv3 - 3.0 * rmr * inv5;
                if (kGradient) {
                    // d/dq = -d/dr, of the dipole term: the slope for Newton steps
                    // and the direction of a normal need no more.
                    const double s = 3.0 * ra * inv5;
                    for (int k = 0; k < 3; ++k) g[k] += s * r[k] - n.area[k] * inv3;
                }
            } else if (n.count >= 0) {
                for (int f = n.first; f < n.first + n.count; ++f) {
                    const float* p = &corners_[9 * size_t(f)];
                    const double a[3] = {p[0] - q[0], p[1] - q[1], p[2] - q[2]};
                    const double b[3] = {p[3] - q[0], p[4] - q[1], p[5] - q[2]};
                    const double c[3] = {p[6] - q[0], p[7] - q[1], p[8] - q[2]};
                    sum += solidAngle<kGradient>(a, b, c, g);
                }
            } else if (top < 64) {
                stack[top++] = n.first;
                i = i + 1;
                continue;
            }
            if (top == 0) break;
            i = stack[--top];
        }
    }
    if (kGradient)
        for (int k = 0; k < 3; ++k) grad[k] = g[k] * kInvFourPi;
    return sum * kInvFourPi;
}

double WindingTree::operator()(const double q[3]) const { return evaluate<false>(q, nullptr, kFarFactor * kFarFactor); }

double WindingTree::withGradient(const double q[3], double grad[3]) const {
    return evaluate<true>(q, grad, kFarFactor * kFarFactor);
}

double WindingTree::coarse(const double q[3], double farFactor) const {
    return evaluate<false>(q, nullptr, farFactor * farFactor);
}

}  // namespace torv
