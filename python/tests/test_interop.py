"""Meshes in and out of other Python libraries: plain arrays, trimesh and
manifold3d (both optional: their tests skip when they are not installed), the
welded output of contouring, the version and `python -m torv`."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import torv
from conftest import box, icosphere

_SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _edges_each_shared_by_two_faces(faces):
    e = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
    _, counts = np.unique(e, axis=0, return_counts=True)
    return bool(np.all(counts == 2)), len(counts)


def _contoured(kind, res=24):
    """(mesh, expected volume, genus) for each kind of result the library gives."""
    sphere = torv.Mesh(*icosphere(1.0, subdivisions=3))
    cube = torv.Mesh(*box((-0.6, -0.6, -0.6), (0.6, 0.6, 0.6)))
    if kind == "sampled sphere":
        with sphere.sample(res) as s:
            return s.contour(), 4 / 3 * np.pi, 0
    if kind == "cube minus sphere":
        with cube.difference(sphere, res) as s:
            return s.contour(), None, None
    if kind == "union of two spheres":
        other = torv.Mesh(*icosphere(1.0, (1.0, 0, 0), subdivisions=3))
        with sphere.union(other, res) as s:
            return s.contour(), None, 0
    if kind == "shrunk sphere":
        with sphere.sample(res) as s, s.offset(-0.3, method="successive") as inner:
            return inner.contour(), 4 / 3 * np.pi * 0.7 ** 3, 0
    if kind == "sphere shrunk through its distance field":
        with sphere.sample(res) as s, s.offset(-0.3, method="field") as inner:
            return inner.contour(), 4 / 3 * np.pi * 0.7 ** 3, 0
    raise ValueError(kind)


KINDS = ["sampled sphere", "cube minus sphere", "union of two spheres", "shrunk sphere",
         "sphere shrunk through its distance field"]


@pytest.mark.parametrize("kind", KINDS)
def test_contoured_meshes_are_indexed_closed_manifolds(kind):
    mesh, volume, genus = _contoured(kind)
    v, f = mesh.vertices, mesh.faces
    # Indexed: no two vertices share coordinates, every vertex is used.
    assert len(np.unique(v, axis=0)) == len(v)
    assert len(np.unique(f)) == len(v)
    two, n_edges = _edges_each_shared_by_two_faces(f.astype(np.int64))
    assert two and mesh.is_closed
    if genus is not None:
        assert len(v) - n_edges + len(f) == 2 - 2 * genus
    if volume is not None:
        assert mesh.volume == pytest.approx(volume, rel=0.03)


@pytest.mark.parametrize("kind", KINDS)
def test_manifold3d_accepts_contoured_meshes(kind):
    manifold3d = pytest.importorskip("manifold3d")
    mesh, _, _ = _contoured(kind)
    v, f = mesh.vertices, mesh.faces
    m = manifold3d.Manifold(manifold3d.Mesh(vert_properties=np.asarray(v, np.float32),
                                            tri_verts=np.asarray(f, np.uint32)))
    assert m.status() == manifold3d.Error.NoError
    assert m.num_tri() == len(f)
    assert m.volume() == pytest.approx(mesh.volume, rel=1e-5)


def test_unwelded_contouring_gives_each_face_its_corners_and_welds_to_the_same_surface():
    sphere = torv.Mesh(*icosphere(1.0, subdivisions=2))
    with sphere.sample(16) as s:
        soup, welded = s.contour(weld=False), s.contour()
    assert len(soup.vertices) == 3 * len(soup.faces)
    assert len(welded.faces) == len(soup.faces) and len(welded.vertices) < len(soup.vertices) / 5
    np.testing.assert_array_equal(np.sort(welded.vertices[welded.faces].reshape(-1, 9), axis=0),
                                  np.sort(soup.vertices[soup.faces].reshape(-1, 9), axis=0))


def test_welding_merges_identical_corners_and_drops_faces_left_without_area():
    v, f = box((0, 0, 0), (1, 2, 3))
    soup_v = v[f].reshape(-1, 3)
    soup_f = np.arange(len(soup_v)).reshape(-1, 3)
    # A sliver whose two corners coincide: no area once welded.
    soup_v = np.vstack([soup_v, [(0, 0, 0), (0, 0, 0), (1, 0, 0)]])
    soup_f = np.vstack([soup_f, [len(soup_v) - 3, len(soup_v) - 2, len(soup_v) - 1]])
    w = torv.Mesh(soup_v, soup_f).welded()
    assert len(w.vertices) == 8 and len(w.faces) == 12
    assert w.volume == pytest.approx(6.0) and w.is_closed
    empty = torv.Mesh(np.zeros((0, 3)), np.zeros((0, 3), int)).welded()
    assert len(empty.vertices) == 0 and len(empty.faces) == 0


def test_arrays_in_and_out_and_bounds_as_a_2_by_3_array():
    v, f = box((-1, 0, 0.5), (1, 0.25, 2))
    m = torv.Mesh.from_arrays(v, f)
    out_v, out_f = m.to_arrays()
    assert out_v.dtype == np.float32 and out_f.dtype == np.uint32
    np.testing.assert_array_equal(out_v, v.astype(np.float32))
    np.testing.assert_array_equal(out_f, f)
    out_v[0] = 99  # copies: the mesh is not changed through them
    assert m.vertices[0, 0] != 99
    b = m.bounds
    assert b.shape == (2, 3)
    np.testing.assert_array_equal(b, [(-1, 0, 0.5), (1, 0.25, 2)])
    lo, hi = m.bounds
    np.testing.assert_array_equal(hi - lo, [2, 0.25, 1.5])


def test_trimesh_in_and_out():
    trimesh = pytest.importorskip("trimesh")
    t = trimesh.creation.icosphere(subdivisions=3, radius=0.8)
    m = torv.Mesh.from_trimesh(t)
    assert len(m.faces) == len(t.faces) and m.volume == pytest.approx(t.volume, rel=1e-5)
    with m.sample(32) as s, s.offset(0.2, method="successive") as grown:
        back = grown.contour().to_trimesh()
    assert isinstance(back, trimesh.Trimesh)
    assert back.is_watertight and back.is_winding_consistent
    assert back.volume == pytest.approx(4 / 3 * np.pi * 1.0 ** 3, rel=0.03)
    with pytest.raises(TypeError, match="trimesh.Trimesh"):
        torv.Mesh.from_trimesh(np.zeros((3, 3)))


def test_to_trimesh_without_trimesh_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "trimesh", None)
    with pytest.raises(ImportError, match="pip install trimesh"):
        torv.Mesh(*box((0, 0, 0), (1, 1, 1))).to_trimesh()


def test_version_is_the_projects_and_the_librarys():
    assert re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+", torv.__version__)
    assert torv.library().version() == torv.__version__
    top = os.path.join(_SOURCE_ROOT, "CMakeLists.txt")
    if os.path.isfile(top):
        with open(top) as f:
            assert "project(TORVDLL VERSION %s " % torv.__version__ in f.read()


def _run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def test_python_m_torv_is_the_program(tmp_path):
    program = torv.program()
    mesh = tmp_path / "cube.stl"
    torv.Mesh(*box((0, 0, 0), (1, 2, 3))).save(mesh)
    env = dict(os.environ)
    if os.environ.get("TORV_TEST_INSTALLED") != "1":
        env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.dirname(torv.__file__))] +
                                            ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    cases = [["info", str(mesh)], ["info", str(tmp_path / "missing.stl")], ["no-such-command"], ["help"]]
    codes = set()
    for args in cases:
        direct = _run([program] + args)
        through_python = _run([sys.executable, "-m", "torv"] + args, env=env, cwd=str(tmp_path))
        assert (through_python.returncode, through_python.stdout, through_python.stderr) == \
            (direct.returncode, direct.stdout, direct.stderr), args
        codes.add(direct.returncode)
    assert codes == {0, 2, 3}


def test_python_m_torv_without_the_program_says_where_it_looked(tmp_path):
    env = dict(os.environ, TORV_PROGRAM=str(tmp_path / "no-torv"))
    if os.environ.get("TORV_TEST_INSTALLED") != "1":
        env["PYTHONPATH"] = os.path.dirname(os.path.dirname(torv.__file__))
    out = _run([sys.executable, "-m", "torv", "help"], env=env, cwd=str(tmp_path))
    assert out.returncode == 127
    assert "cannot find the torv program" in out.stderr and "no-torv" in out.stderr
