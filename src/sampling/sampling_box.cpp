// The sampling cube and the ray grid laid in it.
#include "sampling/sampling_box.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "device/messages.h"

namespace torv {

BoundingBox emptyBox() { return BoundingBox{FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX}; }

void MeshBoundingBox(const MeshRecord* mesh, BoundingBox* box) {
    const float* v = mesh->vertexTable;
    for (int i = 0; i < mesh->vertexNum; ++i, v += 3) {
        const float x = v[0], y = v[1], z = v[2];
        if (box->xmin > x) box->xmin = x;
        if (x > box->xmax) box->xmax = x;
        if (box->ymin > y) box->ymin = y;
        if (y > box->ymax) box->ymax = y;
        if (box->zmin > z) box->zmin = z;
        if (z > box->zmax) box->zmax = z;
    }
}

bool isDegenerateBox(const BoundingBox& b) { return b.xmin == b.xmax && b.ymin == b.ymax && b.zmin == b.zmax; }

bool isZeroBox(const BoundingBox& b) {
    return b.xmin == 0.0f && b.xmax == 0.0f && b.ymin == 0.0f && b.ymax == 0.0f && b.zmin == 0.0f && b.zmax == 0.0f;
}

float paddedCube(const MeshRecord* mesh, BoundingBox* box, int res) {
    MeshBoundingBox(mesh, box);
    float ext = 0.0f;
    *box = paddedCubeAround(*box, res, &ext);
    return ext;
}

BoundingBox paddedCubeAround(const BoundingBox& b, int res, float* extent) {
    const float ext = std::max(std::max(b.xmax - b.xmin, b.ymax - b.ymin), b.zmax - b.zmin);
    const float cx = (b.xmin + b.xmax) * 0.5f;
    const float cy = (b.ymin + b.ymax) * 0.5f;
    const float cz = (b.zmin + b.zmax) * 0.5f;
    const float spacing = ext / float(res - 1);
    const float w = float(double(ext) * 0.55 + double(spacing) * 2.0);
    if (extent) *extent = ext;
    return BoundingBox{cx - w, cx + w, cy - w, cy + w, cz - w, cz + w};
}

void applyGridRule(const BoundingBox& box, int res, TORVcudaSolid* solid) {
    const float g = (box.xmax - box.xmin) / float(res);
    solid->gridWidth = g;
    solid->origin[0] = box.xmin + g / 2;
    solid->origin[1] = box.ymin + g / 2;
    solid->origin[2] = box.zmin + g / 2;
}

void boxCentre(const BoundingBox& box, float centre[3]) {
    centre[0] = (box.xmin + box.xmax) * 0.5f;
    centre[1] = (box.ymin + box.ymax) * 0.5f;
    centre[2] = (box.zmin + box.zmax) * 0.5f;
}

namespace {

bool finiteVertex(const float* v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

}  // namespace

bool meshCanBeSampled(const MeshRecord* mesh, const char* caller) {
    if (mesh->faceNum < 0 || mesh->vertexNum < 0) {
        message(kError, "%s: faceNum %d or vertexNum %d is negative, nothing sampled\n", caller, mesh->faceNum,
                mesh->vertexNum);
        return false;
    }
    if (mesh->vertexTable == nullptr && (mesh->vertexNum > 0 || mesh->faceNum > 0)) {
        message(kError, "%s: the mesh has no vertex table, nothing sampled\n", caller);
        return false;
    }
    if (mesh->faceNum > 0 && mesh->faceTable == nullptr) {
        message(kError, "%s: the mesh has %d faces but no face table, nothing sampled\n", caller, mesh->faceNum);
        return false;
    }
    // The drawing and the native rasteriser read corners unchecked.
    const unsigned vn = unsigned(mesh->vertexNum);
    const long corners = long(mesh->faceNum) * 3;
    for (long i = 0; i < corners; ++i) {
        if (mesh->faceTable[i] >= vn) {
            message(kError, "%s: face %ld uses vertex %u, but the mesh has %d vertices; nothing sampled\n", caller, i / 3,
                    mesh->faceTable[i], mesh->vertexNum);
            return false;
        }
    }
    // A NaN corner would be drawn as no crossing or as crossings anywhere; an
    // infinite one makes the cube infinite.
    for (int k = 0; k < mesh->vertexNum; ++k) {
        const float* v = mesh->vertexTable + 3 * size_t(k);
        if (finiteVertex(v)) continue;
        for (long i = 0; i < corners; ++i) {
            if (mesh->faceTable[i] != unsigned(k)) continue;
            message(kError, "%s: face %ld has a corner (vertex %d) at (%g, %g, %g), not a finite point; nothing sampled\n",
                    caller, i / 3, k, double(v[0]), double(v[1]), double(v[2]));
            return false;
        }
        message(kError, "%s: vertex %d, used by no face, lies at (%g, %g, %g), not a finite point; nothing sampled\n",
                caller, k, double(v[0]), double(v[1]), double(v[2]));
        return false;
    }
    return true;
}

bool cubeCanCarryGrid(const BoundingBox& c, int res, const char* caller) {
    const float lo[3] = {c.xmin, c.ymin, c.zmin};
    const float hi[3] = {c.xmax, c.ymax, c.zmax};
    float largest = 0.0f;
    for (int a = 0; a < 3; ++a) {
        if (!std::isfinite(lo[a]) || !std::isfinite(hi[a])) {
            message(kError, "%s: the sampling box (%g %g, %g %g, %g %g) has a bound that is not a finite number; nothing "
                    "sampled\n", caller, double(c.xmin), double(c.xmax), double(c.ymin), double(c.ymax), double(c.zmin),
                    double(c.zmax));
            return false;
        }
        if (lo[a] > hi[a]) {
            message(kError, "%s: the sampling box has its %c minimum %g above its maximum %g; nothing sampled\n", caller,
                    "xyz"[a], double(lo[a]), double(hi[a]));
            return false;
        }
        largest = std::max(largest, std::max(std::fabs(lo[a]), std::fabs(hi[a])));
    }
    if (!(c.xmax > c.xmin)) {
        message(kError, "%s: the sampling box has no x extent, so the rays have no spacing; nothing sampled\n", caller);
        return false;
    }
    if (largest > kLargestCoordinate) {
        message(kError, "%s: the sampling cube reaches %g, beyond the %g the library computes with; nothing sampled\n",
                caller, double(largest), double(kLargestCoordinate));
        return false;
    }
    const float w = (c.xmax - c.xmin) / float(res);
    // Neighbouring rays must be told apart at the cube's coordinates.
    const float resolution = std::nextafter(largest, INFINITY) - largest;
    if (!(w >= kSmallestSpacing) || !(w >= resolution)) {
        message(kError, "%s: the ray spacing %g at res %d is finer than the %g that coordinates up to %g can resolve; "
                "nothing sampled\n", caller, double(w), res, double(std::max(resolution, kSmallestSpacing)),
                double(largest));
        return false;
    }
    return true;
}

}  // namespace torv
