// A cross-section straight from the samples: the rays of the column-axis
// family that lie in the plane give the inside spans of each image row; the
// crossings of both in-plane families are marked where they lie.
#include <algorithm>
#include <cmath>
#include <vector>

#include "pictures.h"

namespace torvcli {

bool canReadSamples() {
#ifdef TORV_SOLIDS_IN_HOST_MEMORY
    return true;
#else
    return false;
#endif
}

Image sliceImage(const TORVcudaSolid& s, int axis, double coordinate, int scale, SliceInfo& info) {
    const int res = s.res;
    const double g = s.gridWidth;
    const int u = (axis + 1) % 3, v = (axis + 2) % 3;
    Image img(res * scale, res * scale);
    info = SliceInfo{};
    info.layer = int(std::lround((coordinate - s.origin[axis]) / g));
    info.coordinate = s.origin[axis] + info.layer * g;
    if (res <= 0 || info.layer < 0 || info.layer >= res) return img;
    auto paint = [&](int i, int j, const unsigned char* c) {
        if (i < 0 || j < 0 || i >= res || j >= res) return;
        for (int dy = 0; dy < scale; ++dy)
            for (int dx = 0; dx < scale; ++dx) {
                unsigned char* p = img.at(i * scale + dx, (res - 1 - j) * scale + dy);
                p[0] = c[0], p[1] = c[1], p[2] = c[2];
            }
    };
    // Family u: column axis (u+1)%3 = v, row axis (u+2)%3 = axis. Family v:
    // column axis (v+1)%3 = axis, row axis (v+2)%3 = u.
    const unsigned* indexU = s.indexArray[u];
    const float* depthU = s.sampleDepthArray[u];
    std::vector<float> t;
    for (int j = 0; j < res; ++j) {
        const size_t ray = size_t(info.layer) * res + j;
        t.clear();
        for (unsigned k = indexU[ray]; k < indexU[ray + 1]; ++k) t.push_back(std::fabs(depthU[k]));
        std::sort(t.begin(), t.end());
        for (size_t k = 0; k + 1 < t.size(); k += 2)
            for (int i = std::max(0, int(std::ceil(t[k] / g))); i < res && i * g < t[k + 1]; ++i) paint(i, j, kSliceInside);
    }
    auto mark = [&](int family, bool alongColumns) {
        const unsigned* index = s.indexArray[family];
        const float* depth = s.sampleDepthArray[family];
        for (int line = 0; line < res; ++line) {
            const size_t ray = alongColumns ? size_t(info.layer) * res + line : size_t(line) * res + info.layer;
            for (unsigned k = index[ray]; k < index[ray + 1]; ++k) {
                const int at = int(std::lround(std::fabs(depth[k]) / g));
                if (alongColumns) paint(at, line, kSliceCrossing);
                else paint(line, at, kSliceCrossing);
            }
        }
    };
    mark(u, true);
    mark(v, false);
    for (int y = 0; y < img.height; y += scale)
        for (int x = 0; x < img.width; x += scale) {
            const unsigned char* p = img.at(x, y);
            if (p[0] == kSliceInside[0] && p[1] == kSliceInside[1] && p[2] == kSliceInside[2]) ++info.insidePixels;
            if (p[0] == kSliceCrossing[0] && p[1] == kSliceCrossing[1] && p[2] == kSliceCrossing[2]) ++info.crossingPixels;
        }
    info.insideArea = double(info.insidePixels + info.crossingPixels) * g * g;
    return img;
}

}  // namespace torvcli
