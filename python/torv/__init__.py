"""TORVDLL from Python: meshes as numpy arrays, TORV solids, Booleans,
offsetting and contouring over the library's C interface (ctypes).

    import torv
    part = torv.Mesh.load("part.stl")
    with part.sample(256) as solid, solid.offset(-0.5, method="rays") as shell:
        shell.contour().save("hollow.stl")
"""
from ._native import (BoundingBox, LibraryNotFoundError, MeshRecord, TORVcudaSolid, TorvError, last_error, library,
                      opengl, program, progress, quiet, set_quiet)
from .core import Mesh, SamplingReport, Solid


def _source_version():
    """The version in the top CMakeLists.txt of the source tree this package sits in."""
    import os
    import re
    top = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                       "CMakeLists.txt")
    try:
        with open(top) as f:
            found = re.search(r"project\(TORVDLL\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", f.read())
    except OSError:
        found = None
    return found.group(1) if found else "0+unknown"


try:  # written into the wheel by its build
    from ._version import __version__
except ImportError:
    __version__ = _source_version()

__all__ = ["Mesh", "Solid", "SamplingReport", "TorvError", "LibraryNotFoundError", "library", "opengl", "program", "progress",
           "quiet", "set_quiet", "last_error", "BoundingBox", "MeshRecord", "TORVcudaSolid", "__version__"]
