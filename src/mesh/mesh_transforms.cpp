// Rotation about an axis through the world origin and translation, in place.
#include <cmath>

#include "device/call_scope.h"
#include "torv/torv.h"

extern "C" {

static void rotation(MeshRecord* mesh, const float axis[3], float angle) {
    const double ax = axis[0], ay = axis[1], az = axis[2];
    const double length = std::sqrt(ax * ax + ay * ay + az * az);
    if (!(length > 0.0)) return;  // no axis to turn about
    const double theta = double(angle) * 0.0174532922222;
    const double c = std::cos(theta), s = std::sin(theta), t = 1.0 - c;
    const double ux = ax / length, uy = ay / length, uz = az / length;
    const float m[3][3] = {
        {float(t * ux * ux + c), float(t * ux * uy - s * uz), float(t * ux * uz + s * uy)},
        {float(t * ux * uy + s * uz), float(t * uy * uy + c), float(t * uy * uz - s * ux)},
        {float(t * ux * uz - s * uy), float(t * uy * uz + s * ux), float(t * uz * uz + c)},
    };
    float* v = mesh->vertexTable;
    for (int i = 0; i < mesh->vertexNum; ++i, v += 3) {
        const float x = v[0], y = v[1], z = v[2];
        v[0] = m[0][0] * x + m[0][1] * y + m[0][2] * z;
        v[1] = m[1][0] * x + m[1][1] * y + m[1][2] * z;
        v[2] = m[2][0] * x + m[2][1] * y + m[2][2] * z;
    }
}

static void translation(MeshRecord* mesh, float dx, float dy, float dz) {
    float* v = mesh->vertexTable;
    for (int i = 0; i < mesh->vertexNum; ++i, v += 3) {
        v[0] += dx;
        v[1] += dy;
        v[2] += dz;
    }
}

TORV_API void Rotation(MeshRecord* mesh, const float axis[3], float angle) {
    torv::guarded("Rotation", 0, [&] { rotation(mesh, axis, angle); return 1; });
}

TORV_API void Translation(MeshRecord* mesh, float dx, float dy, float dz) {
    torv::guarded("Translation", 0, [&] { translation(mesh, dx, dy, dz); return 1; });
}

}  // extern "C"
