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

// Why the library refused an STL file, from its first bytes and its size.
std::string stlRefusal(FILE* f, long long size) {
    unsigned char head[84] = {0};
    const size_t got = fread(head, 1, sizeof head, f);
    const bool text = got >= 5 && memcmp(head, "solid", 5) == 0;
    int32_t count = 0;
    if (got >= 84) memcpy(&count, head + 80, 4);
    const bool binarySize = got >= 84 && count > 0 && size == 84 + 50LL * count;
    if (text && !binarySize)
        return "malformed text STL (expected 'facet normal', 'outer loop', three 'vertex x y z' lines, "
               "'endloop', 'endfacet' per facet, and 'endsolid' at the end)";
    if (size < 84)
        return "truncated: " + std::to_string(size) + " bytes, shorter than the 84-byte header of a binary STL";
    if (count <= 0) return "holds no facets (the facet count is " + std::to_string(count) + ")";
    if (size < 84 + 50LL * count)
        return "truncated: the header announces " + std::to_string(count) + " facets (" +
               std::to_string(84 + 50LL * count) + " bytes) but the file has " + std::to_string(size) + " bytes";
    return "the library could not read it (out of memory?)";
}

// First whitespace-delimited token of a line.
std::string firstToken(const char* line) {
    while (*line && isspace(static_cast<unsigned char>(*line))) ++line;
    const char* e = line;
    while (*e && !isspace(static_cast<unsigned char>(*e))) ++e;
    return std::string(line, e);
}

// Corner tokens of a face line: the tokens after the first, split at blanks and line ends.
std::vector<std::string> faceCorners(const std::string& line) {
    std::vector<std::string> tokens;
    size_t p = 0;
    while (p < line.size()) {
        while (p < line.size() && (line[p] == ' ' || line[p] == '\n' || line[p] == '\r')) ++p;
        size_t e = p;
        while (e < line.size() && line[e] != ' ' && line[e] != '\n' && line[e] != '\r') ++e;
        if (e > p) tokens.push_back(line.substr(p, e - p));
        p = e;
    }
    if (!tokens.empty()) tokens.erase(tokens.begin());
    return tokens;
}

// Why the library refused an OBJ file, checked in the library's order: faces
// of more than three corners, then no vertex or no triangle, then the first
// line that cannot be stored.
std::string objRefusal(FILE* f) {
    std::vector<std::string> lines;
    std::string line;
    char buf[4096];
    while (fgets(buf, sizeof buf, f)) {
        line += buf;
        if (line.back() == '\n') {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(line);
    long long vertices = 0, faces = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string kind = firstToken(lines[i].c_str());
        if (kind == "v") ++vertices;
        if (kind != "f") continue;
        const size_t corners = faceCorners(lines[i]).size();
        if (corners > 3)
            return "line " + std::to_string(i + 1) + ": a face of " + std::to_string(corners) +
                   " corners; only triangles are supported";
        if (corners == 3) ++faces;
    }
    if (vertices == 0) return "holds no vertex ('v x y z' lines)";
    if (faces == 0) return "holds no triangle ('f a b c' lines)";
    long long seen = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string kind = firstToken(lines[i].c_str());
        if (kind == "v") {
            double x, y, z;
            char tok[8];
            if (sscanf(lines[i].c_str(), " %7s %lf %lf %lf", tok, &x, &y, &z) != 4)
                return "line " + std::to_string(i + 1) + ": a vertex needs three numbers";
            ++seen;
        } else if (kind == "f") {
            const std::vector<std::string> corners = faceCorners(lines[i]);
            if (corners.size() != 3) continue;
            for (const std::string& c : corners) {
                const long n = strtol(c.c_str(), nullptr, 10);
                const long long idx = n > 0 ? n - 1 : seen + n;
                if (n == 0 || idx < 0 || idx >= (n > 0 ? vertices : seen))
                    return "faces out of range: line " + std::to_string(i + 1) + " refers to vertex " + c +
                           (n > 0 ? " of " + std::to_string(vertices) : " with " + std::to_string(seen) + " read") +
                           " vertices";
            }
        }
    }
    return "the library could not read it (a line longer than 254 characters, or out of memory?)";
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
    OwnedMesh m;
    MeshRecord r{};
    const int ok = format == MeshFormat::STL ? ImportSTLFile(path.c_str(), &r) : ImportOBJFile(path.c_str(), &r);
    if (!ok) {
        const std::string why = format == MeshFormat::STL ? stlRefusal(probe, st.st_size) : objRefusal(probe);
        fclose(probe);
        refuseFile(path, why);
    }
    fclose(probe);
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
    const std::string folder = folderOf(path);
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string temp = folder + "/." + base + "." + std::to_string(getpid()) + ".part";
    registerTemporary(temp);
    const int ok = format == MeshFormat::STL ? ExportSTLFile(temp.c_str(), &mesh) : ExportOBJFile(temp.c_str(), &mesh);
    if (!ok) {
        unlink(temp.c_str());
        forgetTemporary(temp);
        throw Failure{kBadInput, "cannot write '" + path + "': writing failed (disk full?)", ""};
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const std::string why = strerror(errno);
        unlink(temp.c_str());
        forgetTemporary(temp);
        throw Failure{kBadInput, "cannot write '" + path + "': " + why, ""};
    }
    forgetTemporary(temp);
}

}  // namespace torvcli
