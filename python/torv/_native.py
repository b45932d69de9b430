"""ctypes view of the TORVDLL shared library: the three records, the exports
with their C signatures, the loader, and the library's messages and progress
(through its handlers: messages go to the `torv` logger).

The library is looked for, in this order: the file named by the environment
variable TORV_LIBRARY (and only there, when it is set); next to this package
(where the wheel puts it, then a build/ directory of the source tree the
package sits in); then the system's library path. The headless OpenGL
context library (libtorv_glcontext.so, override TORV_GLCONTEXT_LIBRARY) is
loaded only when the OpenGL sampling path is asked for. The torv program is
looked for the same way (TORV_PROGRAM, bin/ of the package, the source
tree's build/tools/torv/).
"""
import contextlib
import ctypes
import ctypes.util
import logging
import os
import sys
import threading

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
_SOURCE_ROOT = os.path.dirname(os.path.dirname(_PACKAGE_DIR))

if sys.platform == "win32":
    _LIB_FILE, _GL_FILE = "TORVDLL.dll", "torv_glcontext.dll"
elif sys.platform == "darwin":
    _LIB_FILE, _GL_FILE = "libTORVDLL.dylib", "libtorv_glcontext.dylib"
else:
    _LIB_FILE, _GL_FILE = "libTORVDLL.so", "libtorv_glcontext.so"
_PROGRAM_FILE = "torv.exe" if sys.platform == "win32" else "torv"


class LibraryNotFoundError(OSError):
    """The shared library could not be loaded from any of the places tried."""


class TorvError(RuntimeError):
    """The library reported that an operation was not done."""


# ---- records ---------------------------------------------------------------

class BoundingBox(ctypes.Structure):
    _fields_ = [("xmin", ctypes.c_float), ("xmax", ctypes.c_float), ("ymin", ctypes.c_float),
                ("ymax", ctypes.c_float), ("zmin", ctypes.c_float), ("zmax", ctypes.c_float)]


class MeshRecord(ctypes.Structure):
    _fields_ = [("faceTable", ctypes.POINTER(ctypes.c_uint)),
                ("vertexTable", ctypes.POINTER(ctypes.c_float)),
                ("faceNormalTable", ctypes.POINTER(ctypes.c_float)),
                ("faceNum", ctypes.c_int),
                ("vertexNum", ctypes.c_int)]


class TORVcudaSolid(ctypes.Structure):
    _fields_ = [("indexArray", ctypes.POINTER(ctypes.c_uint) * 3),
                ("sampleNxArray", ctypes.POINTER(ctypes.c_float) * 3),
                ("sampleNyArray", ctypes.POINTER(ctypes.c_float) * 3),
                ("sampleDepthArray", ctypes.POINTER(ctypes.c_float) * 3),
                ("origin", ctypes.c_float * 3),
                ("gridWidth", ctypes.c_float),
                ("res", ctypes.c_int),
                ("sampleNum", ctypes.c_int * 3)]


class TORVSamplingReport(ctypes.Structure):
    _fields_ = [("internalCrossingsDropped", ctypes.c_longlong),
                ("suspectRays", ctypes.c_longlong),
                ("windingNumberRays", ctypes.c_longlong),
                ("closingCrossings", ctypes.c_longlong),
                ("invertedShellsFlipped", ctypes.c_int),
                ("emptyShells", ctypes.c_int)]


assert ctypes.sizeof(BoundingBox) == 24
assert ctypes.sizeof(MeshRecord) == 32 and MeshRecord.faceNum.offset == 24
assert ctypes.sizeof(TORVcudaSolid) == 128 and TORVcudaSolid.origin.offset == 96
assert TORVcudaSolid.res.offset == 112 and TORVcudaSolid.sampleNum.offset == 116

# ---- exports, as include/torv/torv.h declares them -------------------------

_P = ctypes.POINTER
_c_int, _c_short, _c_float, _c_bool, _c_char_p = (ctypes.c_int, ctypes.c_short, ctypes.c_float, ctypes.c_bool,
                                                  ctypes.c_char_p)
EXPORTS = {
    "initCUDA": (_c_int, [_c_int, _c_int]),
    "mallocTORV": (_c_int, [_P(TORVcudaSolid), _c_int]),
    "mallocTORVSamples": (_c_int, [_P(TORVcudaSolid), _c_short, _c_int]),
    "FreeTORV": (_c_int, [_P(TORVcudaSolid)]),
    "CleanUpSamples": (_c_int, [_P(TORVcudaSolid), _c_int]),
    "ImportSTLFile": (_c_int, [_c_char_p, _P(MeshRecord)]),
    "ExportSTLFile": (_c_int, [_c_char_p, _P(MeshRecord)]),
    "ImportOBJFile": (_c_int, [_c_char_p, _P(MeshRecord)]),
    "ExportOBJFile": (_c_int, [_c_char_p, _P(MeshRecord)]),
    "Rotation": (None, [_P(MeshRecord), _P(_c_float), _c_float]),
    "Translation": (None, [_P(MeshRecord), _c_float, _c_float, _c_float]),
    "TORVSampling": (_c_int, [_P(MeshRecord), _P(TORVcudaSolid), _P(BoundingBox), _c_int]),
    "TORVGetSamplingReport": (_c_int, [_P(TORVSamplingReport)]),
    "TORVBoolean": (_c_int, [_P(TORVcudaSolid), _P(MeshRecord), _c_short]),
    "TORVBoolean2": (_c_int, [_P(MeshRecord), _P(MeshRecord), _P(TORVcudaSolid), _c_int, _c_short]),
    "TORVOffsetting": (_c_bool, [_P(TORVcudaSolid), _P(TORVcudaSolid), _c_float]),
    "TORVOffsettingWithoutNormal": (_c_bool, [_P(TORVcudaSolid), _P(TORVcudaSolid), _c_float, _c_int]),
    "TORVSuccessiveOffsettingBySpatialHashing": (_c_bool, [_P(TORVcudaSolid), _P(TORVcudaSolid), _c_float,
                                                           _c_int]),
    "TORVOffsettingByDistanceField": (_c_bool, [_P(TORVcudaSolid), _P(TORVcudaSolid), _c_float]),
    "TORVEstimateNormals": (_c_int, [_P(TORVcudaSolid)]),
    "TORVContouring": (_c_int, [_P(TORVcudaSolid), _P(MeshRecord), _c_int, _c_int]),
    "TORVLastError": (_c_char_p, []),
    "TORVVersion": (_c_char_p, []),
}

MESSAGE_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)
PROGRESS_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p, ctypes.c_double, ctypes.c_void_p)


class Library:
    """The loaded library: one attribute per export present in it."""

    def __init__(self, cdll, path):
        self.cdll = cdll
        self.path = path
        self.missing = []
        for name, (restype, argtypes) in EXPORTS.items():
            try:
                fn = getattr(cdll, name)
            except AttributeError:
                self.missing.append(name)
                continue
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, fn)

    def version(self):
        """The loaded library's "MAJOR.MINOR.PATCH" (None for a build without TORVVersion)."""
        if not self.has("TORVVersion"):
            return None
        return self.TORVVersion().decode()

    def has(self, name):
        return name not in self.missing

    def require(self, name):
        if name in self.missing:
            raise NotImplementedError("%s is not exported by %s (a build without it)" % (name, self.path))
        return getattr(self, name)


def _package_dirs():
    """The package's directories: this one, and for an editable install also
    the installed one that holds the built files (listed first on its path)."""
    package = sys.modules.get(__package__)
    dirs = [os.path.abspath(d) for d in getattr(package, "__path__", [])]
    return dirs + [_PACKAGE_DIR] if _PACKAGE_DIR not in dirs else dirs


def _candidates(env, filename, build_subdir, package_subdir=""):
    """The places a library (or the program) is looked for, in order, as (description, path or name)."""
    override = os.environ.get(env)
    if override:
        return [("%s=%s" % (env, override), override)]
    places = [("in the package", os.path.join(d, package_subdir, filename)) for d in _package_dirs()]
    if os.path.isfile(os.path.join(_SOURCE_ROOT, "CMakeLists.txt")):
        # The package used from its source tree: the tree's own build.
        places.append(("in the source tree's build directory",
                       os.path.join(_SOURCE_ROOT, "build", build_subdir, filename)))
    if not package_subdir:
        found = ctypes.util.find_library(os.path.splitext(filename)[0].replace("lib", "", 1))
        places.append(("on the library path", found or filename))
    return places


def _load(env, filename, build_subdir, what):
    tried = []
    for description, path in _candidates(env, filename, build_subdir):
        if os.sep in path and not os.path.exists(path):
            tried.append("%s: %s (no such file)" % (description, path))
            continue
        try:
            return ctypes.CDLL(path), path
        except OSError as e:
            tried.append("%s: %s (%s)" % (description, path, e))
    raise LibraryNotFoundError("cannot load the %s; tried:\n  %s\nInstall the package with its library "
                               "(pip install ./python), build the source tree (cmake --build build), or set %s "
                               "to its path." % (what, "\n  ".join(tried), env))


def program():
    """The path of the torv program that goes with this package."""
    tried = []
    for description, path in _candidates("TORV_PROGRAM", _PROGRAM_FILE, os.path.join("tools", "torv"), "bin"):
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
        tried.append("%s: %s" % (description, path))
    raise LibraryNotFoundError("cannot find the torv program; tried:\n  %s\nInstall the package with it "
                               "(pip install ./python), build the source tree (cmake --build build), or set "
                               "TORV_PROGRAM to its path." % "\n  ".join(tried))


_lock = threading.Lock()
_library = None
_libc = None


def library():
    """The TORVDLL library, loaded on first use."""
    global _library
    with _lock:
        if _library is None:
            cdll, path = _load("TORV_LIBRARY", _LIB_FILE, "", "TORVDLL library (%s)" % _LIB_FILE)
            lib = Library(cdll, path)
            _install_handlers(cdll)
            _library = lib
        return _library


def libc():
    """The C runtime whose malloc the library uses (to free its tables)."""
    global _libc
    if _libc is None:
        lib = ctypes.CDLL(ctypes.util.find_library("c") or None)
        lib.free.argtypes = [ctypes.c_void_p]
        lib.free.restype = None
        _libc = lib
    return _libc


# ---- the headless OpenGL context, only for the OpenGL sampling path --------

_gl = None
_gl_depth = 0


def _gl_library():
    global _gl
    if _gl is None:
        cdll, _ = _load("TORV_GLCONTEXT_LIBRARY", _GL_FILE, os.path.join("tools", "glcontext"),
                        "headless OpenGL context library (%s)" % _GL_FILE)
        cdll.torvglOpen.argtypes = [ctypes.c_char_p, ctypes.c_int]
        cdll.torvglOpen.restype = ctypes.c_int
        cdll.torvglClose.argtypes = []
        cdll.torvglClose.restype = None
        _gl = cdll
    return _gl


@contextlib.contextmanager
def opengl():
    """Makes a headless OpenGL context current for the block, so sampling
    (also inside Booleans) draws through OpenGL instead of sampling natively."""
    global _gl_depth
    gl = _gl_library()
    if _gl_depth == 0:
        error = ctypes.create_string_buffer(512)
        if not gl.torvglOpen(error, len(error)):
            raise TorvError("cannot open a headless OpenGL context: %s" % error.value.decode(errors="replace"))
    _gl_depth += 1
    try:
        yield
    finally:
        _gl_depth -= 1
        if _gl_depth == 0:
            gl.torvglClose()


# ---- the library's messages and progress -----------------------------------

logger = logging.getLogger("torv")
_LEVELS = {0: logging.INFO, 1: logging.WARNING, 2: logging.ERROR}
_quiet = False
_local = threading.local()   # per thread: the running call's texts and progress callable


def set_quiet(quiet=True):
    """Silence (or restore) the library's messages to the `torv` logger."""
    global _quiet
    _quiet = bool(quiet)


@contextlib.contextmanager
def quiet():
    """Silences the library's messages for the block."""
    global _quiet
    previous = _quiet
    _quiet = True
    try:
        yield
    finally:
        _quiet = previous


@contextlib.contextmanager
def progress(callback):
    """Calls callback(stage, fraction) from long calls made by this thread in
    the block (at least every 0.25 s of work); a true return value cancels the
    running call, which then raises TorvError."""
    previous = getattr(_local, "progress", None)
    _local.progress = callback
    try:
        yield
    finally:
        _local.progress = previous


def _on_message(level, text, _user):
    t = text.decode(errors="replace") if text else ""
    texts = getattr(_local, "texts", None)
    if texts is not None:
        texts.append(t)
        if level >= 2:
            _local.errors = True
    if not _quiet:
        logger.log(_LEVELS.get(level, logging.ERROR), "%s", t.rstrip("\n"))


def _on_progress(stage, fraction, _user):
    # Runs on the thread that made the call, holding the GIL: Ctrl-C arrives
    # here as KeyboardInterrupt, and cancels the call instead of being lost.
    try:
        cb = getattr(_local, "progress", None)
        if cb is not None and cb(stage.decode(errors="replace") if stage else "", float(fraction)):
            _local.cancelled = True
            return 1
        return 0
    except KeyboardInterrupt:
        _local.interrupted = True
        return 1
    except BaseException as e:  # a failing callback cancels, and its error is raised after the call
        _local.callback_error = e
        return 1


_handlers = (MESSAGE_HANDLER(_on_message), PROGRESS_HANDLER(_on_progress))  # kept alive for the process


def _install_handlers(cdll):
    for name, handler in (("TORVSetMessageHandler", _handlers[0]), ("TORVSetProgressHandler", _handlers[1])):
        fn = getattr(cdll, name, None)
        if fn is not None:
            fn.argtypes = [type(handler), ctypes.c_void_p]
            fn.restype = None
            fn(handler, None)


def last_error():
    """The text of this thread's last failure in the library ('' when none)."""
    lib = library()
    if not lib.has("TORVLastError"):
        return ""
    return (lib.TORVLastError() or b"").decode(errors="replace")


def call(fn, *args):
    """Calls an export; returns (result, the library's messages during the
    call). Ctrl-C during a long call cancels it and raises KeyboardInterrupt;
    an exception in a progress callable is raised after the call."""
    _local.texts = []
    _local.errors = False
    _local.interrupted = False
    _local.callback_error = None
    try:
        result = fn(*args)
    finally:
        texts, _local.texts = _local.texts, None
    if _local.interrupted:
        raise KeyboardInterrupt
    if _local.callback_error is not None:
        error, _local.callback_error = _local.callback_error, None
        raise error
    return result, "".join(texts)


def call_failed():
    """True when the library reported an error during this thread's last call
    (for the exports that return nothing)."""
    return bool(getattr(_local, "errors", False))
