// OBJ: vertex ("v") and face ("f") lines; faces of more than three corners
// are triangulated, corners may be "i", "i/t", "i//n" or "i/t/n" with
// negative numbers counting back from the last vertex; other lines (normals,
// texture coordinates, groups, materials, lines, points) are skipped.
#include <cstdio>
#include <string>
#include <vector>

#include "mesh_formats.h"
#include "text_tokens.h"

namespace torvcli {

MeshTables readOBJ(const std::string& bytes, const std::string& name) {
    MeshTables t;
    struct Face {
        long line;
        std::vector<long long> corners;  // 1-based after resolving negative numbers
    };
    std::vector<Face> faces;
    std::string word;
    forEachLine(bytes, [&](long line, const std::string& text) {
        TextTokens tok(text, true);
        if (!tok.next(word)) return true;
        if (word == "v") {
            for (int k = 0; k < 3; ++k) {
                double x;
                if (!tok.number(x)) refuseMeshFile(name, "line " + std::to_string(line) + ": a vertex needs three numbers");
                t.v.push_back(float(x));
            }
        } else if (word == "f") {
            Face face{line, {}};
            const long long seen = (long long)(t.v.size() / 3);
            while (tok.next(word)) {
                const std::string number = word.substr(0, word.find('/'));
                char* end = nullptr;
                const long long i = strtoll(number.c_str(), &end, 10);
                if (number.empty() || *end || i == 0)
                    refuseMeshFile(name, "line " + std::to_string(line) + ": '" + word + "' is not a vertex number");
                face.corners.push_back(i < 0 ? seen + 1 + i : i);
            }
            if (face.corners.size() < 3)
                refuseMeshFile(name, "line " + std::to_string(line) + ": a face needs at least three corners");
            faces.push_back(std::move(face));
        }
        return true;
    });
    if (t.v.empty()) refuseMeshFile(name, "holds no vertex");
    const long long n = (long long)(t.v.size() / 3);
    std::vector<unsigned> corners;
    for (const Face& face : faces) {
        corners.clear();
        for (long long c : face.corners) {
            if (c < 1 || c > n)
                refuseMeshFile(name, "faces out of range: line " + std::to_string(face.line) + " refers to vertex " +
                                         std::to_string(c) + " of " + std::to_string(n) + " vertices");
            corners.push_back(unsigned(c - 1));
        }
        // A face whose corners all coincide in number adds nothing.
        triangulatePolygon(t.v, corners, t.f);
    }
    if (t.f.empty()) refuseMeshFile(name, "holds no faces");
    return t;
}

std::string writeOBJ(const MeshRecord& m) {
    std::string out = "# written by torv\n";
    char line[128];
    for (int i = 0; i < m.vertexNum; ++i) {
        const float* p = m.vertexTable + 3 * size_t(i);
        out.append(line, size_t(snprintf(line, sizeof line, "v %.9g %.9g %.9g\n", p[0], p[1], p[2])));
    }
    for (int i = 0; i < m.faceNum; ++i) {
        const unsigned* f = m.faceTable + 3 * size_t(i);
        out.append(line, size_t(snprintf(line, sizeof line, "f %u %u %u\n", f[0] + 1, f[1] + 1, f[2] + 1)));
    }
    return out;
}

}  // namespace torvcli
