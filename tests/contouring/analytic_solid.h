// Solids "sampled" on the CPU from analytic shapes: each ray's crossings are
// computed exactly, so the contouring stages can be checked against the shape.
#pragma once

#include <array>
#include <functional>
#include <vector>

#include "common/meshes.h"

namespace torvtest {

using Vec3d = std::array<double, 3>;

// One crossing of a ray: world coordinate along the ray's axis and outward unit normal.
struct Crossing {
    double w;
    Vec3d n;
};

// Crossings of the ray through (column coordinate cu, row coordinate cv) along axis d,
// ascending, entering and leaving alternating.
using Shape = std::function<void(int d, double cu, double cv, std::vector<Crossing>& out)>;

// Intersection of half-spaces n.p <= offset (n need not be unit).
struct Plane {
    Vec3d n;
    double offset;
};
Shape convex(std::vector<Plane> planes);
Shape boxShape(Vec3d lo, Vec3d hi);
Shape sphereShape(Vec3d centre, double r);

// A solid of res^3 rays with the given first ray centre and spacing.
HostSolid sampleShape(const Shape& shape, int res, Vec3d origin, double gridWidth);

// A solid on a cubic grid around [lo, hi] with two empty rays of margin on each side.
HostSolid sampleShapeInBox(const Shape& shape, int res, Vec3d lo, Vec3d hi);

// Signed distance of p to a convex polytope's boundary, exact enough near faces
// (max of plane distances; exact outside near faces and everywhere inside).
double convexDistance(const std::vector<Plane>& planes, Vec3d p);

}  // namespace torvtest
