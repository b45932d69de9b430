// 3MF through lib3mf: every build item's mesh objects (and the meshes of its
// components, at any depth) with their transforms applied, joined into one
// mesh; written as one mesh object with one build item.
#include <stdexcept>
#include <string>
#include <vector>

#include "mesh_formats.h"

#ifdef TORV_HAVE_LIB3MF
#include <Model/COM/NMR_DLLInterfaces.h>
#endif

namespace torvcli {

#ifdef TORV_HAVE_LIB3MF

namespace {

using namespace NMR;

// Releases a lib3mf handle on scope exit.
struct Handle {
    // Null until a library call fills it through &p; the destructor skips a null, so a handle
    // whose call was never reached costs nothing. A Handle must not be copied, since both copies
    // would release the same pointer.
    PLib3MFBase* p = nullptr;
    ~Handle() {
        if (p) lib3mf_release(p);
    }
};

// Three rows of a 4x4 matrix acting on column vectors: columns 0 to 2 turn and scale, column 3
// moves, and the missing bottom row is taken as 0 0 0 1. The default is the identity.
struct Transform {
    double m[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    static Transform of(const MODELTRANSFORM& t) {
        Transform r;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j) r.m[i][j] = t.m_fFields[i][j];
        return r;
    }
    // Computes outer times this. With this moving x by 5 and outer doubling x and then adding 1,
    // m[0][3] becomes 1 + 2 * 5 = 11, just where the point 0 ends up after both steps.
    Transform then(const Transform& outer) const {  // outer applied after this
        Transform r;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j) {
                // Only column 3 takes in outer's own move, because the implied bottom row is 0 0 0
                // 1.
                double s = j == 3 ? outer.m[i][3] : 0;
                for (int k = 0; k < 3; ++k) s += outer.m[i][k] * m[k][j];
                r.m[i][j] = s;
            }
        return r;
    }
};

// Falls back to a fixed text when p is null, the query fails or the message is empty, so callers
// can append the result without checking it.
std::string lastError(PLib3MFBase* p) {
    DWORD code = 0;
    LPCSTR text = nullptr;
    if (p && lib3mf_getlasterror(p, &code, &text) == LIB3MF_OK && text && *text) return text;
    return "the 3MF library gave no reason";
}

// Appends one object to out with t applied to its vertices. A mesh is copied directly; a
// components object calls this again for each part with the combined transform. An object that is
// neither adds nothing.
void addObject(PLib3MFModelObjectResource* object, const Transform& t, MeshTables& out, const std::string& name,
               int depth) {
    // Build items start at depth 0, so depth 32 is still read and 33 is refused. This also ends
    // the recursion if components refer back to each other.
    if (depth > 32) refuseMeshFile(name, "components nest deeper than 32 levels");
    BOOL isMesh = 0, isComponents = 0;
    lib3mf_object_ismeshobject(object, &isMesh);
    lib3mf_object_iscomponentsobject(object, &isComponents);
    if (isMesh) {
        DWORD nv = 0, nt = 0;
        if (lib3mf_meshobject_getvertexcount(object, &nv) != LIB3MF_OK ||
            lib3mf_meshobject_gettrianglecount(object, &nt) != LIB3MF_OK)
            refuseMeshFile(name, lastError(object));
        std::vector<MODELMESHVERTEX> v(nv);
        std::vector<MODELMESHTRIANGLE> f(nt);
        DWORD got = 0;
        // The nv and nt tests skip the fetch for an empty table, whose data() may be null.
        if ((nv && lib3mf_meshobject_getvertices(object, v.data(), nv, &got) != LIB3MF_OK) ||
            (nt && lib3mf_meshobject_gettriangleindices(object, f.data(), nt, &got) != LIB3MF_OK))
            refuseMeshFile(name, lastError(object));
        // Taken before this object's vertices are appended, so it is the number of its first one.
        // If 8 vertices are already in out, the object's corner 3 becomes 11.
        const unsigned base = unsigned(out.v.size() / 3);
        for (const MODELMESHVERTEX& p : v)
            for (int i = 0; i < 3; ++i)
                out.v.push_back(float(t.m[i][0] * p.m_fPosition[0] + t.m[i][1] * p.m_fPosition[1] +
                                      t.m[i][2] * p.m_fPosition[2] + t.m[i][3]));
        for (const MODELMESHTRIANGLE& tri : f)
            for (int k = 0; k < 3; ++k) {
                // Checked against this object's own count: a larger number plus base could
                // otherwise land on a vertex of an object added later.
                if (tri.m_nIndices[k] >= nv) refuseMeshFile(name, "a triangle refers to a vertex beyond its object's");
                out.f.push_back(base + tri.m_nIndices[k]);
            }
    } else if (isComponents) {
        DWORD count = 0;
        lib3mf_componentsobject_getcomponentcount(object, &count);
        for (DWORD i = 0; i < count; ++i) {
            // Declared inside the loop so both are released after each component; inner stays held
            // until the recursive call below is done.
            Handle component, inner;
            if (lib3mf_componentsobject_getcomponent(object, i, &component.p) != LIB3MF_OK ||
                lib3mf_component_getobjectresource(component.p, &inner.p) != LIB3MF_OK)
                refuseMeshFile(name, lastError(object));
            // Stays the identity unless the component reports a transform and it can be fetched.
            Transform local;
            BOOL has = 0;
            MODELTRANSFORM m;
            if (lib3mf_component_hastransform(component.p, &has) == LIB3MF_OK && has &&
                lib3mf_component_gettransform(component.p, &m) == LIB3MF_OK)
                local = Transform::of(m);
            // The component's own transform comes first, then the one inherited from its parents;
            // swapping them would misplace parts whenever a parent turns or scales.
            addObject(inner.p, local.then(t), out, name, depth + 1);
        }
    }
}

}  // namespace

bool have3MF() { return true; }

MeshTables read3MF(const std::string& bytes, const std::string& name) {
    Handle model, reader, items;
    if (lib3mf_createmodel(&model.p) != LIB3MF_OK) refuseMeshFile(name, "the 3MF library could not start");
    if (lib3mf_model_queryreader(model.p, "3mf", &reader.p) != LIB3MF_OK) refuseMeshFile(name, lastError(model.p));
    std::string copy = bytes;  // the reader takes a mutable buffer
    if (lib3mf_reader_readfrombuffer(reader.p, reinterpret_cast<BYTE*>(&copy[0]), copy.size()) != LIB3MF_OK)
        refuseMeshFile(name, "not a readable 3MF file: " + lastError(reader.p));
    MeshTables t;
    if (lib3mf_model_getbuilditems(model.p, &items.p) != LIB3MF_OK) refuseMeshFile(name, lastError(model.p));
    BOOL more = 0;
    // The iterator is moved before the first item is fetched. An object placed by two build items
    // is added twice, each time with its own vertices.
    while (lib3mf_builditemiterator_movenext(items.p, &more) == LIB3MF_OK && more) {
        Handle item, object;
        if (lib3mf_builditemiterator_getcurrent(items.p, &item.p) != LIB3MF_OK ||
            lib3mf_builditem_getobjectresource(item.p, &object.p) != LIB3MF_OK)
            refuseMeshFile(name, lastError(items.p));
        MODELTRANSFORM m;
        Transform placed;
        if (lib3mf_builditem_getobjecttransform(item.p, &m) == LIB3MF_OK) placed = Transform::of(m);
        addObject(object.p, placed, t, name, 0);
    }
    if (t.v.empty()) refuseMeshFile(name, "holds no vertex");
    if (t.f.empty()) refuseMeshFile(name, "holds no faces");
    return t;
}

// Builds the model in the order the library needs: mesh object, geometry, build item, then a
// writer for the finished model. Failures throw std::runtime_error, and the handles release what
// was created so far.
std::string write3MF(const MeshRecord& m) {
    Handle model, mesh, item, writer;
    auto fail = [](PLib3MFBase* p) -> std::string { return "the 3MF library refused the mesh: " + lastError(p); };
    if (lib3mf_createmodel(&model.p) != LIB3MF_OK) throw std::runtime_error("the 3MF library could not start");
    if (lib3mf_model_addmeshobject(model.p, &mesh.p) != LIB3MF_OK) throw std::runtime_error(fail(model.p));
    lib3mf_object_setnameutf8(mesh.p, "torv");
    std::vector<MODELMESHVERTEX> v(size_t(m.vertexNum));
    for (size_t i = 0; i < v.size(); ++i)
        for (int k = 0; k < 3; ++k) v[i].m_fPosition[k] = m.vertexTable[3 * i + k];
    std::vector<MODELMESHTRIANGLE> f(size_t(m.faceNum));
    for (size_t i = 0; i < f.size(); ++i)
        for (int k = 0; k < 3; ++k) f[i].m_nIndices[k] = m.faceTable[3 * i + k];
    if (lib3mf_meshobject_setgeometry(mesh.p, v.data(), DWORD(v.size()), f.data(), DWORD(f.size())) != LIB3MF_OK)
        throw std::runtime_error(fail(mesh.p));
    // read3MF collects only what build items place, so without this item the mesh would be in the
    // file but not be found again. The nullptr passes no transform.
    if (lib3mf_model_addbuilditem(model.p, mesh.p, nullptr, &item.p) != LIB3MF_OK)
        throw std::runtime_error(fail(model.p));
    if (lib3mf_model_querywriter(model.p, "3mf", &writer.p) != LIB3MF_OK) throw std::runtime_error(fail(model.p));
    // The size is asked first so that the buffer can be allocated in full before the writer fills
    // it.
    ULONG64 size = 0;
    if (lib3mf_writer_getstreamsize(writer.p, &size) != LIB3MF_OK) throw std::runtime_error(fail(writer.p));
    std::string out(size_t(size), '\0');
    if (lib3mf_writer_writetobuffer(writer.p, reinterpret_cast<BYTE*>(&out[0]), size) != LIB3MF_OK)
        throw std::runtime_error(fail(writer.p));
    return out;
}

#else

bool have3MF() { return false; }

MeshTables read3MF(const std::string&, const std::string& name) {
    refuseMeshFile(name, "this torv was built without lib3mf, so it reads no 3MF");
}

std::string write3MF(const MeshRecord&) { throw std::runtime_error("this torv was built without lib3mf, so it writes no 3MF"); }

#endif

}  // namespace torvcli
