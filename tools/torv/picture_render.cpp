// A shaded orthographic view: every triangle scan-converted at pixel centres
// into a depth buffer, shaded by the angle between its normal and the view.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <png.h>

#include "pictures.h"

namespace torvcli {

namespace {

struct V3 {
    double x, y, z;
};
V3 sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
V3 unit(V3 a) {
    const double l = std::sqrt(dot(a, a));
    return l > 0 ? V3{a.x / l, a.y / l, a.z / l} : V3{0, 0, 0};
}

// Where the camera sits, seen from the mesh.
bool viewDirection(const std::string& view, V3& d) {
    if (view == "iso") d = {1, -1.3, 0.9};
    else if (view == "x") d = {1, 0, 0};
    else if (view == "-x") d = {-1, 0, 0};
    else if (view == "y") d = {0, 1, 0};
    else if (view == "-y") d = {0, -1, 0};
    else if (view == "z") d = {0, 0, 1};
    else if (view == "-z") d = {0, 0, -1};
    else return false;
    d = unit(d);
    return true;
}

}  // namespace

bool knownView(const std::string& view) {
    V3 d;
    return viewDirection(view, d);
}

Image renderMesh(const MeshRecord& m, int size, const std::string& view) {
    Image img(size, size);
    V3 toCamera;
    if (!viewDirection(view, toCamera) || m.vertexNum <= 0) return img;
    const V3 forward{-toCamera.x, -toCamera.y, -toCamera.z};
    const V3 upHint = std::fabs(toCamera.z) > 0.99 ? V3{0, 1, 0} : V3{0, 0, 1};
    const V3 right = unit(cross(forward, upHint)), up = cross(right, forward);
    std::vector<double> sx(size_t(m.vertexNum)), sy(sx.size()), sz(sx.size());
    double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
    for (size_t i = 0; i < sx.size(); ++i) {
        const V3 p{m.vertexTable[3 * i], m.vertexTable[3 * i + 1], m.vertexTable[3 * i + 2]};
        sx[i] = dot(p, right), sy[i] = dot(p, up), sz[i] = dot(p, forward);
        lo[0] = std::min(lo[0], sx[i]), hi[0] = std::max(hi[0], sx[i]);
        lo[1] = std::min(lo[1], sy[i]), hi[1] = std::max(hi[1], sy[i]);
    }
    const double extent = std::max(hi[0] - lo[0], hi[1] - lo[1]);
    if (!(extent > 0)) return img;
    // The mesh fills 90% of the picture's larger side, centred.
    const double scale = 0.9 * size / extent;
    const double cx = 0.5 * (lo[0] + hi[0]), cy = 0.5 * (lo[1] + hi[1]);
    for (size_t i = 0; i < sx.size(); ++i) {
        sx[i] = (sx[i] - cx) * scale + 0.5 * size;
        sy[i] = 0.5 * size - (sy[i] - cy) * scale;  // image rows grow downwards
    }
    std::vector<double> depth(size_t(size) * size, std::numeric_limits<double>::infinity());
    for (int f = 0; f < m.faceNum; ++f) {
        const unsigned* c = m.faceTable + 3 * size_t(f);
        const float* p[3] = {m.vertexTable + 3 * size_t(c[0]), m.vertexTable + 3 * size_t(c[1]),
                             m.vertexTable + 3 * size_t(c[2])};
        const V3 n = unit(cross(sub(V3{p[1][0], p[1][1], p[1][2]}, V3{p[0][0], p[0][1], p[0][2]}),
                                sub(V3{p[2][0], p[2][1], p[2][2]}, V3{p[0][0], p[0][1], p[0][2]})));
        // Two-sided: a face seen from behind is lit as its front would be.
        const double light = 0.2 + 0.8 * std::fabs(dot(n, toCamera));
        const double x0 = sx[c[0]], y0 = sy[c[0]], x1 = sx[c[1]], y1 = sy[c[1]], x2 = sx[c[2]], y2 = sy[c[2]];
        const double area = (x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0);
        if (area == 0) continue;
        const int xa = std::max(0, int(std::floor(std::min({x0, x1, x2})))),
                  xb = std::min(size - 1, int(std::ceil(std::max({x0, x1, x2}))));
        const int ya = std::max(0, int(std::floor(std::min({y0, y1, y2})))),
                  yb = std::min(size - 1, int(std::ceil(std::max({y0, y1, y2}))));
        for (int y = ya; y <= yb; ++y)
            for (int x = xa; x <= xb; ++x) {
                const double px = x + 0.5, py = y + 0.5;
                const double w0 = ((x1 - px) * (y2 - py) - (y1 - py) * (x2 - px)) / area;
                const double w1 = ((x2 - px) * (y0 - py) - (y2 - py) * (x0 - px)) / area;
                const double w2 = 1 - w0 - w1;
                if (w0 < 0 || w1 < 0 || w2 < 0) continue;
                const double z = w0 * sz[c[0]] + w1 * sz[c[1]] + w2 * sz[c[2]];
                double& d = depth[size_t(y) * size + x];
                if (z >= d) continue;
                d = z;
                unsigned char* q = img.at(x, y);
                q[0] = (unsigned char)(std::lround(150 * light + 30));
                q[1] = (unsigned char)(std::lround(170 * light + 30));
                q[2] = (unsigned char)(std::lround(200 * light + 30));
            }
    }
    return img;
}

std::string pngBytes(const Image& image) {
    png_image p;
    memset(&p, 0, sizeof p);
    p.version = PNG_IMAGE_VERSION;
    p.width = png_uint_32(image.width);
    p.height = png_uint_32(image.height);
    p.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&p, nullptr, &size, 0, image.rgb.data(), 0, nullptr))
        throw std::runtime_error(std::string("libpng: ") + p.message);
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&p, &out[0], &size, 0, image.rgb.data(), 0, nullptr))
        throw std::runtime_error(std::string("libpng: ") + p.message);
    out.resize(size);
    png_image_free(&p);
    return out;
}

}  // namespace torvcli
