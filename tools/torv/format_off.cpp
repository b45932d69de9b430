// OFF (text): a header word OFF (or COFF, NOFF, CNOFF, STOFF: the extra
// per-vertex numbers are skipped), the vertex, face and edge counts, one
// vertex per line (x y z first), one face per line (corner count, then the
// corners, then an optional colour). '#' starts a comment.
#include <cstdio>
#include <string>
#include <vector>

#include "mesh_formats.h"
#include "text_tokens.h"

namespace torvcli {

// Turns OFF text into vertex and triangle tables, and a mesh record back into OFF text. Reading
// first reduces the input to its meaningful lines, each kept with its original number for error
// messages. A single index, at, then walks them through header, counts, vertices and faces, while
// split refills the shared list words from the current line. The counts are checked against the
// lines left before any vertex is read, and the later loops rely on that to stay inside the list.
// Polygons go through triangulatePolygon, so the face table holds only triangles.
MeshTables readOFF(const std::string& bytes, const std::string& name) {
    // Meaningful lines: comments and blank lines dropped.
    std::vector<std::pair<long, std::string>> lines;
    forEachLine(bytes, [&](long number, const std::string& text) {
        // Without a '#', find gives npos and substr keeps the whole line.
        const std::string body = text.substr(0, text.find('#'));
        for (char c : body)
            if (!isSpace(c)) {
                lines.emplace_back(number, body);
                break;
            }
        return true;
    });
    if (lines.empty()) refuseMeshFile(name, "the file holds nothing");
    size_t at = 0;
    std::vector<std::string> words;
    auto split = [&](const std::string& text) {
        words.clear();
        TextTokens tok(text);
        std::string w;
        while (tok.next(w)) words.push_back(w);
    };
    split(lines[0].second);
    const std::string head = words[0];
    if (head.size() < 3 || !equalsIgnoringCase(head.substr(head.size() - 3), "OFF"))
        refuseMeshFile(name, "not an OFF file: it does not start with 'OFF'");
    if (head.size() > 3 && head.find_first_of("0123456789") != std::string::npos)
        refuseMeshFile(name, "'" + head + "': only three-dimensional OFF is read");
    // With the header word gone, anything left on its line is taken as the counts, so both "OFF 8
    // 6 0" and "OFF" followed by "8 6 0" are read.
    words.erase(words.begin());
    if (!words.empty() && equalsIgnoringCase(words[0], "BINARY")) refuseMeshFile(name, "binary OFF is not read");
    if (words.empty()) {
        if (++at >= lines.size()) refuseMeshFile(name, "the counts of vertices and faces are missing");
        split(lines[at].second);
    }
    // Parsed as doubles, then compared with their whole-number cast to turn away values such as
    // 8.5. The edge count is not looked at.
    double nv = -1, nf = -1;
    if (words.size() < 2 || !parseNumber(words[0], nv) || !parseNumber(words[1], nf) || nv < 0 || nf < 0 ||
        nv != double((long long)nv) || nf != double((long long)nf))
        refuseMeshFile(name, "line " + std::to_string(lines[at].first) + ": the counts of vertices and faces are missing");
    // Each vertex and face takes a line of its own.
    if (nv + nf > double(lines.size() - at - 1))
        refuseMeshFile(name, "truncated: the header announces " + std::to_string((long long)nv) + " vertices and " +
                                 std::to_string((long long)nf) + " faces, the file has " +
                                 std::to_string(lines.size() - at - 1) + " more lines");
    MeshTables t;
    t.v.reserve(3 * size_t(nv));
    for (long long i = 0; i < (long long)nv; ++i) {
        const auto& [number, text] = lines[++at];
        split(text);
        for (int k = 0; k < 3; ++k) {
            double x;
            if (size_t(k) >= words.size() || !parseNumber(words[size_t(k)], x))
                refuseMeshFile(name, "line " + std::to_string(number) + ": a vertex needs three numbers");
            t.v.push_back(float(x));
        }
    }
    std::vector<unsigned> corners;
    for (long long i = 0; i < (long long)nf; ++i) {
        const auto& [number, text] = lines[++at];
        split(text);
        double count;
        // The line must hold the count and that many corners: "4 0 1 2 3" has 5 words for a count
        // of 4. Extra words, such as a colour, are ignored.
        if (words.empty() || !parseNumber(words[0], count) || count < 3 || count != double((long long)count) ||
            count + 1 > double(words.size()))
            refuseMeshFile(name, "line " + std::to_string(number) + ": a face needs its corner count and corners");
        corners.clear();
        for (size_t k = 1; k <= size_t(count); ++k) {
            double c;
            // OFF corners already count from 0, so they are stored unchanged; nv itself is the
            // first number out of range.
            if (!parseNumber(words[k], c) || c < 0 || c >= nv || c != double((long long)c))
                refuseMeshFile(name, "faces out of range: line " + std::to_string(number) + " refers to vertex '" +
                                         words[k] + "' of " + std::to_string((long long)nv) + " (numbered from 0)");
            corners.push_back(unsigned(c));
        }
        triangulatePolygon(t.v, corners, t.f);
    }
    if (t.f.empty()) refuseMeshFile(name, "holds no faces");
    return t;
}

std::string writeOFF(const MeshRecord& m) {
    // The last 0 is the edge count. The '#' line may stand before the counts because readOFF drops
    // comments first.
    std::string out = "OFF\n# written by torv\n" + std::to_string(m.vertexNum) + " " + std::to_string(m.faceNum) + " 0\n";
    char line[128];
    for (int i = 0; i < m.vertexNum; ++i) {
        const float* p = m.vertexTable + 3 * size_t(i);
        // Nine significant digits are enough to get the same float back. Three such numbers fit
        // easily in 128 characters, so the returned length is what was written.
        out.append(line, size_t(snprintf(line, sizeof line, "%.9g %.9g %.9g\n", p[0], p[1], p[2])));
    }
    for (int i = 0; i < m.faceNum; ++i) {
        const unsigned* f = m.faceTable + 3 * size_t(i);
        out.append(line, size_t(snprintf(line, sizeof line, "3 %u %u %u\n", f[0], f[1], f[2])));
    }
    return out;
}

}  // namespace torvcli
