// Polygons to triangles: corners are projected onto the plane of the
// polygon's Newell normal; a convex polygon becomes a fan from its first
// corner, any other is cut by ear clipping (an ear: a convex corner whose
// triangle holds no other corner).
#include <cmath>
#include <vector>

#include "mesh_formats.h"

namespace torvcli {

namespace {

double cross2(const double* a, const double* b, const double* c) {
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

bool inTriangle(const double* p, const double* a, const double* b, const double* c) {
    return cross2(a, b, p) >= 0 && cross2(b, c, p) >= 0 && cross2(c, a, p) >= 0;
}

}  // namespace

bool triangulatePolygon(const std::vector<float>& v, const std::vector<unsigned>& cornersIn, std::vector<unsigned>& f) {
    // Repeated neighbours (a corner given twice in a row) add nothing.
    std::vector<unsigned> corners;
    for (unsigned c : cornersIn)
        if (corners.empty() || corners.back() != c) corners.push_back(c);
    while (corners.size() > 1 && corners.front() == corners.back()) corners.pop_back();
    const size_t n = corners.size();
    if (n < 3) return false;
    if (n == 3) {
        f.insert(f.end(), corners.begin(), corners.end());
        return true;
    }
    double normal[3] = {0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
        const float* a = &v[3 * size_t(corners[i])];
        const float* b = &v[3 * size_t(corners[(i + 1) % n])];
        normal[0] += (double(a[1]) - b[1]) * (double(a[2]) + b[2]);
        normal[1] += (double(a[2]) - b[2]) * (double(a[0]) + b[0]);
        normal[2] += (double(a[0]) - b[0]) * (double(a[1]) + b[1]);
    }
    // Drop the normal's largest axis: the projection keeps the polygon's turning sense.
    int drop = 0;
    for (int k = 1; k < 3; ++k)
        if (std::fabs(normal[k]) > std::fabs(normal[drop])) drop = k;
    const int u = (drop + 1) % 3, w = (drop + 2) % 3;
    const bool flip = normal[drop] < 0;
    std::vector<double> p(2 * n);
    for (size_t i = 0; i < n; ++i) {
        const float* c = &v[3 * size_t(corners[i])];
        p[2 * i] = c[u];
        p[2 * i + 1] = flip ? -double(c[w]) : double(c[w]);
    }
    bool convex = true;
    for (size_t i = 0; i < n && convex; ++i)
        convex = cross2(&p[2 * i], &p[2 * ((i + 1) % n)], &p[2 * ((i + 2) % n)]) >= 0;
    if (convex) {
        for (size_t i = 1; i + 1 < n; ++i) f.insert(f.end(), {corners[0], corners[i], corners[i + 1]});
        return true;
    }
    std::vector<size_t> left(n);
    for (size_t i = 0; i < n; ++i) left[i] = i;
    size_t guard = 0;
    while (left.size() > 3 && guard < 2 * n * n) {
        bool cut = false;
        for (size_t k = 0; k < left.size() && !cut; ++k, ++guard) {
            const size_t m = left.size();
            const size_t ia = left[(k + m - 1) % m], ib = left[k], ic = left[(k + 1) % m];
            const double *a = &p[2 * ia], *b = &p[2 * ib], *c = &p[2 * ic];
            if (cross2(a, b, c) <= 0) continue;  // reflex or flat: no ear
            bool empty = true;
            for (size_t j = 0; j < m && empty; ++j) {
                const size_t q = left[j];
                if (q == ia || q == ib || q == ic) continue;
                empty = !inTriangle(&p[2 * q], a, b, c);
            }
            if (!empty) continue;
            f.insert(f.end(), {corners[ia], corners[ib], corners[ic]});
            left.erase(left.begin() + long(k));
            cut = true;
        }
        // No ear (a self-touching or degenerate outline): finish with a fan
        // over what is left rather than lose the face.
        if (!cut) break;
    }
    for (size_t i = 1; i + 1 < left.size(); ++i) f.insert(f.end(), {corners[left[0]], corners[left[i]], corners[left[i + 1]]});
    return true;
}

}  // namespace torvcli
