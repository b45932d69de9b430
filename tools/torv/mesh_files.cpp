#include "mesh_files.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "byte_files.h"
#include "mesh_compact.h"
#include "stages.h"

namespace torvcli {

namespace {

MeshFileSettings gSettings;

std::string lower(std::string s) {
    for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string shown(const std::string& path) { return path == "-" ? std::string("standard input") : path; }

// The library's reason for its last refusal, without the export's name and
// the file name it repeats: "ImportSTLFile: 'a.stl': truncated: ..." gives "truncated: ...".
std::string libraryReason(const char* exportName, const std::string& path) {
    std::string why = TORVLastError();
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    for (const std::string& prefix : {std::string(exportName) + ": '" + path + "': ", std::string(exportName) + ": "})
        if (why.compare(0, prefix.size(), prefix) == 0) return why.substr(prefix.size());
    return "the library gave no reason";  // the last error is another call's
}

void checkTables(const std::string& path, const OwnedMesh& m) {
    if (m.r.faceNum <= 0 || m.r.vertexNum <= 0) refuseMeshFile(path, "holds no triangles");
    const long long badFace = firstFaceOutOfRange(m.r);
    if (badFace >= 0)
        refuseMeshFile(path, "faces out of range: face " + std::to_string(badFace + 1) + " refers to a vertex beyond the " +
                                 std::to_string(m.r.vertexNum) + " vertices");
    const long long badVertex = firstNonFiniteVertex(m.r);
    if (badVertex >= 0)
        refuseMeshFile(path, "malformed: vertex " + std::to_string(badVertex + 1) +
                                 " has a coordinate that is not a finite number");
}

}  // namespace

void refuseMeshFile(const std::string& name, const std::string& why) {
    throw Failure{kBadInput, "cannot read '" + shown(name) + "': " + why, ""};
}

const char* formatName(MeshFormat f) {
    switch (f) {
        case MeshFormat::STL: return "STL";
        case MeshFormat::OBJ: return "OBJ";
        case MeshFormat::PLY: return "PLY";
        case MeshFormat::OFF: return "OFF";
        case MeshFormat::ThreeMF: return "3MF";
    }
    return "?";
}

bool formatFromName(const std::string& name, MeshFormat& f) {
    const std::string l = lower(name);
    const struct {
        const char* ext;
        MeshFormat format;
    } known[] = {{"stl", MeshFormat::STL}, {"obj", MeshFormat::OBJ}, {"ply", MeshFormat::PLY},
                 {"off", MeshFormat::OFF}, {"3mf", MeshFormat::ThreeMF}};
    for (const auto& k : known)
        if (l == k.ext) {
            f = k.format;
            return true;
        }
    return false;
}

void setMeshFileSettings(const MeshFileSettings& s) { gSettings = s; }

bool parseFormatOption(const std::string& value, FileKind& kind) {
    std::string v = lower(value);
    kind.gz = endsWith(v, ".gz");
    if (kind.gz) v.resize(v.size() - 3);
    return formatFromName(v, kind.format);
}

FileKind fileKindOf(const std::string& path) {
    FileKind k;
    if (path == "-") {
        if (gSettings.format.empty())
            throw Failure{kUsage, "'-' (standard input or output) needs --format stl|obj|ply|off|3mf", ""};
        parseFormatOption(gSettings.format, k);  // checked when the options were read
        k.stdio = true;
        return k;
    }
    std::string l = lower(path);
    k.gz = endsWith(l, ".gz");
    if (k.gz) l.resize(l.size() - 3);
    const size_t dot = l.rfind('.'), slash = l.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || !formatFromName(l.substr(dot + 1), k.format))
        throw Failure{kUsage,
                      "'" + path + "': unknown mesh format; the name must end in .stl, .obj, .ply, .off or .3mf "
                      "(each also with .gz), or be '-' with --format",
                      ""};
    if (k.format == MeshFormat::ThreeMF && !have3MF())
        throw Failure{kUsage, "'" + path + "': this torv was built without lib3mf, so it reads and writes no 3MF", ""};
    return k;
}

OwnedMesh readMesh(const std::string& path) {
    const FileKind kind = fileKindOf(path);
    OwnedMesh m;
    if (kind.format == MeshFormat::STL && !kind.gz && !kind.stdio) {
        // Plain STL files: the library's reader, with its reasons.
        if (!isGzip(readHead(path, 2))) {
            MeshRecord r{};
            if (!ImportSTLFile(path.c_str(), &r)) refuseMeshFile(path, libraryReason("ImportSTLFile", path));
            m.r = r;
            checkTables(path, m);
            return m;
        }
    }
    std::string bytes = readBytes(path);
    if (isGzip(bytes)) bytes = gunzip(bytes, shown(path));
    else if (kind.gz) refuseMeshFile(path, "the name ends in .gz but the data is not gzip-compressed");
    MeshTables t;
    switch (kind.format) {
        case MeshFormat::STL: t = readSTL(bytes, path); break;
        case MeshFormat::OBJ: t = readOBJ(bytes, path); break;
        case MeshFormat::PLY: t = readPLY(bytes, path); break;
        case MeshFormat::OFF: t = readOFF(bytes, path); break;
        case MeshFormat::ThreeMF: t = read3MF(bytes, path); break;
    }
    if (t.f.size() / 3 > size_t(INT32_MAX) || t.v.size() / 3 > size_t(INT32_MAX))
        refuseMeshFile(path, "more than 2^31-1 triangles or vertices");
    m = OwnedMesh(t.v, t.f);
    checkTables(path, m);
    return m;
}

void checkOutputPath(const std::string& path) {
    fileKindOf(path);
    checkOutputFolder(path);
}

void checkOutputFolder(const std::string& path) {
    if (path == "-") return;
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
    const FileKind kind = fileKindOf(path);
    if (mesh.faceNum <= 0)
        throw Failure{kRefused, "the result has no triangles; nothing was written to '" + path + "'", ""};
    checkOutputPath(path);
    OwnedMesh welded;
    const MeshRecord* out = &mesh;
    if (isIndexed(kind.format) && gSettings.weld) {
        welded = weldVertices(mesh);
        out = &welded.r;
    }
    if ((kind.format == MeshFormat::STL || kind.format == MeshFormat::OBJ) && !kind.gz && !kind.stdio) {
        // The library replaces the file only with a complete one; should a
        // signal end the process while it writes, its temporary goes with it.
        const std::string temp = temporaryFor(path);
        registerTemporary(temp);
        const bool stl = kind.format == MeshFormat::STL;
        const int ok = stl ? ExportSTLFile(path.c_str(), out) : ExportOBJFile(path.c_str(), out);
        forgetTemporary(temp);
        if (!ok) {
            const std::string why = libraryReason(stl ? "ExportSTLFile" : "ExportOBJFile", path);
            throw Failure{kBadInput, why.compare(0, 13, "cannot write ") == 0 ? why : "cannot write '" + path + "': " + why,
                          ""};
        }
        return;
    }
    std::string bytes;
    try {
        switch (kind.format) {
            case MeshFormat::STL: bytes = writeSTL(*out); break;
            case MeshFormat::OBJ: bytes = writeOBJ(*out); break;
            case MeshFormat::PLY: bytes = writePLY(*out, gSettings.ascii); break;
            case MeshFormat::OFF: bytes = writeOFF(*out); break;
            case MeshFormat::ThreeMF: bytes = write3MF(*out); break;
        }
    } catch (const std::runtime_error& e) {
        throw Failure{kBadInput, "cannot write '" + path + "': " + e.what(), ""};
    }
    if (kind.gz) bytes = gzip(bytes);
    writeBytes(path, bytes);
}

}  // namespace torvcli
