// Mesh files by extension: STL (binary or text), OBJ, PLY, OFF and 3MF, each
// optionally gzip-compressed (NAME.EXT.gz), or "-" for standard input or
// output in the format given by --format. Read with a reason for every
// refusal and written completely or not at all.
#pragma once

#include <string>

#include "mesh_checks.h"
#include "mesh_formats.h"
#include "torv/torv.h"

namespace torvcli {

// How files are told apart and written, set once from the command line.
struct MeshFileSettings {
    std::string format;  // for "-": stl, obj, ply, off, 3mf, with ".gz" for compressed
    bool ascii = false;  // PLY as text
    bool weld = true;    // indexed formats share vertices
};
void setMeshFileSettings(const MeshFileSettings& s);

struct FileKind {
    MeshFormat format;
    bool gz = false;
    bool stdio = false;
};

// Throws a usage failure for an unknown extension (or "-" without --format).
FileKind fileKindOf(const std::string& path);
inline MeshFormat formatOf(const std::string& path) { return fileKindOf(path).format; }
// A format name for --format ("ply", "stl.gz", ...); false when unknown.
bool parseFormatOption(const std::string& value, FileKind& kind);

// Throws a bad-input failure naming the file and why it cannot be read.
OwnedMesh readMesh(const std::string& path);
// Refuses early an output whose folder does not exist or cannot be written.
void checkOutputPath(const std::string& path);
// The same for any output file (a picture): its folder and that it is no folder.
void checkOutputFolder(const std::string& path);
// Replaces the file only with a complete one; its temporary is removed should
// a signal end the process meanwhile. A mesh without triangles is refused and
// nothing is written. Indexed formats are written welded unless the settings
// say otherwise; STL and OBJ files go through the library's writers.
void writeMesh(const std::string& path, const MeshRecord& mesh);

}  // namespace torvcli
