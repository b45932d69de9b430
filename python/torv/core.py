"""The Pythonic layer: Mesh (numpy arrays on the host) and Solid (a TORV
solid record whose arrays the library owns)."""
import ctypes
import os
import subprocess
import tempfile
from dataclasses import dataclass

import numpy as np

from . import _native
from ._native import BoundingBox, MeshRecord, TORVcudaSolid, TorvError, call, library, libc

# Files the library reads and writes itself, and those the torv program converts.
_FORMATS = ("stl", "obj", "ply", "off", "3mf", "stl.gz", "obj.gz", "ply.gz", "off.gz", "3mf.gz")

_OPS = {"union": 0, "intersection": 1, "difference": 2, "reverse_difference": 3}
_MAX_RES = 46340           # res*res+1 fits 32-bit signed arithmetic
_MAX_CONTOUR_RES = 4096


@dataclass(frozen=True)
class SamplingReport:
    """What sampling did to make the mesh a solid (the winding rule): crossings
    inside the solid dropped (overlaps, duplicates), inside-out shells turned,
    suspect rays (open or inverted meshes) and those of them the generalized
    winding number changed, crossings it placed to close holes, and shells that
    gave no sample at all (smaller than the ray spacing: raise res)."""
    internal_crossings_dropped: int = 0
    inverted_shells_flipped: int = 0
    suspect_rays: int = 0
    winding_number_rays: int = 0
    closing_crossings: int = 0
    empty_shells: int = 0


def _sampling_report():
    """The calling thread's report of its last sampling, or None."""
    fn = getattr(library(), "TORVGetSamplingReport", None)
    if fn is None:
        return None
    r = _native.TORVSamplingReport()
    if fn(ctypes.byref(r)) != 1:
        return None
    return SamplingReport(r.internalCrossingsDropped, r.invertedShellsFlipped, r.suspectRays, r.windingNumberRays,
                          r.closingCrossings, r.emptyShells)


def _convert(source, target, source_format, target_format):
    """Runs `torv convert` (an argument vector, no shell): the program reads and
    writes the formats the library does not, and replaces target only when
    complete."""
    # Indexed formats come out with shared vertices, the converter's default.
    cmd = [_native.program(), "convert", source, target, "--quiet"]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise TorvError("cannot convert %s (%s) to %s (%s): %s"
                        % (source, source_format, target, target_format, done.stderr.strip() or done.returncode))


def _address(pointer):
    return ctypes.cast(pointer, ctypes.c_void_p).value or 0


def _not_done(what, text):
    lines = text.strip()
    return TorvError("%s was not done%s" % (what, (": " + lines) if lines else ""))


class Mesh:
    """A triangle mesh: `vertices` (n, 3) float32 and `faces` (m, 3) uint32,
    0-based; the corner order of a face gives its outward side."""

    def __init__(self, vertices, faces):
        v = np.array(vertices, dtype=np.float32, copy=True, order="C")
        f_in = np.asarray(faces)
        if v.size == 0:
            v = v.reshape(0, 3)
        if v.ndim != 2 or v.shape[1] != 3:
            raise ValueError("vertices must be an (n, 3) array, got shape %s" % (v.shape,))
        if f_in.size == 0:
            f_in = f_in.reshape(0, 3).astype(np.int64)
        if f_in.ndim != 2 or f_in.shape[1] != 3:
            raise ValueError("faces must be an (m, 3) array of vertex indices, got shape %s" % (f_in.shape,))
        if f_in.dtype.kind not in "iu":
            if f_in.dtype.kind == "b" or not np.all(np.mod(f_in, 1) == 0):
                raise ValueError("faces must hold integer vertex indices")
        if len(v) > 2 ** 31 - 1 or len(f_in) > (2 ** 31 - 1):
            raise ValueError("a mesh holds at most 2**31-1 vertices and faces")
        if f_in.size and (f_in.min() < 0 or f_in.max() >= len(v)):
            raise ValueError("face indices must lie in 0 .. %d (the mesh has %d vertices), found %d .. %d"
                             % (len(v) - 1, len(v), f_in.min(), f_in.max()))
        self._v = v
        self._f = np.ascontiguousarray(f_in, dtype=np.uint32)
        self._v.flags.writeable = False
        self._f.flags.writeable = False

    # ---- arrays and measures -------------------------------------------
    @property
    def vertices(self):
        """(n, 3) float32, read-only view."""
        return self._v

    @property
    def faces(self):
        """(m, 3) uint32, read-only view."""
        return self._f

    def __len__(self):
        return len(self._f)

    def __repr__(self):
        return "Mesh(%d vertices, %d faces)" % (len(self._v), len(self._f))

    @property
    def bounds(self):
        """A (2, 3) float array: the lowest x, y, z, then the highest."""
        if len(self._v) == 0:
            raise ValueError("an empty mesh has no bounds")
        return np.stack([self._v.min(axis=0), self._v.max(axis=0)])

    # ---- other mesh types --------------------------------------------------
    @classmethod
    def from_arrays(cls, vertices, faces):
        """The same as Mesh(vertices, faces)."""
        return cls(vertices, faces)

    def to_arrays(self):
        """(vertices, faces): copies, (n, 3) float32 and (m, 3) uint32."""
        return self._v.copy(), self._f.copy()

    @classmethod
    def from_trimesh(cls, mesh):
        """A Mesh from a trimesh.Trimesh (its vertices and triangles as they are)."""
        vertices, faces = getattr(mesh, "vertices", None), getattr(mesh, "faces", None)
        if vertices is None or faces is None:
            raise TypeError("from_trimesh takes a trimesh.Trimesh, got %s" % type(mesh).__name__)
        return cls(np.asarray(vertices), np.asarray(faces))

    def to_trimesh(self, **kwargs):
        """A trimesh.Trimesh of this mesh (needs the trimesh package). The
        vertices are passed as they are (process=False unless given)."""
        try:
            import trimesh
        except ImportError:
            raise ImportError("Mesh.to_trimesh needs the trimesh package: pip install trimesh") from None
        kwargs.setdefault("process", False)
        return trimesh.Trimesh(vertices=self._v.astype(np.float64), faces=self._f.astype(np.int64), **kwargs)

    def welded(self):
        """The same surface with every set of vertices of identical coordinates
        merged into one and faces left without area by the merge dropped: an
        indexed mesh whose faces share vertices, as manifold and half-edge
        libraries expect (STL files and the library's contouring give every
        face its own corners)."""
        if len(self._v) == 0:
            return Mesh(self._v, self._f)
        unique, inverse = np.unique(self._v, axis=0, return_inverse=True)
        f = inverse.reshape(-1)[self._f]
        keep = (f[:, 0] != f[:, 1]) & (f[:, 1] != f[:, 2]) & (f[:, 2] != f[:, 0])
        f = f[keep]
        # Vertices only dropped faces used are removed, the rest renumbered in order.
        used = np.zeros(len(unique), bool)
        used[f.reshape(-1)] = True
        number = np.cumsum(used) - 1
        return Mesh(unique[used], number[f])

    @property
    def volume(self):
        """Signed enclosed volume (positive for an outward-oriented closed mesh), in double precision."""
        if len(self._f) == 0:
            return 0.0
        p = self._v.astype(np.float64)[self._f]
        return float(np.einsum("ij,ij->i", p[:, 0], np.cross(p[:, 1], p[:, 2])).sum() / 6.0)

    @property
    def area(self):
        if len(self._f) == 0:
            return 0.0
        p = self._v.astype(np.float64)[self._f]
        return float(np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1).sum() / 2.0)

    @property
    def is_closed(self):
        """Every edge used exactly twice, once in each direction, once
        vertices with identical coordinates are merged (STL and contoured
        meshes give every face its own corners)."""
        if len(self._f) == 0:
            return False
        _, weld = np.unique(self._v, axis=0, return_inverse=True)
        f = weld.reshape(-1)[self._f].astype(np.int64)
        n = int(f.max()) + 1
        a = f.reshape(-1)
        b = np.roll(f, -1, axis=1).reshape(-1)
        if np.any(a == b):
            return False
        directed = a * n + b
        uniq, counts = np.unique(directed, return_counts=True)
        if np.any(counts != 1):
            return False
        reverse = b * n + a
        return bool(np.all(np.isin(reverse, uniq, assume_unique=False)))

    # ---- the library's view ----------------------------------------------
    def _record(self):
        rec = MeshRecord()
        rec.faceTable = self._f.ctypes.data_as(ctypes.POINTER(ctypes.c_uint))
        rec.vertexTable = self._v.ctypes.data_as(ctypes.POINTER(ctypes.c_float))
        rec.faceNormalTable = None
        rec.faceNum = len(self._f)
        rec.vertexNum = len(self._v)
        return rec

    @classmethod
    def _adopt(cls, rec):
        """Copies a mesh record the library filled and frees its malloc'd tables."""
        try:
            nv, nf = rec.vertexNum, rec.faceNum
            v = np.ctypeslib.as_array(rec.vertexTable, (nv, 3)).copy() if nv > 0 else np.zeros((0, 3), np.float32)
            f = np.ctypeslib.as_array(rec.faceTable, (nf, 3)).copy() if nf > 0 else np.zeros((0, 3), np.uint32)
        finally:
            c = libc()
            for table in (rec.faceTable, rec.vertexTable, rec.faceNormalTable):
                if table:
                    c.free(_address(table))
        return cls(v, f)

    # ---- files -------------------------------------------------------------
    @staticmethod
    def _format(path, fmt):
        name = str(path).lower()
        if fmt is None:
            base, ext = os.path.splitext(name)
            fmt = ext.lstrip(".")
            if fmt == "gz":
                fmt = os.path.splitext(base)[1].lstrip(".") + ".gz"
        fmt = fmt.lower()
        if fmt not in _FORMATS:
            raise ValueError("unknown mesh format %r: give a path ending in one of %s, or format=..."
                             % (fmt, ", ".join("." + f for f in _FORMATS)))
        return fmt

    @classmethod
    def load(cls, path, format=None):
        """Reads a mesh file: binary or text STL and OBJ through the library;
        PLY, OFF, 3MF and gzip-compressed files of any of these (.gz) through
        the torv program's converter."""
        fmt = cls._format(path, format)
        path = os.fspath(path)
        if not os.path.isfile(path):
            raise FileNotFoundError("no such mesh file: %s" % path)
        if fmt not in ("stl", "obj"):
            with tempfile.TemporaryDirectory(prefix="torv-") as tmp:
                plain = os.path.join(tmp, "mesh.stl")
                _convert(path, plain, fmt, "stl")
                return cls.load(plain, "stl")
        lib = library()
        rec = MeshRecord()
        fn = lib.require("ImportSTLFile" if fmt == "stl" else "ImportOBJFile")
        result, text = call(fn, os.fsencode(path), ctypes.byref(rec))
        if result <= 0:
            what = "an STL file with facets" if fmt == "stl" else "an OBJ file with vertices and triangles"
            raise TorvError("%s is not %s%s" % (path, what, (": " + text.strip()) if text.strip() else ""))
        return cls._adopt(rec)

    from_file = load

    def save(self, path, format=None):
        """Writes binary STL (normals from the corners) or OBJ through the
        library; PLY, OFF, 3MF and .gz files through the torv program's
        converter (indexed formats with shared vertices). The file is replaced
        only by a complete one: a temporary beside it is renamed into place, so
        a refusal or a failed write (a full disk) leaves the previous file as it
        was."""
        fmt = self._format(path, format)
        path = os.fspath(path)
        if len(self._f) == 0:
            raise ValueError("a mesh without faces cannot be written")
        if fmt not in ("stl", "obj"):
            with tempfile.TemporaryDirectory(prefix="torv-") as tmp:
                plain = os.path.join(tmp, "mesh.stl")
                self.save(plain, "stl")
                _convert(plain, path, "stl", fmt)
            return self
        lib = library()
        fn = lib.require("ExportSTLFile" if fmt == "stl" else "ExportOBJFile")
        rec = self._record()
        result, text = call(fn, os.fsencode(path), ctypes.byref(rec))
        if result != 1:
            raise TorvError("cannot write %s%s" % (path, (": " + text.strip()) if text.strip() else ""))
        return self

    to_file = save

    # ---- transforms (new meshes) -----------------------------------------
    def _transformed(self, export, *args):
        v = self._v.copy()
        rec = MeshRecord()
        rec.faceTable = self._f.ctypes.data_as(ctypes.POINTER(ctypes.c_uint))
        rec.vertexTable = v.ctypes.data_as(ctypes.POINTER(ctypes.c_float))
        rec.faceNum, rec.vertexNum = len(self._f), len(v)
        _, text = call(library().require(export), ctypes.byref(rec), *args)
        if _native.call_failed():
            raise TorvError("%s was not done: %s" % (export, text.strip()))
        return Mesh(v, self._f)

    def rotated(self, axis, degrees):
        """Rotated about an axis through the origin (right-hand rule)."""
        a = (ctypes.c_float * 3)(*[float(x) for x in axis])
        if not any(a):
            raise ValueError("the rotation axis must not be zero")
        return self._transformed("Rotation", a, float(degrees))

    def translated(self, dx, dy, dz):
        return self._transformed("Translation", float(dx), float(dy), float(dz))

    # ---- to solids -----------------------------------------------------------
    def sample(self, res, box=None, opengl=False):
        """Samples the mesh into a Solid of res rays per side. box: None for the
        automatic padded cube, or a cube (xmin, xmax, ymin, ymax, zmin, zmax).
        opengl=True draws through a headless OpenGL context instead of the
        native sampler."""
        res = _check_res(res)
        b = BoundingBox()
        if box is not None:
            values = [float(x) for x in (box if not isinstance(box, BoundingBox) else
                                         (box.xmin, box.xmax, box.ymin, box.ymax, box.zmin, box.zmax))]
            if len(values) != 6 or not np.all(np.isfinite(values)):
                raise ValueError("box must be six finite numbers: xmin, xmax, ymin, ymax, zmin, zmax")
            ext = [values[1] - values[0], values[3] - values[2], values[5] - values[4]]
            if min(ext) <= 0 or max(ext) - min(ext) > 1e-5 * max(ext):
                raise ValueError("box must be a cube with max > min on every axis, got extents %s" % ext)
            b = BoundingBox(*values)
        if len(self._f) == 0:
            raise ValueError("a mesh without faces cannot be sampled")
        solid = Solid._new()
        rec = self._record()
        fn = library().require("TORVSampling")
        if opengl:
            with _native.opengl():
                done, text = call(fn, ctypes.byref(rec), ctypes.byref(solid._rec), ctypes.byref(b), res)
        else:
            done, text = call(fn, ctypes.byref(rec), ctypes.byref(solid._rec), ctypes.byref(b), res)
        if done != 1:
            solid.close()
            raise _not_done("TORVSampling", text)
        solid.box = (b.xmin, b.xmax, b.ymin, b.ymax, b.zmin, b.zmax)
        solid.sampling_report = _sampling_report()
        return solid

    def _boolean(self, other, op, res):
        if not isinstance(other, Mesh):
            raise TypeError("a Boolean of two meshes takes another Mesh, got %s" % type(other).__name__)
        res = _check_res(res)
        if len(self._f) == 0 or len(other._f) == 0:
            raise ValueError("both meshes need faces")
        solid = Solid._new()
        a, b = self._record(), other._record()
        done, text = call(library().require("TORVBoolean2"), ctypes.byref(a), ctypes.byref(b),
                          ctypes.byref(solid._rec), res, _OPS[op])
        if done != 1:
            solid.close()
            raise _not_done("TORVBoolean2", text)
        solid.sampling_report = _sampling_report()  # of the second operand, sampled last
        return solid

    def union(self, other, res):
        """Both meshes sampled on one common grid of res rays per side, united: a Solid."""
        return self._boolean(other, "union", res)

    def intersection(self, other, res):
        return self._boolean(other, "intersection", res)

    def difference(self, other, res):
        """This mesh minus the other, as a Solid."""
        return self._boolean(other, "difference", res)


def _check_res(res):
    if isinstance(res, bool) or not isinstance(res, (int, np.integer)):
        raise TypeError("res must be an integer, got %r" % (res,))
    res = int(res)
    if not 2 <= res <= _MAX_RES:
        raise ValueError("res must lie in 2 .. %d, got %d" % (_MAX_RES, res))
    return res


def auto_offset_method(spacings, res):
    """The method Solid.offset(method="auto") and `torv offset --method auto`
    take for an offset of `spacings` ray spacings (either sign) on a grid of
    res rays a side: "field" from half a spacing on (it writes its own
    normals and leaves the source solid usable); below that "successive"
    (one step of the spatial-hash offset, the fastest there in the offset
    benchmark at res 256 and 512)."""
    cells = abs(spacings)
    if cells >= 0.5:
        return "field"
    # The offset bench's rule, which below half a spacing always takes "successive".
    return "successive" if cells <= 4.0 or (res >= 512 and cells > 10.0) else "hash"


class Solid:
    """A TORV solid: sorted crossings of three axis-parallel ray families with a
    solid's boundary. The library owns its arrays; they are released when the
    Solid is closed (close(), a with block) or garbage-collected.

    Booleans change the solid in place and return it. Offsetting returns a new
    Solid; a shrinking offset by "rays", "hash" or "successive" consumes its
    source (the library leaves the offset shell in the source's record), so
    the source cannot be used after; "field" leaves it usable."""

    def __init__(self):
        raise TypeError("Solids come from Mesh.sample, Mesh.union/intersection/difference or Solid.offset")

    @classmethod
    def _new(cls):
        self = object.__new__(cls)
        self._lib = library()
        self._free = self._lib.FreeTORV
        self._rec = TORVcudaSolid()
        self._gone = None
        self.box = None
        self.sampling_report = None  # SamplingReport of the sampling that made it, when it was sampled
        return self

    # ---- lifetime ----------------------------------------------------------
    def close(self):
        """Releases the solid's arrays now (also done when it is collected)."""
        rec = getattr(self, "_rec", None)
        if rec is not None:
            self._rec = None
            if rec.res != 0:
                self._free(ctypes.byref(rec))
            if self._gone is None:
                self._gone = "it was closed"

    def __del__(self):
        try:
            self.close()
        except Exception:  # interpreter shutdown
            pass

    def __enter__(self):
        self._live()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _live(self):
        if self._rec is None:
            raise ValueError("this solid is no longer usable: %s" % self._gone)
        return self._rec

    # ---- grid ------------------------------------------------------------------
    @property
    def res(self):
        return int(self._live().res)

    @property
    def grid_width(self):
        return float(self._live().gridWidth)

    @property
    def origin(self):
        return tuple(float(x) for x in self._live().origin)

    @property
    def sample_counts(self):
        rec = self._live()
        return tuple(int(n) for n in rec.sampleNum)

    def __repr__(self):
        if self._rec is None:
            return "Solid(released)"
        return "Solid(res=%d, grid_width=%g, samples=%s)" % (self.res, self.grid_width, self.sample_counts)

    # ---- Booleans, in place ------------------------------------------------
    def _boolean(self, other, op):
        rec = self._live()
        if rec.res <= 0:
            raise ValueError("this solid has no ray grid")
        temporary = None
        if isinstance(other, Solid):
            # Solids meet through the library's solid-with-mesh Boolean: the
            # other solid is contoured on its own grid first.
            temporary = other.contour()
            other = temporary
        if not isinstance(other, Mesh):
            raise TypeError("a Boolean takes a Mesh or a Solid, got %s" % type(other).__name__)
        if len(other.faces) == 0:
            raise ValueError("the other operand has no faces")
        m = other._record()
        done, text = call(self._lib.require("TORVBoolean"), ctypes.byref(rec), ctypes.byref(m), _OPS[op])
        if done != 1:
            raise _not_done("TORVBoolean", text)
        return self

    def union(self, other):
        """self becomes self united with other (a Mesh, or a Solid contoured at its own res); returns self."""
        return self._boolean(other, "union")

    def intersection(self, other):
        return self._boolean(other, "intersection")

    def difference(self, other):
        """self becomes self minus other; returns self."""
        return self._boolean(other, "difference")

    def subtracted_from(self, other):
        """self becomes other minus self; returns self."""
        return self._boolean(other, "reverse_difference")

    # ---- offsetting ----------------------------------------------------------
    def offset(self, distance, method="auto", normals=True, balance=True):
        """A new Solid grown (distance > 0) or shrunk (distance < 0).

        method "auto" (default): "field" from half a ray spacing on (either
        sign), "successive" below (see auto_offset_method); when it takes
        "successive" with normals=True (default) the result's normals are
        then fitted (estimate_normals), so it contours as a "rays" result
        does; normals=False leaves them unfitted, and means nothing for
        "field", whose result always has its normals;
        "rays": ray tests, normals carried (normals must be True);
        "hash": through the spatial hash, without normals (normals=False),
        balancing the work per ray unless balance=False;
        "successive": in steps of at most five grid widths, with or without normals;
        "field": through a distance field of the solid, normals from its
        gradient (normals must be True: they are always written).

        A shrink by "rays", "hash" or "successive" consumes this solid (it
        cannot be used after); "field" leaves it as it was, apart from a
        growth that may enlarge its grid (every sample keeps its place)."""
        rec = self._live()
        distance = float(distance)
        if not np.isfinite(distance):
            raise ValueError("the offset distance must be finite")
        if rec.res <= 0:
            raise ValueError("this solid has no ray grid")
        fit_normals = False
        if method == "auto":
            if not balance:
                raise ValueError("balance=False applies to method 'hash' only")
            method = auto_offset_method(distance / rec.gridWidth, rec.res)
            if method == "field":
                normals = True
            else:
                fit_normals, normals = normals, False
        if method == "rays":
            if not normals:
                raise ValueError("method 'rays' always carries normals; use method='hash' for an offset without")
            args = ("TORVOffsetting", distance)
        elif method == "hash":
            if normals:
                raise ValueError("method 'hash' carries no normals: pass normals=False, or use "
                                 "method='successive', 'rays' or 'field'")
            args = ("TORVOffsettingWithoutNormal", distance, 1 if balance else 0)
        elif method == "successive":
            args = ("TORVSuccessiveOffsettingBySpatialHashing", distance, 1 if normals else 0)
        elif method == "field":
            if not normals:
                raise ValueError("method 'field' always writes normals; use method='hash' for an offset without")
            if not balance:
                raise ValueError("balance=False applies to method 'hash' only")
            args = ("TORVOffsettingByDistanceField", distance)
        else:
            raise ValueError("method must be 'auto', 'rays', 'hash', 'successive' or 'field', got %r" % (method,))
        out = Solid._new()
        done, text = call(self._lib.require(args[0]), ctypes.byref(rec), ctypes.byref(out._rec), *args[1:])
        if not done:
            out.close()
            raise _not_done(args[0], text)
        if rec.res != 0 and _address(rec.indexArray[0]) == _address(out._rec.indexArray[0]):
            # The result shares this record's arrays (a successive offset by 0): hand them over.
            ctypes.memset(ctypes.byref(rec), 0, ctypes.sizeof(rec))
            self._rec = None
            self._gone = "its arrays were handed to the result of offset(0)"
        elif distance < 0 and method != "field":
            # The library leaves the offset shell's record here; the source solid is gone.
            self._gone = "a shrinking offset consumed it (its record held the offset shell)"
            self.close()
        if fit_normals:
            try:
                out.estimate_normals()
            except Exception:
                out.close()
                raise
        return out

    def estimate_normals(self):
        """Replaces every sample's normal by the plane fitted through its
        neighbouring crossings; returns self. Use it on the results of offsets
        without normals (method "hash", or "successive" with normals=False)
        before contouring them."""
        rec = self._live()
        result, text = call(self._lib.require("TORVEstimateNormals"), ctypes.byref(rec))
        if result != 0:
            raise _not_done("TORVEstimateNormals", text)
        return self

    # ---- contouring ------------------------------------------------------------
    def contour(self, res=None, confine=False, weld=True):
        """A closed, outward-oriented triangle Mesh of the solid, on a
        contouring grid of res cells per axis (default: the solid's res).
        weld=True (default): faces share their vertices (see Mesh.welded);
        False: every face has its own three corners, as the library writes them."""
        rec = self._live()
        if res is None:
            res = rec.res
        if isinstance(res, bool) or not isinstance(res, (int, np.integer)):
            raise TypeError("res must be an integer, got %r" % (res,))
        res = int(res)
        if not 1 <= res <= _MAX_CONTOUR_RES:
            raise ValueError("the contouring res must lie in 1 .. %d, got %d" % (_MAX_CONTOUR_RES, res))
        m = MeshRecord()
        result, text = call(self._lib.require("TORVContouring"), ctypes.byref(rec), ctypes.byref(m), res,
                            1 if confine else 0)
        if result != 0:
            for table in (m.faceTable, m.vertexTable, m.faceNormalTable):
                if table:
                    libc().free(_address(table))
            raise _not_done("TORVContouring", text)
        mesh = Mesh._adopt(m)
        return mesh.welded() if weld else mesh
