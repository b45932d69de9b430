// PLY, text and binary (either byte order): the vertex element's x, y and z
// and the face element's list of corners ("vertex_indices" or
// "vertex_index"); other properties and elements are read past. Faces of
// more than three corners are triangulated. Written as binary little-endian
// (or text) with float coordinates and uint corners.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mesh_formats.h"
#include "text_tokens.h"

namespace torvcli {

namespace {

// Reads text or binary PLY into vertex and triangle tables and writes a mesh record as either. The
// header is parsed into a list of elements, each with its properties in file order, because that
// order is the only description of the data's layout. Body then hands out the values one by one as
// doubles, hiding encoding and byte order, so each value must be taken even when it is not wanted.
// Polygons are set aside until all elements are read, then checked and triangulated.
enum class Type { None, I8, U8, I16, U16, I32, U32, F32, F64 };

// Each type has an old and a sized name, "uchar" and "uint8" for instance. An unknown word gives
// None, which the header parser refuses.
Type typeOf(const std::string& w) {
    static const struct {
        const char* name;
        Type type;
    } names[] = {{"char", Type::I8},    {"int8", Type::I8},     {"uchar", Type::U8},   {"uint8", Type::U8},
                 {"short", Type::I16},  {"int16", Type::I16},   {"ushort", Type::U16}, {"uint16", Type::U16},
                 {"int", Type::I32},    {"int32", Type::I32},   {"uint", Type::U32},   {"uint32", Type::U32},
                 {"float", Type::F32},  {"float32", Type::F32}, {"double", Type::F64}, {"float64", Type::F64}};
    for (const auto& n : names)
        if (w == n.name) return n.type;
    return Type::None;
}

// Bytes a value takes in binary data; text does not use it for reading.
size_t sizeOf(Type t) {
    switch (t) {
        case Type::I8: case Type::U8: return 1;
        case Type::I16: case Type::U16: return 2;
        case Type::I32: case Type::U32: case Type::F32: return 4;
        case Type::F64: return 8;
        default: return 0;
    }
}

struct Property {
    std::string name;
    Type type = Type::None;       // the value's, or the list's items'
    // None marks a single value, and that is how readPLY tells the two kinds apart.
    Type countType = Type::None;  // set for a list
};

struct Element {
    std::string name;
    unsigned long long count = 0;
    // Kept in header order, since the values of a record follow one another in just this order.
    std::vector<Property> props;
};

enum class Encoding { Text, Little, Big };

// Reads values of the body in order, text or binary, with a bound check on every read.
class Body {
public:
    // Keeps references to bytes and name, so both must outlive the Body.
    Body(const std::string& bytes, size_t start, Encoding e, const std::string& name)
        : b_(bytes), pos_(start), enc_(e), name_(name) {
        if (e == Encoding::Text) textStart_ = start;
    }
    // Returns the next value and moves past it. A double holds each of these types exactly, 32-bit
    // integers included, so one return type serves coordinates, counts and corners. In text the
    // type t is ignored and the next number is parsed.
    double value(Type t) {
        if (enc_ == Encoding::Text) {
            if (!started_) {
                // The data after the header is copied on the first read only. The copy is a
                // member, so it lives as long as the tokens made from it.
                textBody_ = b_.substr(textStart_);
                tokens_.reset(new TextTokens(textBody_));
                started_ = true;
            }
            double x;
            if (!tokens_->number(x)) refuseMeshFile(name_, "truncated or malformed: a number is missing in the data");
            return x;
        }
        const size_t n = sizeOf(t);
        if (pos_ + n > b_.size()) refuseMeshFile(name_, "truncated: the data ends before the elements the header announces");
        unsigned char raw[8];
        memcpy(raw, b_.data() + pos_, n);
        pos_ += n;
        const uint16_t one = 1;
        const bool hostLittle = *reinterpret_cast<const unsigned char*>(&one) == 1;
        // Swaps only when the file's order differs from the machine's. Four bytes a b c d become d
        // c b a; a single byte is left as it is, since n / 2 is 0.
        if ((enc_ == Encoding::Little) != hostLittle)
            for (size_t i = 0; i < n / 2; ++i) std::swap(raw[i], raw[n - 1 - i]);
        switch (t) {
            // memcpy moves the bits into a properly aligned variable of the right type; casting
            // the raw pointer would break the aliasing rules.
            case Type::I8: { int8_t x; memcpy(&x, raw, 1); return x; }
            case Type::U8: return raw[0];
            case Type::I16: { int16_t x; memcpy(&x, raw, 2); return x; }
            case Type::U16: { uint16_t x; memcpy(&x, raw, 2); return x; }
            case Type::I32: { int32_t x; memcpy(&x, raw, 4); return x; }
            case Type::U32: { uint32_t x; memcpy(&x, raw, 4); return x; }
            case Type::F32: { float x; memcpy(&x, raw, 4); return x; }
            case Type::F64: { double x; memcpy(&x, raw, 8); return x; }
            default: return 0;
        }
    }
    // In text pos_ never moves, so this stays the size of the whole body however much has been
    // read.
    size_t remaining() const { return b_.size() - pos_; }

private:
    const std::string& b_;
    size_t pos_;
    Encoding enc_;
    const std::string& name_;
    size_t textStart_ = 0;
    bool started_ = false;
    std::string textBody_;
    std::unique_ptr<TextTokens> tokens_;
};

}  // namespace

MeshTables readPLY(const std::string& bytes, const std::string& name) {
    // The line end after "ply" is part of the test, so a first word that merely begins with these
    // letters is refused.
    if (bytes.compare(0, 3, "ply") != 0 || bytes.size() < 4 || (bytes[3] != '\n' && bytes[3] != '\r'))
        refuseMeshFile(name, "not a PLY file: it does not start with 'ply'");
    size_t end = bytes.find("end_header");
    if (end == std::string::npos) refuseMeshFile(name, "the header has no 'end_header'");
    // 10 is the length of "end_header". Just one line end is skipped after it, because in a binary
    // file the next byte already belongs to the first value.
    size_t dataStart = end + 10;
    if (dataStart < bytes.size() && bytes[dataStart] == '\r') ++dataStart;
    if (dataStart < bytes.size() && bytes[dataStart] == '\n') ++dataStart;
    const std::string header = bytes.substr(0, end);
    Encoding enc = Encoding::Text;
    bool haveFormat = false;
    std::vector<Element> elements;
    bool bad = false;
    std::string why;
    // The first word of each line decides its meaning. A problem is noted in bad and why and is
    // reported after the scan.
    forEachLine(header, [&](long line, const std::string& text) {
        TextTokens tok(text);
        std::vector<std::string> w;
        std::string x;
        while (tok.next(x)) w.push_back(x);
        if (w.empty() || w[0] == "comment" || w[0] == "obj_info" || w[0] == "ply") return true;
        const std::string at = "header line " + std::to_string(line) + ": ";
        if (w[0] == "format" && w.size() >= 2) {
            haveFormat = true;
            if (w[1] == "ascii") enc = Encoding::Text;
            else if (w[1] == "binary_little_endian") enc = Encoding::Little;
            else if (w[1] == "binary_big_endian") enc = Encoding::Big;
            else bad = true, why = at + "unknown format '" + w[1] + "'";
        } else if (w[0] == "element" && w.size() == 3) {
            double n;
            if (!parseNumber(w[2], n) || n < 0 || n != double((unsigned long long)n)) {
                bad = true, why = at + "the element count '" + w[2] + "' is not a whole number";
            } else {
                elements.push_back(Element{w[1], (unsigned long long)n, {}});
            }
        } else if (w[0] == "property" && !elements.empty()) {
            Property p;
            if (w.size() == 5 && w[1] == "list") {
                p.countType = typeOf(w[2]);
                p.type = typeOf(w[3]);
                p.name = w[4];
                // List counts must have an integer type; items may have any known type, and corner
                // values are tested when read.
                if (p.countType == Type::None || p.type == Type::None || p.countType == Type::F32 ||
                    p.countType == Type::F64)
                    bad = true, why = at + "unknown list property types";
            } else if (w.size() == 3) {
                p.type = typeOf(w[1]);
                p.name = w[2];
                if (p.type == Type::None) bad = true, why = at + "unknown property type '" + w[1] + "'";
            } else {
                bad = true, why = at + "a property line needs a type and a name";
            }
            elements.back().props.push_back(p);
        } else {
            bad = true, why = at + "unexpected '" + w[0] + "'";
        }
        return !bad;
    });
    if (bad) refuseMeshFile(name, why);
    if (!haveFormat) refuseMeshFile(name, "the header names no format");
    MeshTables t;
    Body body(bytes, dataStart, enc, name);
    bool haveVertices = false;
    std::vector<unsigned> corners;
    // Corners wait here because a file may store its faces before its vertices, when neither their
    // range nor their positions can be checked yet.
    std::vector<std::vector<unsigned>> polygons;
    unsigned long long vertexCount = 0;
    for (const Element& e : elements) {
        // The smallest size of an element's record bounds its count by the data's size.
        size_t least = 0;
        // A list counts only by its length field, as it may be empty. Three floats give 12 bytes,
        // a face with a uchar count gives 1.
        for (const Property& p : e.props) least += p.countType == Type::None ? sizeOf(p.type) : sizeOf(p.countType);
        // In text a value takes at least one digit and one separator, hence 2 characters per
        // property.
        if (enc == Encoding::Text) least = e.props.empty() ? 0 : 2 * e.props.size();
        // The 1 added allows for a last text value with no separator after it. With 120 bytes left
        // and 12 per record, up to 11 pass here, and value() catches the missing eleventh. The
        // test stops an absurd count before memory is reserved for it.
        if (least > 0 && e.count > body.remaining() / least + 1)
            refuseMeshFile(name, "truncated: the header announces " + std::to_string(e.count) + " " + e.name +
                                     " elements, more than the data can hold");
        const bool isVertex = e.name == "vertex", isFace = e.name == "face";
        int axis[3] = {-1, -1, -1};
        // The first list of the face element is taken for the corners unless one with a known name
        // follows, which then replaces it.
        int list = -1;
        for (size_t k = 0; k < e.props.size(); ++k) {
            const Property& p = e.props[k];
            if (isVertex && p.countType == Type::None) {
                if (p.name == "x") axis[0] = int(k);
                if (p.name == "y") axis[1] = int(k);
                if (p.name == "z") axis[2] = int(k);
            }
            if (isFace && p.countType != Type::None &&
                (list < 0 || p.name == "vertex_indices" || p.name == "vertex_index"))
                list = int(k);
        }
        if (isVertex) {
            if (axis[0] < 0 || axis[1] < 0 || axis[2] < 0) refuseMeshFile(name, "the vertex element lacks x, y or z");
            haveVertices = true;
            vertexCount = e.count;
            t.v.reserve(3 * size_t(e.count));
        }
        if (isFace && list < 0) refuseMeshFile(name, "the face element has no list of corners");
        for (unsigned long long i = 0; i < e.count; ++i) {
            float xyz[3] = {0, 0, 0};
            for (size_t k = 0; k < e.props.size(); ++k) {
                const Property& p = e.props[k];
                if (p.countType == Type::None) {
                    // Read whether or not it is a coordinate: skipping a normal or colour would
                    // shift all later values.
                    const double x = body.value(p.type);
                    for (int a = 0; a < 3; ++a)
                        if (int(k) == axis[a]) xyz[a] = float(x);
                    continue;
                }
                const double n = body.value(p.countType);
                // A text file can hold a count like 2.5, and signed count types can be negative.
                if (n < 0 || n != double((long long)n)) refuseMeshFile(name, "a list has a count that is not a whole number");
                if (int(k) == list) corners.clear();
                for (long long c = 0; c < (long long)n; ++c) {
                    const double x = body.value(p.type);
                    // Items of other lists are read and dropped to keep the position right.
                    if (int(k) != list) continue;
                    // The bounds make sure that the cast to unsigned below keeps the value.
                    if (x < 0 || x != double((long long)x) || x >= 4294967295.0)
                        refuseMeshFile(name, "face " + std::to_string(i) + " has a corner that is no vertex number");
                    corners.push_back(unsigned(x));
                }
                if (int(k) == list) polygons.push_back(corners);
            }
            if (isVertex) t.v.insert(t.v.end(), xyz, xyz + 3);
        }
    }
    if (!haveVertices || vertexCount == 0) refuseMeshFile(name, "holds no vertex");
    for (size_t i = 0; i < polygons.size(); ++i) {
        // Checked before triangulatePolygon gets the corners along with the vertex table. With 8
        // vertices the valid numbers are 0 to 7.
        for (unsigned c : polygons[i])
            if (c >= vertexCount)
                refuseMeshFile(name, "faces out of range: face " + std::to_string(i) + " refers to vertex " +
                                         std::to_string(c) + " of " + std::to_string(vertexCount) +
                                         " (numbered from 0)");
        triangulatePolygon(t.v, polygons[i], t.f);
    }
    if (t.f.empty()) refuseMeshFile(name, "holds no faces");
    return t;
}

// Both forms share one header apart from the format word. It declares a uchar count and uint
// corners, and the binary branch must write exactly those sizes.
std::string writePLY(const MeshRecord& m, bool ascii) {
    std::string out = std::string("ply\nformat ") + (ascii ? "ascii" : "binary_little_endian") +
                      " 1.0\ncomment written by torv\nelement vertex " + std::to_string(m.vertexNum) +
                      "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
                      std::to_string(m.faceNum) + "\nproperty list uchar uint vertex_indices\nend_header\n";
    char line[128];
    if (ascii) {
        for (int i = 0; i < m.vertexNum; ++i) {
            const float* p = m.vertexTable + 3 * size_t(i);
            out.append(line, size_t(snprintf(line, sizeof line, "%.9g %.9g %.9g\n", p[0], p[1], p[2])));
        }
        for (int i = 0; i < m.faceNum; ++i) {
            const unsigned* f = m.faceTable + 3 * size_t(i);
            out.append(line, size_t(snprintf(line, sizeof line, "3 %u %u %u\n", f[0], f[1], f[2])));
        }
        return out;
    }
    // Shifting the bytes out makes the order little-endian on any machine: 0x01020304 is written
    // as 04 03 02 01.
    auto put32 = [&](uint32_t u) {
        const char b[4] = {char(u & 255), char(u >> 8 & 255), char(u >> 16 & 255), char(u >> 24 & 255)};
        out.append(b, 4);
    };
    // A vertex takes three 4-byte floats, 12 bytes; a face takes one count byte and three 4-byte
    // corners, 13 bytes.
    out.reserve(out.size() + 12 * size_t(m.vertexNum) + 13 * size_t(m.faceNum));
    for (size_t i = 0; i < 3 * size_t(m.vertexNum); ++i) {
        uint32_t u;
        memcpy(&u, &m.vertexTable[i], 4);
        put32(u);
    }
    for (int i = 0; i < m.faceNum; ++i) {
        out.push_back(char(3));
        for (int k = 0; k < 3; ++k) put32(m.faceTable[3 * size_t(i) + k]);
    }
    return out;
}

}  // namespace torvcli
