"""TORVDLL from Python: meshes as numpy arrays, TORV solids, Booleans,
offsetting and contouring over the library's C interface (ctypes).

    import torv
    part = torv.Mesh.load("part.stl")
    with part.sample(256) as solid, solid.offset(-0.5, method="rays") as shell:
        shell.contour().save("hollow.stl")
"""
from ._native import (BoundingBox, LibraryNotFoundError, MeshRecord, TORVcudaSolid, TorvError, last_error, library,
                      opengl, progress, quiet, set_quiet)
from .core import Mesh, SamplingReport, Solid

__all__ = ["Mesh", "Solid", "SamplingReport", "TorvError", "LibraryNotFoundError", "library", "opengl", "progress",
           "quiet", "set_quiet", "last_error", "BoundingBox", "MeshRecord", "TORVcudaSolid"]
# The library's version (TORVVersion), set once in the project's CMakeLists.txt.
__version__ = "0.9.0"
