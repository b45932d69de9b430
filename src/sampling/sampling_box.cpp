// The sampling cube and the ray grid laid in it.
#include "sampling/sampling_box.h"

#include <algorithm>

namespace torv {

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

}  // namespace torv
