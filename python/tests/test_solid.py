import gc
import logging
import math
import os
import re
import signal
import subprocess
import time

import numpy as np
import pytest

import torv
from conftest import box, icosphere, requires


@requires("TORVSampling", "TORVContouring")
def test_sphere_round_trip_is_closed_with_the_analytic_volume():
    r = 1.0
    v, f = icosphere(r, (0.3, -0.2, 0.1), subdivisions=4)
    with torv.Mesh(v, f).sample(64) as solid:
        assert solid.res == 64
        assert all(n > 0 and n % 2 == 0 for n in solid.sample_counts)
        lo = np.array(solid.origin) - solid.grid_width / 2
        assert np.all(lo < v.min(axis=0)) and np.all(lo + 64 * solid.grid_width > v.max(axis=0))
        mesh = solid.contour()
    assert mesh.is_closed
    assert mesh.volume == pytest.approx(4 / 3 * math.pi * r ** 3, rel=0.03)


@requires("TORVSampling")
def test_sampling_errors_become_exceptions_with_the_library_message():
    point = torv.Mesh(np.zeros((3, 3)), [[0, 1, 2]])
    with pytest.raises(torv.TorvError, match="single point"):
        point.sample(16)
    v, f = box((0, 0, 0), (1, 1, 1))
    with pytest.raises(ValueError, match="cube"):
        torv.Mesh(v, f).sample(16, box=(0, 1, 0, 2, 0, 1))
    with pytest.raises(ValueError, match="res must lie in"):
        torv.Mesh(v, f).sample(1)


@requires("TORVSampling", "TORVSetMessageHandler")
def test_library_messages_go_to_the_torv_logger_unless_quiet(caplog, capfd):
    v, f = box((0, 0, 0), (1, 1, 1))
    m = torv.Mesh(v, f)
    caplog.set_level(logging.INFO, logger="torv")
    with torv.quiet():
        m.sample(8).close()
    assert not [r for r in caplog.records if "sampleNum" in r.getMessage()]
    torv.set_quiet(False)
    try:
        m.sample(8).close()
        lib = torv.library()
        result, text = torv._native.call(lib.TORVContouring, None, None, 8, 0)
    finally:
        torv.set_quiet(True)
    assert result == 1 and "no solid" in text
    lines = [r for r in caplog.records if r.name == "torv" and "sampleNum=" in r.getMessage()]
    assert len(lines) == 3 and all(r.levelno == logging.INFO for r in lines)
    errors = [r for r in caplog.records if r.name == "torv" and r.levelno == logging.ERROR]
    assert any("no solid" in r.getMessage() for r in errors)
    assert "no solid" in torv.last_error()
    # Nothing is captured from or written to the process's standard output.
    assert "sampleNum" not in capfd.readouterr().out


# Cancelling reaches the offsetting calls that auto takes on either side of half a spacing.
OFFSET_METHODS_OF_AUTO = ["successive", "field"]


@requires("TORVSampling", "TORVSetProgressHandler")
@pytest.mark.parametrize("method", OFFSET_METHODS_OF_AUTO)
def test_progress_callable_sees_stages_and_can_cancel(method):
    v, f = box((0, 0, 0), (1, 1, 1))
    m = torv.Mesh(v, f)
    seen = []
    with torv.progress(lambda stage, fraction: seen.append((stage, fraction))):
        with m.sample(16) as solid:
            pass
    assert ("sampling", 0.0) in seen and ("sampling", 1.0) in seen
    assert all(0.0 <= fr <= 1.0 for _, fr in seen)

    with m.sample(16) as solid:
        with torv.progress(lambda stage, fraction: True):
            with pytest.raises(torv.TorvError, match="cancelled"):
                solid.offset(0.1, method=method)
        assert "cancelled" in torv.last_error()
        # The solid is untouched and still usable.
        with solid.offset(0.1, method=method) as grown:
            assert grown.res >= solid.res


@requires("TORVSampling", "TORVSetProgressHandler")
@pytest.mark.parametrize("method", OFFSET_METHODS_OF_AUTO)
def test_ctrl_c_cancels_the_running_call_and_raises_keyboard_interrupt(method):
    v, f = box((0, 0, 0), (1, 1, 1))
    m = torv.Mesh(v, f)

    def interrupt(stage, fraction):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.01)  # the interpreter runs its handler here, as after a real Ctrl-C
        return False

    with m.sample(16) as solid:
        with torv.progress(interrupt):
            with pytest.raises(KeyboardInterrupt):
                solid.offset(0.1, method=method)
        with solid.offset(0.1, method=method) as grown:
            assert grown.res >= solid.res


def test_version_is_the_librarys():
    lib = torv.library()
    if not lib.has("TORVVersion"):
        pytest.skip("library without TORVVersion")
    assert torv.__version__ == lib.TORVVersion().decode()


@requires("TORVSampling")
def test_released_solids_refuse_use():
    v, f = box((0, 0, 0), (1, 1, 1))
    solid = torv.Mesh(v, f).sample(8)
    with solid:
        assert solid.grid_width > 0
    with pytest.raises(ValueError, match="no longer usable"):
        solid.res
    solid.close()  # twice is fine


BOX_A = ((0, 0, 0), (1, 1, 1))
BOX_B = ((0.5, 0.5, 0.5), (1.5, 1.5, 1.5))


@requires("TORVSampling", "TORVBoolean", "TORVBoolean2", "TORVContouring")
@pytest.mark.parametrize("op, volume", [("union", 1.875), ("intersection", 0.125), ("difference", 0.875)])
def test_boolean_of_two_boxes_has_the_analytic_volume(op, volume):
    a, b = torv.Mesh(*box(*BOX_A)), torv.Mesh(*box(*BOX_B))
    # Two meshes on a common grid, and a solid with a mesh on the solid's grid.
    with getattr(a, op)(b, 64) as both:
        m = both.contour()
        assert m.is_closed and m.volume == pytest.approx(volume, rel=0.04)
    with a.sample(64) as solid:
        assert getattr(solid, op)(b) is solid
        m = solid.contour()
        assert m.is_closed and m.volume == pytest.approx(volume, rel=0.04)
    # A solid operand takes part through its own contour.
    with a.sample(64) as solid, b.sample(64) as other:
        m = getattr(solid, op)(other).contour()
        assert m.is_closed and m.volume == pytest.approx(volume, rel=0.05)


@requires("TORVSampling", "TORVOffsetting", "TORVOffsettingWithoutNormal",
          "TORVSuccessiveOffsettingBySpatialHashing", "TORVContouring")
@pytest.mark.parametrize("method, normals", [("rays", True), ("hash", False), ("successive", True),
                                             ("field", True), ("auto", True)])
def test_offset_box_has_the_rounded_box_volume(method, normals):
    a, r = 1.0, 0.2
    expected = a ** 3 + 6 * a ** 2 * r + 3 * math.pi * a * r ** 2 + 4 / 3 * math.pi * r ** 3
    with torv.Mesh(*box((0, 0, 0), (a, a, a))).sample(48) as solid:
        with solid.offset(r, method=method, normals=normals) as grown:
            assert grown.grid_width == pytest.approx(solid.grid_width)
            m = grown.contour()
    assert m.is_closed
    assert m.volume == pytest.approx(expected, rel=0.04)


@requires("TORVSampling", "TORVOffsettingWithoutNormal", "TORVEstimateNormals", "TORVContouring")
def test_estimated_normals_put_an_offset_without_normals_on_its_sphere():
    R, r, c = 1.0, 0.25, np.array([0.1, -0.2, 0.05])
    v, f = icosphere(R, tuple(c), subdivisions=5)
    with torv.Mesh(v, f).sample(48) as solid:
        with solid.offset(r, method="hash", normals=False) as grown:
            w = grown.grid_width
            errors = []
            for step in ("axis normals", "estimated"):
                if step == "estimated":
                    assert grown.estimate_normals() is grown
                m = grown.contour()
                assert m.is_closed
                errors.append(np.abs(np.linalg.norm(m.vertices - c, axis=1) - (R + r)).max() / w)
    # The icosphere's facets lie up to 0.1 spacings inside the sphere.
    assert errors[1] < 0.3 and errors[1] < 0.6 * errors[0]


def _off_sphere(cells, **offset_args):
    """The largest distance, in ray spacings, of the contoured offset of a
    sphere from the sphere of radius R + d, with the method auto took there."""
    R, c = 1.0, np.array([0.1, -0.2, 0.05])
    v, f = icosphere(R, tuple(c), subdivisions=5)
    with torv.Mesh(v, f).sample(48) as solid:
        w = solid.grid_width
        taken = torv.core.auto_offset_method(cells, solid.res)
        with solid.offset(cells * w, **offset_args) as grown:
            m = grown.contour()
    assert m.is_closed
    return (np.abs(np.linalg.norm(m.vertices - c, axis=1) - (R + cells * w)) / w).max(), taken


@requires("TORVSampling", "TORVSuccessiveOffsettingBySpatialHashing", "TORVEstimateNormals", "TORVContouring")
@pytest.mark.parametrize("cells", [0.25, 0.45, -0.25, -0.45])
def test_auto_offset_below_half_a_spacing_lies_on_the_offset_sphere_with_fitted_normals(cells):
    # A method without normals, whose normals are then fitted: the contour
    # lies on the sphere of radius R + d, not on a staircase.
    err, taken = _off_sphere(cells)
    assert taken == "successive"
    assert err < 0.5


@requires("TORVSampling", "TORVContouring", "TORVOffsettingByDistanceField")
@pytest.mark.parametrize("cells", [0.5, 2, 6, -0.5, -2, -6])
def test_auto_offset_from_half_a_spacing_is_the_field_with_its_own_normals(cells):
    err, taken = _off_sphere(cells)
    assert taken == "field"
    assert err < 0.5
    # normals=False has nothing to leave out for the field: the same surface.
    assert _off_sphere(cells, normals=False)[0] == pytest.approx(err)


def test_auto_offset_method_is_the_programs_rule(tmp_path):
    # Half a spacing either way is the edge; res does not move it.
    program = torv.program()
    mesh, out = str(tmp_path / "cube.stl"), str(tmp_path / "out.stl")
    torv.Mesh(*box((0, 0, 0), (1, 1, 1))).save(mesh)
    for cells in (0.25, 0.49, 0.5, -0.49, -0.5, 3, -12):
        run = subprocess.run([program, "offset", mesh, out, "--res", "12", "--cells", repr(cells)],
                             capture_output=True, text=True, timeout=120)
        taken = re.search(r"with (\w+) \(auto\)|the offset \((\w+), auto\) was refused", run.stderr)
        assert taken, run.stderr
        assert (taken.group(1) or taken.group(2)) == torv.core.auto_offset_method(cells, 12), run.stderr
    for res in (12, 256, 512, 4096):
        assert [torv.core.auto_offset_method(c, res) for c in (0.0, 0.49, -0.49, 0.5, -0.5, 11, -30)] == \
            ["successive"] * 3 + ["field"] * 4


@requires("TORVSampling", "TORVOffsetting", "TORVOffsettingWithoutNormal",
          "TORVSuccessiveOffsettingBySpatialHashing", "TORVContouring")
@pytest.mark.parametrize("method, normals", [("rays", True), ("hash", False), ("successive", True)])
def test_shrinking_consumes_the_source(method, normals):
    with torv.Mesh(*box((0, 0, 0), (1, 1, 1))).sample(48) as solid:
        inner = solid.offset(-0.2, method=method, normals=normals)
        with pytest.raises(ValueError, match="shrinking offset consumed it"):
            solid.sample_counts
        m = inner.contour()
        inner.close()
    assert m.volume == pytest.approx(0.6 ** 3, rel=0.06)


@requires("TORVSampling", "TORVContouring", "TORVOffsettingByDistanceField")
def test_field_offsets_leave_the_source_usable():
    with torv.Mesh(*box((0, 0, 0), (1, 1, 1))).sample(48) as solid:
        record = bytes(solid._rec)
        volume = solid.contour().volume
        with solid.offset(-0.2, method="field") as inner:
            # A shrink does not touch the source's record.
            assert bytes(solid._rec) == record
            assert inner.contour().volume == pytest.approx(0.6 ** 3, rel=0.06)
        with solid.offset(0.2, method="field") as outer:
            # A growth may enlarge the source's grid, keeping every sample where it was.
            assert solid.grid_width == pytest.approx(outer.grid_width)
            assert solid.contour().volume == pytest.approx(volume, rel=0.005)
            expected = 1 + 6 * 0.2 + 3 * math.pi * 0.2 ** 2 + 4 / 3 * math.pi * 0.2 ** 3
            assert outer.contour().volume == pytest.approx(expected, rel=0.04)
        # And it still shrinks as it did.
        with solid.offset(-0.2, method="field") as inner:
            assert inner.contour().volume == pytest.approx(0.6 ** 3, rel=0.06)


@requires("TORVSampling")
def test_offset_arguments_are_checked():
    with torv.Mesh(*box((0, 0, 0), (1, 1, 1))).sample(8) as solid:
        with pytest.raises(ValueError, match="method must be"):
            solid.offset(0.1, method="grow")
        with pytest.raises(ValueError, match="carries no normals"):
            solid.offset(0.1, method="hash")
        with pytest.raises(ValueError, match="'field' always writes normals"):
            solid.offset(0.1, method="field", normals=False)
        with pytest.raises(ValueError, match="balance=False applies"):
            solid.offset(0.1, method="field", balance=False)
        with pytest.raises(ValueError, match="finite"):
            solid.offset(float("nan"))


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@requires("TORVSampling")
def test_create_free_cycles_do_not_grow_the_process():
    v, f = icosphere(1.0, subdivisions=2)
    sphere = torv.Mesh(v, f)
    contour = torv.library().has("TORVContouring")

    def cycle():
        s = sphere.sample(96)
        if contour:
            s.contour(48)
        del s  # released by the collector, not by close()

    for _ in range(20):
        cycle()
    gc.collect()
    before = _rss_bytes()
    for _ in range(200):
        cycle()
    gc.collect()
    # One solid's arrays are about 0.7 MB: a leak per cycle would add well over 100 MB.
    assert _rss_bytes() - before < 24 * 2 ** 20


@requires("TORVSampling")
def test_opengl_path_is_opened_only_when_asked_and_agrees_with_native():
    from torv import _native
    v, f = icosphere(1.0, subdivisions=2)
    m = torv.Mesh(v, f)
    with m.sample(24) as native:
        counts = native.sample_counts
    assert _native._gl is None
    try:
        with m.sample(24, opengl=True) as drawn:
            assert drawn.sample_counts == counts
    except torv.LibraryNotFoundError:
        pytest.skip("no headless OpenGL context library built")


@requires("TORVSampling", "TORVGetSamplingReport", "TORVContouring")
def test_sampling_report_tells_what_the_winding_rule_did():
    v, f = box((0, 0, 0), (2, 2, 2))
    with torv.Mesh(v, f).sample(32) as clean:
        assert clean.sampling_report == torv.SamplingReport()
    # The same box twice, and the box inside out: one box either way.
    twice = torv.Mesh(np.vstack([v, v]), np.vstack([f, np.asarray(f) + len(v)]))
    with twice.sample(32) as solid:
        assert solid.sampling_report.internal_crossings_dropped > 0
        assert solid.contour().volume == pytest.approx(8, rel=0.01)
    inside_out = torv.Mesh(v, np.asarray(f)[:, ::-1])
    with inside_out.sample(32) as solid:
        assert solid.sampling_report.inverted_shells_flipped == 1
        assert solid.contour().volume == pytest.approx(8, rel=0.01)
