// The mesh formats torv reads and writes, each in a file of its own
// (format_stl.cpp, format_obj.cpp, format_ply.cpp, format_off.cpp,
// format_3mf.cpp). Readers take the whole file's bytes (already inflated when
// it was gzip-compressed) and refuse with a bad-input failure that names the
// file and the reason; writers give the file's bytes.
#pragma once

#include <string>
#include <vector>

#include "torv/torv.h"

namespace torvcli {

enum class MeshFormat { STL, OBJ, PLY, OFF, ThreeMF };

// Triangles over a vertex table, as read from a file.
struct MeshTables {
    std::vector<float> v;     // x, y, z per vertex
    std::vector<unsigned> f;  // three vertex numbers per triangle
};

const char* formatName(MeshFormat f);  // "STL", "OBJ", "PLY", "OFF", "3MF"
// From a name's extension ("stl", "obj", "ply", "off", "3mf", any case); false when unknown.
bool formatFromName(const std::string& name, MeshFormat& f);
// Indexed formats store shared vertices; STL stores every triangle's corners.
inline bool isIndexed(MeshFormat f) { return f != MeshFormat::STL; }

[[noreturn]] void refuseMeshFile(const std::string& name, const std::string& why);

// Polygon corners (vertex numbers into v) to triangles appended to f: a fan
// when the polygon is convex, ear clipping otherwise. False for a polygon
// that cannot be cut into triangles (fewer than three distinct corners).
bool triangulatePolygon(const std::vector<float>& v, const std::vector<unsigned>& corners, std::vector<unsigned>& f);

MeshTables readSTL(const std::string& bytes, const std::string& name);
MeshTables readOBJ(const std::string& bytes, const std::string& name);
MeshTables readPLY(const std::string& bytes, const std::string& name);
MeshTables readOFF(const std::string& bytes, const std::string& name);
MeshTables read3MF(const std::string& bytes, const std::string& name);

std::string writeSTL(const MeshRecord& m);  // binary, normals from the corners
std::string writeOBJ(const MeshRecord& m);
std::string writePLY(const MeshRecord& m, bool ascii);
std::string writeOFF(const MeshRecord& m);
// Throws a failure when the 3MF library refuses the mesh.
std::string write3MF(const MeshRecord& m);

// Whether this build reads and writes 3MF (lib3mf found when it was built).
bool have3MF();

}  // namespace torvcli
