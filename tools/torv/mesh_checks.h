// Meshes owned by torv, and what can be told of a mesh from its tables alone.
#pragma once

#include <string>
#include <vector>

#include "torv/torv.h"

namespace torvcli {

// A mesh record whose tables torv owns (malloc'd, as the library's are).
class OwnedMesh {
public:
    OwnedMesh() = default;
    OwnedMesh(const std::vector<float>& vertices, const std::vector<unsigned>& faces);
    ~OwnedMesh() { release(); }
    OwnedMesh(OwnedMesh&& o) noexcept : r(o.r) { o.r = MeshRecord{}; }
    OwnedMesh& operator=(OwnedMesh&& o) noexcept;
    OwnedMesh(const OwnedMesh&) = delete;
    OwnedMesh& operator=(const OwnedMesh&) = delete;
    void release();
    MeshRecord r{};
};

struct MeshSummary {
    long long faces = 0, vertices = 0, weldedVertices = 0;
    float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    long long edges = 0;             // undirected, after welding
    long long boundaryEdges = 0;     // used by one face only
    long long overusedEdges = 0;     // used by more than two faces
    long long misorientedEdges = 0;  // used twice in the same direction
    long long degenerateFaces = 0;   // two corners welded together
    double volume = 0;               // signed: positive when the faces point outwards
    long long shells = 0;            // connected components, after welding
    long long inwardShells = 0;      // shells of negative signed volume
    bool closed() const { return edges > 0 && boundaryEdges == 0 && overusedEdges == 0; }
    bool oriented() const { return closed() && misorientedEdges == 0; }
};

// The record must be valid: every face index below vertexNum.
MeshSummary summarize(const MeshRecord& m);

// Index of the first face with a corner outside the vertex table, or -1.
long long firstFaceOutOfRange(const MeshRecord& m);
// Index of the first vertex with a coordinate that is not finite, or -1.
long long firstNonFiniteVertex(const MeshRecord& m);

}  // namespace torvcli
