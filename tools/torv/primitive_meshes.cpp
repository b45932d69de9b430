#include "primitive_meshes.h"

#include <cmath>

namespace torvcli {

void Tables::append(const Tables& o) {
    const unsigned base = unsigned(v.size() / 3);
    v.insert(v.end(), o.v.begin(), o.v.end());
    for (unsigned i : o.f) f.push_back(base + i);
}

Tables boxMesh(float x0, float y0, float z0, float x1, float y1, float z1) {
    Tables t;
    for (int i = 0; i < 8; ++i) {
        t.v.push_back(i & 1 ? x1 : x0);
        t.v.push_back(i & 2 ? y1 : y0);
        t.v.push_back(i & 4 ? z1 : z0);
    }
    // Two triangles per side, counter-clockwise seen from outside.
    const unsigned quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (const auto& q : quads) {
        t.f.insert(t.f.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
    }
    return t;
}

Tables cylinderMesh(float cx, float cy, float z0, float z1, float r, int n) {
    Tables t;
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * pi * i / n;
        const float x = cx + float(r * std::cos(a)), y = cy + float(r * std::sin(a));
        t.v.insert(t.v.end(), {x, y, z0, x, y, z1});
    }
    const unsigned bottom = unsigned(2 * n), top = bottom + 1;
    t.v.insert(t.v.end(), {cx, cy, z0, cx, cy, z1});
    for (int i = 0; i < n; ++i) {
        const unsigned a0 = 2 * i, a1 = 2 * i + 1, b0 = 2 * ((i + 1) % n), b1 = b0 + 1;
        t.f.insert(t.f.end(), {a0, b0, b1, a0, b1, a1});  // side
        t.f.insert(t.f.end(), {bottom, b0, a0});           // bottom, seen from below
        t.f.insert(t.f.end(), {top, a1, b1});              // top, seen from above
    }
    return t;
}

Tables cylinderMeshX(float cy, float cz, float x0, float x1, float r, int n) {
    // Build along z through (cy, cz) and map (x, y, z) -> (z, x, y): a rotation, so orientation stays.
    Tables t = cylinderMesh(cy, cz, x0, x1, r, n);
    for (size_t i = 0; i < t.v.size(); i += 3) {
        const float a = t.v[i], b = t.v[i + 1], c = t.v[i + 2];
        t.v[i] = c;
        t.v[i + 1] = a;
        t.v[i + 2] = b;
    }
    return t;
}

double prismSectionArea(float r, int n) {
    const double pi = 3.14159265358979323846;
    return 0.5 * n * double(r) * r * std::sin(2 * pi / n);
}

}  // namespace torvcli
