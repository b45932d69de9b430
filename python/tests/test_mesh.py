import math
import os
import subprocess
import sys

import numpy as np
import pytest

import torv
from conftest import box, icosphere, requires


def test_arrays_bounds_volume_and_closedness_of_a_box():
    v, f = box((0, 0, 0), (2, 3, 4))
    m = torv.Mesh(v, f)
    assert m.vertices.shape == (8, 3) and m.vertices.dtype == np.float32
    assert m.faces.shape == (12, 3) and m.faces.dtype == np.uint32
    lo, hi = m.bounds
    assert list(lo) == [0, 0, 0] and list(hi) == [2, 3, 4]
    assert m.volume == pytest.approx(24.0)
    assert m.is_closed
    # Reversed orientation: the volume turns negative, still closed; one face less: open.
    assert torv.Mesh(v, f[:, ::-1]).volume == pytest.approx(-24.0)
    assert not torv.Mesh(v, f[1:]).is_closed


@pytest.mark.parametrize("vertices, faces, message", [
    (np.zeros((3, 2)), [[0, 1, 2]], "vertices must be an"),
    (np.zeros((3, 3)), [[0, 1]], "faces must be an"),
    (np.zeros((3, 3)), [[0, 1, 3]], "face indices must lie in 0 .. 2"),
    (np.zeros((3, 3)), [[0, -1, 2]], "face indices must lie in"),
    (np.zeros((3, 3)), [[0.5, 1, 2]], "integer vertex indices"),
])
def test_bad_meshes_are_refused(vertices, faces, message):
    with pytest.raises(ValueError, match=message):
        torv.Mesh(vertices, faces)


def _corners(m):
    return m.vertices[m.faces]


def test_stl_round_trip_keeps_every_corner(tmp_path):
    v, f = icosphere(0.7, (1, 2, 3), subdivisions=1)
    m = torv.Mesh(v, f)
    path = tmp_path / "sphere.stl"
    m.save(path)
    assert path.stat().st_size == 84 + 50 * len(f)
    back = torv.Mesh.load(path)
    assert len(back.faces) == len(f) and len(back.vertices) == 3 * len(f)
    np.testing.assert_array_equal(_corners(back), _corners(m))
    assert back.is_closed
    assert back.volume == pytest.approx(m.volume, rel=1e-6)


@requires("ImportOBJFile", "ExportOBJFile")
def test_obj_round_trip(tmp_path):
    v, f = box((-1, 0, 0.5), (1, 0.25, 2))
    m = torv.Mesh(v, f)
    m.save(tmp_path / "box.obj")
    back = torv.Mesh.load(tmp_path / "box.obj")
    np.testing.assert_allclose(back.vertices, m.vertices, atol=1e-6)
    np.testing.assert_array_equal(back.faces, m.faces)


def test_missing_and_unreadable_files(tmp_path):
    with pytest.raises(FileNotFoundError, match="no such mesh file"):
        torv.Mesh.load(tmp_path / "nothing.stl")
    bad = tmp_path / "bad.stl"
    bad.write_bytes(b"\0" * 80 + (0).to_bytes(4, "little"))
    with pytest.raises(torv.TorvError, match="is not an STL file with facets"):
        torv.Mesh.load(bad)
    with pytest.raises(ValueError, match="unknown mesh format"):
        torv.Mesh.load(tmp_path / "mesh.xyz")
    v, f = box((0, 0, 0), (1, 1, 1))
    with pytest.raises(torv.TorvError, match="cannot write"):
        torv.Mesh(v, f).save(tmp_path / "no" / "such" / "dir.stl")


_FULL_DISK = """
import resource, signal, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import torv
rng = np.random.default_rng(1)
mesh = torv.Mesh(rng.random((3000, 3)), np.arange(3000).reshape(-1, 3))  # 1000 faces: 50 kB of STL
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # writes past the limit fail as on a full disk
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    with torv.quiet():
        mesh.save(sys.argv[2])
except torv.TorvError as e:
    print(e)
"""


def _full_disk(path):
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, "-c", _FULL_DISK, package_parent, str(path)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    raise torv.TorvError(out.stdout.strip())


@pytest.mark.parametrize("fmt", ["stl", "obj"])
@pytest.mark.parametrize("case, error, message", [
    ("empty_mesh", ValueError, "a mesh without faces cannot be written"),
    ("non_finite_vertex", torv.TorvError, "is not a finite point"),
    ("full_disk", torv.TorvError, "File too large"),
    ("target_is_a_folder", torv.TorvError, "it is a folder"),
])
def test_a_refused_or_failed_save_keeps_the_old_file(tmp_path, fmt, case, error, message):
    target = tmp_path / ("out." + fmt)
    v, f = box((0, 0, 0), (1, 1, 1))
    if case == "target_is_a_folder":
        target.mkdir()
    else:
        target.write_bytes(b"old contents")
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(error, match=message):
        if case == "empty_mesh":
            torv.Mesh(v, np.zeros((0, 3), np.uint32)).save(target)
        elif case == "non_finite_vertex":
            v[5, 1] = np.nan
            torv.Mesh(v, f).save(target)
        elif case == "full_disk":
            _full_disk(target)
        else:
            torv.Mesh(v, f).save(target)
    if case != "target_is_a_folder":
        assert target.read_bytes() == b"old contents"
    assert sorted(p.name for p in tmp_path.iterdir()) == before  # no temporary left behind


def test_library_not_found_names_the_places_tried(tmp_path):
    missing = str(tmp_path / "libTORVDLL.so")
    code = "import torv\ntry:\n    torv.library()\nexcept torv.LibraryNotFoundError as e:\n    print(e)\n"
    env = dict(os.environ, TORV_LIBRARY=missing)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    assert out.returncode == 0, out.stderr
    assert "cannot load the TORVDLL library" in out.stdout
    assert "TORV_LIBRARY=" + missing in out.stdout and "no such file" in out.stdout


def _which_library(package_parent, env):
    code = "import torv\nprint(torv.library().path)\n"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, cwd=package_parent)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_library_is_found_next_to_the_package_then_on_the_library_path(tmp_path):
    import shutil
    built = torv.library().path
    package = tmp_path / "torv"
    # The Python files only (an installed package also holds the library and the program).
    shutil.copytree(os.path.dirname(torv.__file__), package,
                    ignore=shutil.ignore_patterns("__pycache__", "*.so*", "*.dylib", "*.dll", "bin"))
    env = {k: v for k, v in os.environ.items() if k not in ("TORV_LIBRARY", "LD_LIBRARY_PATH")}
    env["LD_LIBRARY_PATH"] = os.path.dirname(built)
    # By name (its soname, libTORVDLL.so.MAJOR.MINOR, when the linker's tools report it).
    on_path = _which_library(tmp_path, env)
    assert on_path.startswith("libTORVDLL.so") and os.sep not in on_path
    shutil.copy(built, package / "libTORVDLL.so")
    assert _which_library(tmp_path, env) == str(package / "libTORVDLL.so")


def test_records_match_the_c_layout():
    import ctypes
    assert ctypes.sizeof(torv.TORVcudaSolid) == 128
    assert ctypes.sizeof(torv.MeshRecord) == 32
    assert ctypes.sizeof(torv.BoundingBox) == 24
    assert torv.TORVcudaSolid.gridWidth.offset == 108


@requires("Rotation", "Translation")
def test_transforms_refused_by_the_library_raise():
    v, f = box((0, 0, 0), (1, 1, 1))
    m = torv.Mesh(v, f)
    for bad in (lambda: m.rotated((0, 0, 1), float("nan")), lambda: m.translated(float("inf"), 0, 0),
                lambda: m.translated(3e38, 0, 0).translated(3e38, 0, 0)):
        with pytest.raises(torv.TorvError, match="not done"):
            bad()
    moved = m.translated(1, 2, 3)
    assert np.allclose(moved.vertices, m.vertices + [1, 2, 3])


@requires("ImportSTLFile", "ExportSTLFile")
@pytest.mark.parametrize("ext", ["ply", "off", "3mf", "stl.gz", "obj.gz", "ply.gz"])
def test_other_formats_round_trip_through_the_program(tmp_path, ext):
    try:
        torv._native.program()
    except torv.LibraryNotFoundError:
        pytest.skip("no torv program beside this package")
    v, f = box((0, 0, 0), (2, 1, 0.5))
    m = torv.Mesh(v, f)
    path = tmp_path / ("box." + ext)
    m.save(path)
    back = torv.Mesh.load(path)
    assert len(back.faces) == 12
    assert back.is_closed
    assert math.isclose(back.volume, 1.0, rel_tol=1e-5)


def test_unknown_formats_are_refused_before_any_file_is_touched(tmp_path):
    v, f = box((0, 0, 0), (1, 1, 1))
    with pytest.raises(ValueError, match="unknown mesh format"):
        torv.Mesh(v, f).save(tmp_path / "box.xyz")
    assert not (tmp_path / "box.xyz").exists()
