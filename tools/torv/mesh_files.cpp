#include "mesh_files.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "stages.h"

namespace torvcli {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

[[noreturn]] void refuseFile(const std::string& path, const std::string& why) {
    throw Failure{kBadInput, "cannot read '" + path + "': " + why, ""};
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The library's reason for its last refusal, without the export's name and
// the file name it repeats: "ImportSTLFile: 'a.stl': truncated: ..." gives "truncated: ...".
std::string libraryReason(const char* exportName, const std::string& path) {
    std::string why = TORVLastError();
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    for (const std::string& prefix : {std::string(exportName) + ": '" + path + "': ", std::string(exportName) + ": "})
        if (why.compare(0, prefix.size(), prefix) == 0) return why.substr(prefix.size());
    return "the library gave no reason";  // the last error is another call's
}

// The library's temporary while it writes `path` (see ExportSTLFile in torv.h).
std::string libraryTemporary(const std::string& path) {
    std::string target = path;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            target = real;
            free(real);
        }
    }
    const size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > 200) base.resize(200);
    return (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + "." + base + "." +
           std::to_string(getpid()) + ".part";
}

}  // namespace

MeshFormat formatOf(const std::string& path) {
    const std::string l = lower(path);
    if (endsWith(l, ".stl")) return MeshFormat::STL;
    if (endsWith(l, ".obj")) return MeshFormat::OBJ;
    throw Failure{kUsage, "'" + path + "': unknown mesh format; the name must end in .stl or .obj", ""};
}

OwnedMesh readMesh(const std::string& path) {
    const MeshFormat format = formatOf(path);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) refuseFile(path, errno == ENOENT ? "the file is missing" : strerror(errno));
    if (S_ISDIR(st.st_mode)) refuseFile(path, "it is a folder, not a mesh file");
    if (!S_ISREG(st.st_mode)) refuseFile(path, "it is not a regular file");
    FILE* probe = fopen(path.c_str(), "rb");
    if (!probe) refuseFile(path, strerror(errno));
    if (st.st_size == 0) {
        fclose(probe);
        refuseFile(path, "the file is empty");
    }
    fclose(probe);
    OwnedMesh m;
    MeshRecord r{};
    const char* exportName = format == MeshFormat::STL ? "ImportSTLFile" : "ImportOBJFile";
    const int ok = format == MeshFormat::STL ? ImportSTLFile(path.c_str(), &r) : ImportOBJFile(path.c_str(), &r);
    if (!ok) refuseFile(path, libraryReason(exportName, path));
    m.r = r;
    if (m.r.faceNum <= 0 || m.r.vertexNum <= 0) refuseFile(path, "holds no triangles");
    const long long badFace = firstFaceOutOfRange(m.r);
    if (badFace >= 0) refuseFile(path, "faces out of range: face " + std::to_string(badFace + 1) +
                                           " refers to a vertex beyond the " + std::to_string(m.r.vertexNum) +
                                           " vertices");
    const long long badVertex = firstNonFiniteVertex(m.r);
    if (badVertex >= 0)
        refuseFile(path, "malformed: vertex " + std::to_string(badVertex + 1) +
                             " has a coordinate that is not a finite number");
    return m;
}

void checkOutputPath(const std::string& path) {
    formatOf(path);
    const std::string folder = folderOf(path);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Failure{kBadInput, "cannot write '" + path + "': the folder '" + folder + "' does not exist", ""};
    if (access(folder.c_str(), W_OK) != 0)
        throw Failure{kBadInput, "cannot write '" + path + "': the folder '" + folder + "' is not writable", ""};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw Failure{kBadInput, "cannot write '" + path + "': it is a folder", ""};
}

void writeMesh(const std::string& path, const MeshRecord& mesh) {
    const MeshFormat format = formatOf(path);
    if (mesh.faceNum <= 0)
        throw Failure{kRefused, "the result has no triangles; nothing was written to '" + path + "'", ""};
    checkOutputPath(path);
    // The library replaces the file only with a complete one; should a signal
    // end the process while it writes, its temporary goes with the process.
    const std::string temp = libraryTemporary(path);
    registerTemporary(temp);
    const char* exportName = format == MeshFormat::STL ? "ExportSTLFile" : "ExportOBJFile";
    const int ok = format == MeshFormat::STL ? ExportSTLFile(path.c_str(), &mesh) : ExportOBJFile(path.c_str(), &mesh);
    forgetTemporary(temp);
    if (!ok) {
        const std::string why = libraryReason(exportName, path);
        throw Failure{kBadInput, why.compare(0, 13, "cannot write ") == 0 ? why : "cannot write '" + path + "': " + why,
                      ""};
    }
}

}  // namespace torvcli
