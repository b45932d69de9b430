// Rotation about an axis through the world origin and translation, in place.
//
// Both are void, so a refusal is a message and an unchanged mesh: every
// argument is checked, and every moved vertex is computed once to see that
// it stays finite before any is written.
#include <cmath>

#include "device/call_scope.h"
#include "device/messages.h"
#include "torv/torv.h"

using namespace torv;

namespace {

bool finite3(const float* p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// The mesh's vertices are there to be moved; false after an error message.
bool movable(const char* name, const MeshRecord* mesh) {
    if (!mesh) {
        message(kError, "%s: no mesh record given; nothing moved\n", name);
        return false;
    }
    if (mesh->vertexNum < 0) {
        message(kError, "%s: the mesh's vertex count %d is negative; nothing moved\n", name, mesh->vertexNum);
        return false;
    }
    if (mesh->vertexNum > 0 && !mesh->vertexTable) {
        message(kError, "%s: the mesh has %d vertices but no vertex table; nothing moved\n", name, mesh->vertexNum);
        return false;
    }
    return true;
}

// Applies move to every vertex, or to none when some result would not be finite.
template <class Move>
void moveAll(const char* name, MeshRecord* mesh, Move move) {
    float* const v = mesh->vertexTable;
    for (int i = 0; i < mesh->vertexNum; ++i) {
        float p[3] = {v[3 * size_t(i)], v[3 * size_t(i) + 1], v[3 * size_t(i) + 2]};
        move(p);
        if (!finite3(p)) {
            message(kError, "%s: vertex %d (from 0) would not be a finite point; nothing moved\n", name, i);
            return;
        }
    }
    for (int i = 0; i < mesh->vertexNum; ++i) move(v + 3 * size_t(i));
}

void rotation(MeshRecord* mesh, const float axis[3], float angle) {
    if (!movable("Rotation", mesh)) return;
    if (!axis) {
        message(kError, "Rotation: no axis given; nothing moved\n");
        return;
    }
    if (!finite3(axis) || !std::isfinite(angle)) {
        message(kError, "Rotation: the axis (%g, %g, %g) or the angle %g is not finite; nothing moved\n",
                double(axis[0]), double(axis[1]), double(axis[2]), double(angle));
        return;
    }
    const double ax = axis[0], ay = axis[1], az = axis[2];
    const double length = std::sqrt(ax * ax + ay * ay + az * az);
    if (!(length > 0.0)) {
        message(kError, "Rotation: the axis has zero length; nothing moved\n");
        return;
    }
    const double theta = double(angle) * 0.0174532922222;
    const double c = std::cos(theta), s = std::sin(theta), t = 1.0 - c;
    const double ux = ax / length, uy = ay / length, uz = az / length;
    const float m[3][3] = {
        {float(t * ux * ux + c), float(t * ux * uy - s * uz), float(t * ux * uz + s * uy)},
        {float(t * ux * uy + s * uz), float(t * uy * uy + c), float(t * uy * uz - s * ux)},
        {float(t * ux * uz - s * uy), float(t * uy * uz + s * ux), float(t * uz * uz + c)},
    };
    moveAll("Rotation", mesh, [&](float* p) {
        const float x = p[0], y = p[1], z = p[2];
        p[0] = m[0][0] * x + m[0][1] * y + m[0][2] * z;
        p[1] = m[1][0] * x + m[1][1] * y + m[1][2] * z;
        p[2] = m[2][0] * x + m[2][1] * y + m[2][2] * z;
    });
}

void translation(MeshRecord* mesh, float dx, float dy, float dz) {
    if (!movable("Translation", mesh)) return;
    if (!(std::isfinite(dx) && std::isfinite(dy) && std::isfinite(dz))) {
        message(kError, "Translation: the offset (%g, %g, %g) is not finite; nothing moved\n", double(dx), double(dy),
                double(dz));
        return;
    }
    moveAll("Translation", mesh, [&](float* p) {
        p[0] += dx;
        p[1] += dy;
        p[2] += dz;
    });
}

}  // namespace

extern "C" {

TORV_API void Rotation(MeshRecord* mesh, const float axis[3], float angle) {
    torv::guarded("Rotation", 0, [&] { rotation(mesh, axis, angle); return 1; });
}

TORV_API void Translation(MeshRecord* mesh, float dx, float dy, float dz) {
    torv::guarded("Translation", 0, [&] { translation(mesh, dx, dy, dz); return 1; });
}

}  // extern "C"
