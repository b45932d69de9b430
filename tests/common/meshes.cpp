#include "common/meshes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unistd.h>
#include <unordered_map>

#include "common/mesh_distance.h"
#include "device/device.h"

namespace torvtest {

void Mesh::append(const Mesh& o) {
    const unsigned base = unsigned(vertices());
    v.insert(v.end(), o.v.begin(), o.v.end());
    for (unsigned i : o.f) f.push_back(base + i);
}

void Mesh::translate(float dx, float dy, float dz) {
    for (size_t i = 0; i < v.size(); i += 3) {
        v[i] += dx;
        v[i + 1] += dy;
        v[i + 2] += dz;
    }
}

Mesh box(float x0, float y0, float z0, float x1, float y1, float z1) {
    Mesh m;
    m.v = {x0, y0, z0, x1, y0, z0, x1, y1, z0, x0, y1, z0, x0, y0, z1, x1, y0, z1, x1, y1, z1, x0, y1, z1};
    m.f = {0, 2, 1, 0, 3, 2,  // z0, normal -z
           4, 5, 6, 4, 6, 7,  // z1, +z
           0, 1, 5, 0, 5, 4,  // y0, -y
           2, 3, 7, 2, 7, 6,  // y1, +y
           0, 4, 7, 0, 7, 3,  // x0, -x
           1, 2, 6, 1, 6, 5};  // x1, +x
    return m;
}

Mesh sphere(float cx, float cy, float cz, float r, int subdivisions) {
    const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
    std::vector<std::array<double, 3>> p = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                            {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    std::vector<unsigned> f = {0, 11, 5, 0, 5, 1, 0, 1, 7, 0, 7, 10, 0, 10, 11, 1, 5, 9, 5, 11, 4, 11, 10, 2,
                               10, 7, 6, 7, 1, 8, 3, 9, 4, 3, 4, 2, 3, 2, 6, 3, 6, 8, 3, 8, 9, 4, 9, 5,
                               2, 4, 11, 6, 2, 10, 8, 6, 7, 9, 8, 1};
    for (auto& q : p) {
        double l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        for (double& c : q) c /= l;
    }
    for (int s = 0; s < subdivisions; ++s) {
        std::map<std::pair<unsigned, unsigned>, unsigned> mid;
        auto midpoint = [&](unsigned a, unsigned b) {
            auto key = std::make_pair(std::min(a, b), std::max(a, b));
            auto it = mid.find(key);
            if (it != mid.end()) return it->second;
            std::array<double, 3> q;
            for (int c = 0; c < 3; ++c) q[c] = (p[a][c] + p[b][c]) / 2;
            double l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
            for (double& c : q) c /= l;
            p.push_back(q);
            return mid[key] = unsigned(p.size() - 1);
        };
        std::vector<unsigned> nf;
        for (size_t i = 0; i < f.size(); i += 3) {
            unsigned a = f[i], b = f[i + 1], c = f[i + 2];
            unsigned ab = midpoint(a, b), bc = midpoint(b, c), ca = midpoint(c, a);
            nf.insert(nf.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
        }
        f.swap(nf);
    }
    Mesh m;
    for (auto& q : p) {
        m.v.push_back(float(cx + r * q[0]));
        m.v.push_back(float(cy + r * q[1]));
        m.v.push_back(float(cz + r * q[2]));
    }
    m.f = f;
    return m;
}

Mesh torus(float R, float r, int nu, int nv) {
    Mesh m;
    for (int i = 0; i < nu; ++i)
        for (int j = 0; j < nv; ++j) {
            double u = 2 * M_PI * i / nu, w = 2 * M_PI * j / nv;
            m.v.push_back(float((R + r * std::cos(w)) * std::cos(u)));
            m.v.push_back(float((R + r * std::cos(w)) * std::sin(u)));
            m.v.push_back(float(r * std::sin(w)));
        }
    for (int i = 0; i < nu; ++i)
        for (int j = 0; j < nv; ++j) {
            unsigned a = i * nv + j, b = ((i + 1) % nu) * nv + j, c = ((i + 1) % nu) * nv + (j + 1) % nv,
                     d = i * nv + (j + 1) % nv;
            m.f.insert(m.f.end(), {a, b, c, a, c, d});
        }
    return m;
}

Mesh cylinder(float cx, float cy, float z0, float z1, float r, int n) {
    Mesh m;
    for (int i = 0; i < n; ++i) {
        double a = 2 * M_PI * i / n;
        float x = float(cx + r * std::cos(a)), y = float(cy + r * std::sin(a));
        m.v.insert(m.v.end(), {x, y, z0, x, y, z1});
    }
    const unsigned bottom = unsigned(2 * n), top = bottom + 1;
    m.v.insert(m.v.end(), {cx, cy, z0, cx, cy, z1});
    for (int i = 0; i < n; ++i) {
        unsigned a = 2 * i, b = 2 * ((i + 1) % n);
        m.f.insert(m.f.end(), {a, b, b + 1, a, b + 1, a + 1, bottom, b, a, top, a + 1, b + 1});
    }
    return m;
}

MeshRecord toRecord(const Mesh& m) {
    MeshRecord r{};
    r.faceNum = int(m.faces());
    r.vertexNum = int(m.vertices());
    r.faceTable = static_cast<unsigned*>(malloc(m.f.size() * sizeof(unsigned) + 1));
    r.vertexTable = static_cast<float*>(malloc(m.v.size() * sizeof(float) + 1));
    if (!m.f.empty()) memcpy(r.faceTable, m.f.data(), m.f.size() * sizeof(unsigned));
    if (!m.v.empty()) memcpy(r.vertexTable, m.v.data(), m.v.size() * sizeof(float));
    return r;
}

Mesh fromRecord(const MeshRecord& r) {
    Mesh m;
    if (r.vertexNum > 0) m.v.assign(r.vertexTable, r.vertexTable + 3 * size_t(r.vertexNum));
    if (r.faceNum > 0) m.f.assign(r.faceTable, r.faceTable + 3 * size_t(r.faceNum));
    return m;
}

void freeRecord(MeshRecord& r) {
    free(r.faceTable);
    free(r.vertexTable);
    free(r.faceNormalTable);
    r = MeshRecord{};
}

Mesh weld(const Mesh& m) {
    struct Key {
        float x, y, z;
        bool operator<(const Key& o) const {
            if (x != o.x) return x < o.x;
            if (y != o.y) return y < o.y;
            return z < o.z;
        }
    };
    std::map<Key, unsigned> ids;
    Mesh out;
    std::vector<unsigned> remap(m.vertices());
    for (size_t i = 0; i < m.vertices(); ++i) {
        Key k{m.v[3 * i], m.v[3 * i + 1], m.v[3 * i + 2]};
        auto it = ids.find(k);
        if (it == ids.end()) {
            it = ids.emplace(k, unsigned(out.vertices())).first;
            out.v.insert(out.v.end(), {k.x, k.y, k.z});
        }
        remap[i] = it->second;
    }
    for (unsigned i : m.f) out.f.push_back(remap[i]);
    return out;
}

bool isClosedAndOriented(const Mesh& mesh) {
    Mesh m = weld(mesh);
    std::map<std::pair<unsigned, unsigned>, int> directed;
    for (size_t i = 0; i < m.f.size(); i += 3)
        for (int e = 0; e < 3; ++e) {
            unsigned a = m.f[i + e], b = m.f[i + (e + 1) % 3];
            if (a == b) return false;
            if (++directed[{a, b}] > 1) return false;
        }
    for (auto& [e, n] : directed)
        if (directed.find({e.second, e.first}) == directed.end()) return false;
    return !m.f.empty();
}

NonManifold nonManifold(const Mesh& m) {
    // Welding by position: corners sorted by their coordinates' bits.
    const size_t nv = m.vertices();
    std::vector<uint32_t> order(nv), id(nv);
    for (size_t i = 0; i < nv; ++i) order[i] = uint32_t(i);
    auto bits = [&](uint32_t i) {
        std::array<uint32_t, 3> b;
        memcpy(b.data(), &m.v[3 * size_t(i)], 12);
        return b;
    };
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return bits(a) < bits(b); });
    uint32_t ids = 0;
    for (size_t k = 0; k < nv; ++k) {
        if (k > 0 && bits(order[k]) != bits(order[k - 1])) ++ids;
        id[order[k]] = ids;
    }
    if (nv > 0) ++ids;
    const size_t nf = m.faces();
    std::vector<std::array<uint32_t, 3>> f(nf);
    for (size_t t = 0; t < nf; ++t)
        for (int i = 0; i < 3; ++i) f[t][i] = id[m.f[3 * t + i]];
    NonManifold out;
    std::vector<uint64_t> edges;
    edges.reserve(3 * nf);
    for (const auto& t : f)
        for (int i = 0; i < 3; ++i) {
            const uint32_t a = t[i], b = t[(i + 1) % 3];
            if (a != b) edges.push_back(uint64_t(std::min(a, b)) << 32 | std::max(a, b));
        }
    std::sort(edges.begin(), edges.end());
    for (size_t i = 0; i < edges.size();) {
        size_t j = i;
        while (j < edges.size() && edges[j] == edges[i]) ++j;
        if (j - i > 2) ++out.edges;
        i = j;
    }
    // Each vertex's link: the edges opposite it in its faces must make one path or ring.
    std::vector<uint32_t> first(size_t(ids) + 1, 0), faces(3 * nf);
    for (const auto& t : f)
        for (int i = 0; i < 3; ++i) ++first[t[i] + 1];
    for (size_t v = 0; v < ids; ++v) first[v + 1] += first[v];
    std::vector<uint32_t> at(first.begin(), first.end() - 1);
    for (size_t t = 0; t < nf; ++t)
        for (int i = 0; i < 3; ++i) faces[at[f[t][i]]++] = uint32_t(t);
    std::vector<uint32_t> link, parent;
    for (uint32_t v = 0; v < ids; ++v) {
        link.clear();
        for (uint32_t k = first[v]; k < first[v + 1]; ++k) {
            const auto& t = f[faces[k]];
            if (t[0] == t[1] || t[1] == t[2] || t[2] == t[0]) continue;  // encloses nothing
            int i = t[0] == v ? 0 : (t[1] == v ? 1 : 2);
            link.push_back(t[(i + 1) % 3]);
            link.push_back(t[(i + 2) % 3]);
        }
        std::vector<uint32_t> names(link);
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        parent.resize(names.size());
        std::vector<int> degree(names.size(), 0);
        for (size_t k = 0; k < names.size(); ++k) parent[k] = uint32_t(k);
        auto find = [&](uint32_t x) {
            while (parent[x] != x) x = parent[x] = parent[parent[x]];
            return x;
        };
        size_t components = names.size();
        bool bad = false;
        for (size_t k = 0; k < link.size(); k += 2) {
            const uint32_t a = uint32_t(std::lower_bound(names.begin(), names.end(), link[k]) - names.begin());
            const uint32_t b = uint32_t(std::lower_bound(names.begin(), names.end(), link[k + 1]) - names.begin());
            bad = bad || ++degree[a] > 2 || ++degree[b] > 2;
            const uint32_t ra = find(a), rb = find(b);
            if (ra != rb) {
                parent[ra] = rb;
                --components;
            }
        }
        if (bad || components > 1) ++out.vertices;
    }
    return out;
}

double signedVolume(const Mesh& m) {
    double vol = 0;
    for (size_t i = 0; i < m.f.size(); i += 3) {
        const float* a = &m.v[3 * m.f[i]];
        const float* b = &m.v[3 * m.f[i + 1]];
        const float* c = &m.v[3 * m.f[i + 2]];
        vol += (double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
                double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
                double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0])) /
               6.0;
    }
    return vol;
}

namespace {
// The benchmarks' point-to-triangle distance (with its V3, sub and dot).
using torvbench::dot;
using torvbench::pointTriangle2;
using torvbench::sub;
using torvbench::V3;
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
V3 corner(const Mesh& m, size_t face, int c) {
    const float* p = &m.v[3 * m.f[3 * face + c]];
    return {p[0], p[1], p[2]};
}
}  // namespace

double area(const Mesh& m) {
    double a = 0;
    for (size_t i = 0; i < m.faces(); ++i) {
        V3 n = cross(sub(corner(m, i, 1), corner(m, i, 0)), sub(corner(m, i, 2), corner(m, i, 0)));
        a += 0.5 * std::sqrt(dot(n, n));
    }
    return a;
}

std::vector<double> surfaceDistances(const Mesh& a, const Mesh& b, double spacing) {
    // Uniform grid over b's faces.
    double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {-1e30, -1e30, -1e30};
    for (size_t i = 0; i < b.v.size(); ++i) {
        lo[i % 3] = std::min(lo[i % 3], double(b.v[i]));
        hi[i % 3] = std::max(hi[i % 3], double(b.v[i]));
    }
    double ext = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 1e-9});
    const double cell = std::max(ext / 64.0, spacing);
    int dims[3];
    for (int c = 0; c < 3; ++c) dims[c] = std::max(1, int(std::ceil((hi[c] - lo[c]) / cell)) + 1);
    std::unordered_map<long, std::vector<unsigned>> grid;
    auto cellOf = [&](double x, int c) { return std::clamp(int((x - lo[c]) / cell), 0, dims[c] - 1); };
    for (size_t i = 0; i < b.faces(); ++i) {
        int mn[3], mx[3];
        for (int c = 0; c < 3; ++c) {
            double l = 1e30, h = -1e30;
            for (int k = 0; k < 3; ++k) {
                double x = b.v[3 * b.f[3 * i + k] + c];
                l = std::min(l, x);
                h = std::max(h, x);
            }
            mn[c] = cellOf(l, c);
            mx[c] = cellOf(h, c);
        }
        for (int z = mn[2]; z <= mx[2]; ++z)
            for (int y = mn[1]; y <= mx[1]; ++y)
                for (int x = mn[0]; x <= mx[0]; ++x) grid[(long(z) * dims[1] + y) * dims[0] + x].push_back(unsigned(i));
    }
    auto distance = [&](V3 p) {
        int c0[3] = {cellOf(p.x, 0), cellOf(p.y, 1), cellOf(p.z, 2)};
        double best = 1e300;
        for (int ring = 0; ring < std::max({dims[0], dims[1], dims[2]}); ++ring) {
            for (int z = c0[2] - ring; z <= c0[2] + ring; ++z)
                for (int y = c0[1] - ring; y <= c0[1] + ring; ++y)
                    for (int x = c0[0] - ring; x <= c0[0] + ring; ++x) {
                        if (std::max({std::abs(z - c0[2]), std::abs(y - c0[1]), std::abs(x - c0[0])}) != ring) continue;
                        if (x < 0 || y < 0 || z < 0 || x >= dims[0] || y >= dims[1] || z >= dims[2]) continue;
                        auto it = grid.find((long(z) * dims[1] + y) * dims[0] + x);
                        if (it == grid.end()) continue;
                        for (unsigned f : it->second)
                            best = std::min(best, pointTriangle2(p, corner(b, f, 0), corner(b, f, 1), corner(b, f, 2)));
                    }
            // Cells beyond this ring are at least ring*cell away (minus the point's offset in its cell).
            double reach = ring * cell;
            if (best < 1e300 && std::sqrt(best) <= reach) break;
        }
        return std::sqrt(best);
    };
    std::vector<double> out;
    for (size_t i = 0; i < a.vertices(); ++i) out.push_back(distance({a.v[3 * i], a.v[3 * i + 1], a.v[3 * i + 2]}));
    // Interior points of a's faces, about one per spacing^2.
    unsigned seed = 12345;
    auto rnd = [&]() { seed = seed * 1664525u + 1013904223u; return (seed >> 8) / double(1 << 24); };
    for (size_t i = 0; i < a.faces(); ++i) {
        V3 p0 = corner(a, i, 0), p1 = corner(a, i, 1), p2 = corner(a, i, 2);
        V3 n = cross(sub(p1, p0), sub(p2, p0));
        double ar = 0.5 * std::sqrt(dot(n, n));
        int k = int(ar / (spacing * spacing)) + 1;
        for (int j = 0; j < k; ++j) {
            double u = rnd(), v = rnd();
            if (u + v > 1) { u = 1 - u; v = 1 - v; }
            out.push_back(distance({p0.x + u * (p1.x - p0.x) + v * (p2.x - p0.x), p0.y + u * (p1.y - p0.y) + v * (p2.y - p0.y),
                                    p0.z + u * (p1.z - p0.z) + v * (p2.z - p0.z)}));
        }
    }
    return out;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t i = size_t(std::min<double>(values.size() - 1, std::floor(p * (values.size() - 1) + 0.5)));
    return values[i];
}

std::string meshDir() { return TORV_MESH_DIR; }

std::string tempPath(const std::string& name) {
    const char* tmp = getenv("TMPDIR");
    return std::string(tmp ? tmp : "/tmp") + "/torv_test_" + std::to_string(getpid()) + "_" + name;
}

HostSolid download(const TORVcudaSolid& s) {
    HostSolid h;
    h.res = s.res;
    memcpy(h.origin, s.origin, sizeof(h.origin));
    h.gridWidth = s.gridWidth;
    if (s.res == 0) return h;
    const size_t n = size_t(s.res) * s.res + 1;
    for (int d = 0; d < 3; ++d) {
        h.index[d].resize(n);
        torv::dev::copyDeviceToHost(h.index[d].data(), s.indexArray[d], n * sizeof(unsigned));
        const size_t m = size_t(s.sampleNum[d]);
        h.nx[d].resize(m);
        h.ny[d].resize(m);
        h.depth[d].resize(m);
        if (m) {
            torv::dev::copyDeviceToHost(h.nx[d].data(), s.sampleNxArray[d], m * 4);
            torv::dev::copyDeviceToHost(h.ny[d].data(), s.sampleNyArray[d], m * 4);
            torv::dev::copyDeviceToHost(h.depth[d].data(), s.sampleDepthArray[d], m * 4);
        }
    }
    return h;
}

void upload(const HostSolid& h, TORVcudaSolid& s) {
    mallocTORV(&s, h.res);
    memcpy(s.origin, h.origin, sizeof(h.origin));
    s.gridWidth = h.gridWidth;
    const size_t n = size_t(h.res) * h.res + 1;
    for (int d = 0; d < 3; ++d) {
        if (h.index[d].size() == n) torv::dev::copyHostToDevice(s.indexArray[d], h.index[d].data(), n * 4);
        const size_t m = h.depth[d].size();
        if (m) {
            mallocTORVSamples(&s, short(d), int(m));
            torv::dev::copyHostToDevice(s.sampleNxArray[d], h.nx[d].data(), m * 4);
            torv::dev::copyHostToDevice(s.sampleNyArray[d], h.ny[d].data(), m * 4);
            torv::dev::copyHostToDevice(s.sampleDepthArray[d], h.depth[d].data(), m * 4);
        }
    }
}

TORVcudaSolid sampledSolid(const Mesh& m, BoundingBox box, int res) {
    MeshRecord rec = toRecord(m);
    TORVcudaSolid s{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(TORVSampling(&rec, &s, &box, res), 1);
    testing::internal::GetCapturedStdout();
    freeRecord(rec);
    return s;
}

Mesh contouredMesh(const TORVcudaSolid& s, int confineToCells) {
    MeshRecord rec{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(TORVContouring(&s, &rec, s.res, confineToCells), 0);
    testing::internal::GetCapturedStdout();
    Mesh m = fromRecord(rec);
    freeRecord(rec);
    return m;
}

HostSolid hostFromRays(int res, float gridWidth,
                       const std::function<const std::vector<RaySample>*(int d, size_t ray)>& samplesOf) {
    HostSolid h;
    h.res = res;
    h.gridWidth = gridWidth;
    const size_t n = size_t(res) * res;
    for (int d = 0; d < 3; ++d) {
        h.index[d].assign(n + 1, 0);
        for (size_t k = 0; k < n; ++k) {
            const std::vector<RaySample>* ray = samplesOf(d, k);
            h.index[d][k + 1] = h.index[d][k] + (ray ? unsigned(ray->size()) : 0u);
            if (ray)
                for (const RaySample& s : *ray) {
                    h.nx[d].push_back(s.nx);
                    h.ny[d].push_back(s.ny);
                    h.depth[d].push_back(s.depth);
                }
        }
    }
    return h;
}

}  // namespace torvtest
