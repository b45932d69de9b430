// Mesh files by extension (.stl binary or text, .obj), read with a reason
// for every refusal and written completely or not at all.
#pragma once

#include <string>

#include "mesh_checks.h"
#include "torv/torv.h"

namespace torvcli {

enum class MeshFormat { STL, OBJ };

// Throws a usage failure for an unknown extension.
MeshFormat formatOf(const std::string& path);
// Throws a bad-input failure naming the file and why it cannot be read.
OwnedMesh readMesh(const std::string& path);
// Refuses early an output whose folder does not exist or cannot be written.
void checkOutputPath(const std::string& path);
// Writes through the library, which replaces the file only with a complete
// one; its temporary is removed should a signal end the process meanwhile. A
// mesh without triangles is refused and nothing is written.
void writeMesh(const std::string& path, const MeshRecord& mesh);

}  // namespace torvcli
