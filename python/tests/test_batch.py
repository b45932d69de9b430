import hashlib
import io
import json
import math
import os
import re
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

import torv
import torv.batch as batch
from conftest import box, icosphere, requires

PI = math.pi
HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)
SOURCE_ROOT = os.path.dirname(PACKAGE_ROOT)
pytestmark = requires("TORVSampling", "TORVBoolean", "TORVBoolean2", "TORVOffsetting", "TORVEstimateNormals",
                      "TORVContouring")


def grown_box(a, d):
    """Volume of a cube of side a grown by d: faces, quarter cylinders along the edges, corner balls."""
    return a ** 3 + 6 * a * a * d + 3 * PI * a * d * d + 4 / 3 * PI * d ** 3


def ball(r):
    return 4 / 3 * PI * r ** 3


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """A folder of small meshes: a unit cube, a bar overlapping it, a sphere of
    radius 1, and a file that is no mesh."""
    d = tmp_path_factory.mktemp("models")
    torv.Mesh(*box((0, 0, 0), (1, 1, 1))).save(str(d / "cube.stl"))
    torv.Mesh(*box((0.5, 0.25, 0.25), (1.5, 0.75, 0.75))).save(str(d / "bar.obj"))
    torv.Mesh(*icosphere(1.0, subdivisions=4)).save(str(d / "sphere.stl"))
    (d / "broken.stl").write_bytes(b"\x00" * 80 + (1000).to_bytes(4, "little") + b"\x01" * 100)
    return d


def write_manifest(folder, jobs, name="jobs.jsonl"):
    path = os.path.join(str(folder), name)
    with open(path, "w") as f:
        for j in jobs:
            f.write(json.dumps(j) + "\n")
    return path


def job(command, inputs, output, **params):
    return {"command": command, "inputs": inputs, "output": output, "params": params}


def read_lines(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class TTY(io.StringIO):
    def isatty(self):
        return True


# ---- the pipelines, run here, against analytic volumes ------------------------------

W32 = (1.1 * 1.0 + 4 * 1.0 / 31) / 32   # ray spacing of the cube's padded grid at res 32

PIPELINES = [
    # (job, expected volume, relative tolerance)
    (job("roundtrip", ["sphere.stl"], "o/rt.stl", res=32), ball(1.0), 0.03),
    (job("roundtrip", ["cube.stl"], "o/rt.obj", res=32, **{"contour-res": 16, "confine": True}), 1.0, 0.03),
    (job("boolean", ["cube.stl", "bar.obj"], "o/u.stl", res=32, op="union"), 1.125, 0.03),
    (job("boolean", ["cube.stl", "bar.obj"], "o/i.stl", res=32, op="intersection"), 0.125, 0.06),
    (job("boolean", ["cube.stl", "bar.obj"], "o/d.stl", res=32, op="difference"), 0.875, 0.03),
    (job("boolean", ["cube.stl", "bar.obj"], "o/rd.stl", res=32, op="reverse-difference"), 0.125, 0.06),
    (job("offset", ["cube.stl"], "o/g.stl", res=32, distance=0.1), grown_box(1, 0.1), 0.03),
    (job("offset", ["cube.stl"], "o/s.stl", res=32, distance=-0.1), 0.8 ** 3, 0.05),
    (job("offset", ["cube.stl"], "o/gc.stl", res=32, cells=2), grown_box(1, 2 * W32), 0.03),
    (job("offset", ["cube.stl"], "o/gh.stl", res=32, distance=0.1, method="hash"), grown_box(1, 0.1), 0.03),
    (job("offset", ["cube.stl"], "o/gb.stl", res=32, distance=0.1, method="hash", **{"no-balance": True}),
     grown_box(1, 0.1), 0.03),
    (job("offset", ["cube.stl"], "o/gs.stl", res=32, distance=0.1, method="successive", normals=True),
     grown_box(1, 0.1), 0.03),
    (job("offset", ["cube.stl"], "o/ss.stl", res=32, distance=-0.1, method="successive"), 0.8 ** 3, 0.05),
    (job("shell", ["sphere.stl"], "o/in.stl", res=48, thickness=0.3), ball(1) - ball(0.7), 0.05),
    (job("shell", ["sphere.stl"], "o/in2.stl", res=48, thickness=0.3, inward=True), ball(1) - ball(0.7), 0.05),
    (job("shell", ["sphere.stl"], "o/out.stl", res=48, thickness=0.3, outward=True), ball(1.3) - ball(1), 0.05),
    (job("shell", ["sphere.stl"], "o/mid.stl", res=48, thickness=0.3, centered=True, method="hash"),
     ball(1.15) - ball(0.85), 0.05),
    (job("offset", ["cube.stl"], "o/gf.stl", res=32, distance=0.1, method="field"), grown_box(1, 0.1), 0.03),
    (job("offset", ["cube.stl"], "o/sf.stl", res=32, distance=-0.1, method="field"), 0.8 ** 3, 0.05),
    (job("shell", ["sphere.stl"], "o/midf.stl", res=48, thickness=0.3, centered=True, method="field"),
     ball(1.15) - ball(0.85), 0.05),
]


@pytest.mark.parametrize("spec,volume,tolerance", PIPELINES, ids=[p[0]["output"] for p in PIPELINES])
def test_each_pipeline_writes_a_closed_mesh_of_the_analytic_volume(models, spec, volume, tolerance):
    j = batch.prepare(spec, str(models), 1)
    if j["params"].get("no-balance"):
        import inspect
        if "balance" not in inspect.signature(torv.Solid.offset).parameters:
            r = batch.run_job(j)
            assert r["status"] == "failed" and "balance" in r["error"]
            pytest.skip("Solid.offset has no balance= yet")
    r = batch.run_job(j)
    assert r["status"] == "ok", r.get("error")
    written = torv.Mesh.load(j["output"])
    assert written.is_closed and r["closed"] is True
    assert r["triangles"] == len(written)
    assert r["volume"] == pytest.approx(written.volume, rel=1e-6)
    assert r["volume"] == pytest.approx(volume, rel=tolerance)
    assert r["seconds"] >= 0 and r["peak_mb"] > 0
    assert not [n for n in os.listdir(os.path.dirname(j["output"])) if n.endswith(".part")]


def test_the_closedness_check_agrees_with_the_mesh_class(models):
    with torv.quiet(), torv.Mesh.load(str(models / "sphere.stl")).sample(24) as s:
        closed = s.contour()
    v, f = closed.vertices, closed.faces
    flipped = f.copy()
    flipped[5] = flipped[5][::-1]
    doubled = np.vstack([f, f[:1], f[:1, ::-1]])
    for m in (closed, torv.Mesh(v, f[1:]), torv.Mesh(v, flipped), torv.Mesh(v, doubled),
              torv.Mesh(-v, f[:, ::-1]), torv.Mesh.load(str(models / "cube.stl"))):
        assert batch.is_closed(m) == m.is_closed


# ---- jobs and manifests that cannot run ---------------------------------------------------------

BAD_JOBS = [
    ({"command": "hollow", "inputs": ["a.stl"], "output": "b.stl"}, "unknown command"),
    ({"command": "roundtrip", "inputs": ["a.stl", "b.stl"], "output": "c.stl"}, "1 input"),
    ({"command": "boolean", "inputs": ["a.stl"], "output": "c.stl", "params": {"op": "union"}}, "2 input"),
    ({"command": "roundtrip", "inputs": ["a.ply"], "output": "c.stl"}, ".stl or .obj"),
    ({"command": "roundtrip", "inputs": ["a.stl"], "output": "c.vtk"}, ".stl or .obj"),
    ({"command": "roundtrip", "inputs": ["a.stl"], "output": "./a.stl"}, "also an input"),
    ({"command": "roundtrip", "inputs": ["a.stl"], "output": "c.stl", "extra": 1}, "unknown job field"),
    (job("roundtrip", ["a.stl"], "c.stl", quiet=True), "unknown parameter"),
    (job("roundtrip", ["a.stl"], "c.stl", res=1), "res must be"),
    (job("roundtrip", ["a.stl"], "c.stl", res=32.5), "res must be"),
    (job("roundtrip", ["a.stl"], "c.stl", res=True), "res must be"),
    (job("roundtrip", ["a.stl"], "c.stl", **{"contour-res": 5000}), "contour-res must be"),
    (job("roundtrip", ["a.stl"], "c.stl", confine="yes"), "true or false"),
    (job("roundtrip", ["a.stl"], "c.stl", res=16, **{"contour_res": 8, "contour-res": 8}), "twice"),
    (job("boolean", ["a.stl", "b.stl"], "c.stl"), "needs \"op\""),
    (job("boolean", ["a.stl", "b.stl"], "c.stl", op="xor"), "unknown op"),
    (job("offset", ["a.stl"], "c.stl"), "exactly one of distance and cells"),
    (job("offset", ["a.stl"], "c.stl", distance=1, cells=2), "exactly one of distance and cells"),
    (job("offset", ["a.stl"], "c.stl", distance="far"), "finite number"),
    (job("offset", ["a.stl"], "c.stl", distance=1, method="vdb"), "unknown method"),
    (job("offset", ["a.stl"], "c.stl", distance=1, normals=True), "successive only"),
    (job("offset", ["a.stl"], "c.stl", distance=1, method="field", normals=True), "successive only"),
    (job("offset", ["a.stl"], "c.stl", distance=1, method="field", **{"no-balance": True}), "hash only"),
    (job("offset", ["a.stl"], "c.stl", distance=1, **{"no-balance": True}), "hash only"),
    (job("shell", ["a.stl"], "c.stl"), "needs a thickness"),
    (job("shell", ["a.stl"], "c.stl", thickness=-1), "must be positive"),
    (job("shell", ["a.stl"], "c.stl", thickness=1, inward=True, outward=True), "at most one of"),
]


@pytest.mark.parametrize("spec,message", BAD_JOBS)
def test_a_wrong_job_is_refused_with_a_reason(spec, message):
    with pytest.raises(batch.JobError, match=message):
        batch.prepare(spec, "/tmp", 1)


def test_a_manifest_that_cannot_run_is_refused_before_any_job(tmp_path):
    path = tmp_path / "m.jsonl"
    path.write_text('{"command": "roundtrip", "inputs": ["a.stl"], "output": "b.stl"}\n'
                    '# a comment\n\n{"command": "roundtrip",\n[1, 2]\n')
    with pytest.raises(batch.ManifestError, match=r"line 4: not JSON.*line 5: a job is a JSON object"):
        batch.run(str(path), progress=False)
    for jobs, message in (([job("roundtrip", ["a.stl"], "b.stl"), job("roundtrip", ["c.stl"], "./b.stl")],
                           "both write"),
                          ([{"command": "roundtrip", "inputs": ["a.stl"]}], "no \"output\"")):
        with pytest.raises(batch.ManifestError, match=message):
            batch.run(jobs, base_dir=str(tmp_path), progress=False)
    assert not os.path.exists(batch.default_results_path(str(path)))
    assert batch.default_results_path("/x/orders.jsonl") == "/x/orders.results.jsonl"


def test_a_job_over_the_workers_memory_is_refused_before_sampling(models, tmp_path):
    j = batch.prepare(job("roundtrip", [str(models / "cube.stl")], str(tmp_path / "big.stl"), res=4096), "/", 1)
    r = batch.run_job(j, memory_limit=1024 ** 3)
    assert r["status"] == "failed" and "refused before sampling" in r["error"]
    assert "1024 MB limit" in r["error"] and "res 4096" in r["error"]
    assert not os.path.exists(j["output"])
    # Two jobs at once halve each job's share: a job that fits alone no longer does.
    small = batch.prepare(job("offset", [str(models / "cube.stl")], str(tmp_path / "s.stl"), res=512, distance=1),
                          "/", 1)
    need = batch.estimate_memory("offset", small["params"], 1.1 / 512)["total"]
    limit = int(need / batch._USABLE_SHARE * 1.5)
    assert "refused" in batch.run_job(small, per_worker=2, memory_limit=limit)["error"]
    # A growing offset by a distance needs the grown grid: far more than the same job shrinking.
    grow = dict(small["params"], distance=5.0)
    assert (batch.estimate_memory("offset", grow, 1.1 / 512)["res"]
            > batch.estimate_memory("offset", dict(grow, distance=-5.0), 1.1 / 512)["res"] + 2 * 5.0 / (1.1 / 512) - 2)


# ---- a local process pool ----------------------------------------------------------------------------


def mixed_jobs(models):
    m = str(models)
    return [
        job("roundtrip", [m + "/sphere.stl"], "out/sphere-rt.stl", res=24),
        job("offset", [m + "/cube.stl"], "out/cube-grown.stl", res=24, distance=0.1),
        job("roundtrip", [m + "/broken.stl"], "out/broken-rt.stl", res=24),
        job("roundtrip", [m + "/nowhere.stl"], "out/nowhere-rt.stl", res=24),
        job("boolean", [m + "/cube.stl", m + "/bar.obj"], "out/cube-bar.obj", res=24, op="union"),
        job("offset", [m + "/cube.stl"], "out/cube-wrong.stl", res=24),
        job("shell", [m + "/sphere.stl"], "out/sphere-shell.stl", res=24, thickness=0.25),
    ]


FAILING = {"out/broken-rt.stl": "truncated|facets|not an STL", "out/nowhere-rt.stl": "no such mesh file",
           "out/cube-wrong.stl": "exactly one of distance and cells"}


def check_mixed(results, folder):
    by = {r["output"]: r for r in results}
    assert len(by) == 7
    for name, r in by.items():
        if name in FAILING:
            assert r["status"] == "failed" and r["error"]
            assert re.search(FAILING[name], r["error"]), r["error"]
            assert not os.path.exists(os.path.join(folder, name))
        else:
            assert r["status"] == "ok", r.get("error")
            assert r["closed"] is True and r["triangles"] > 0 and r["volume"] > 0
            assert torv.Mesh.load(os.path.join(folder, name)).volume == pytest.approx(r["volume"], rel=1e-6)
    assert not [n for n in os.listdir(os.path.join(folder, "out")) if n.endswith(".part")]
    return by


def test_a_local_pool_records_every_job_and_a_rerun_skips_the_done_ones(models, tmp_path):
    manifest = write_manifest(tmp_path, mixed_jobs(models))
    lines = io.StringIO()
    results = batch.run(manifest, per_worker=2, progress=lines, timeout=120)
    by = check_mixed(results, str(tmp_path))
    stored = read_lines(batch.default_results_path(manifest))
    assert sorted(r["output"] for r in stored) == sorted(by)
    assert [r["output"] for r in results] == [j["output"] for j in mixed_jobs(models)]
    text = lines.getvalue()
    assert "\r" not in text and text.count("torv batch: ") == 8   # a line per job and a summary
    assert "7 job(s) run, 3 failed" in text

    # A crash while appending left a torn line; the rerun skips the four done
    # jobs, reruns the three failed ones, and draws a bar on a terminal.
    before = {n: os.stat(os.path.join(str(tmp_path), n)).st_mtime_ns for n in by if n not in FAILING}
    with open(batch.default_results_path(manifest), "a") as f:
        f.write('{"output": "out/sph')
    tty = TTY()
    again = batch.run(manifest, per_worker=2, progress=tty, timeout=120)
    check_mixed(again, str(tmp_path))
    assert sum(bool(r.get("skipped")) for r in again) == 4
    assert {n: os.stat(os.path.join(str(tmp_path), n)).st_mtime_ns for n in before} == before
    with open(batch.default_results_path(manifest)) as f:
        raw = f.read().splitlines()
    assert len(raw) == 7 + 1 + 3 and raw[7] == '{"output": "out/sph'
    assert "4 job(s) already done, skipped" in tty.getvalue()
    assert "\r" in tty.getvalue() and "3/3 jobs, 3 failed" in tty.getvalue()

    # An output removed since, or a job changed since, is made again even though its result says ok.
    os.unlink(os.path.join(str(tmp_path), "out/sphere-rt.stl"))
    changed = mixed_jobs(models)
    changed[1]["params"]["distance"] = 0.2
    write_manifest(tmp_path, changed)
    third = batch.run(manifest, per_worker=1, progress=False, timeout=120)
    assert [bool(r.get("skipped")) for r in third] == [False, False, False, False, True, False, True]
    assert third[1]["params"] == {"res": 24, "distance": 0.2} and third[1]["inputs"] == changed[1]["inputs"]
    assert third[1]["volume"] > by["out/cube-grown.stl"]["volume"]


def test_a_local_worker_killed_mid_job_is_replaced_and_the_job_reruns(models, tmp_path):
    import batch_tasks
    jobs = [job("roundtrip", [str(models / "cube.stl")], "out/a%d.stl" % i, res=16) for i in range(3)]
    jobs.insert(1, job("roundtrip", [str(models / "sphere.stl")], "out/victim.stl", res=16))
    results = batch.run(jobs, base_dir=str(tmp_path), results=str(tmp_path / "r.jsonl"), per_worker=2,
                        progress=False, timeout=120, task=batch_tasks.kill_once)
    assert [r["status"] for r in results] == ["ok"] * 4
    killed = open(str(tmp_path / "out/victim.stl.killed")).read()
    assert results[1]["worker"] != killed
    assert len(read_lines(str(tmp_path / "r.jsonl"))) == 4


def test_a_job_that_always_kills_its_worker_fails_and_the_rest_are_done(models, tmp_path):
    import batch_tasks
    jobs = [job("roundtrip", [str(models / "sphere.stl")], "victim.stl", res=16),
            job("roundtrip", [str(models / "cube.stl")], "cube.stl.out.stl", res=16)]
    results = batch.run(jobs, base_dir=str(tmp_path), progress=False, timeout=120, task=batch_tasks.kill_always)
    assert results[0]["status"] == "failed" and "ended while running this job 3 times" in results[0]["error"]
    assert results[1]["status"] == "ok"


def test_the_time_limit_records_unfinished_jobs_as_failed(models, tmp_path):
    import batch_tasks
    jobs = [job("roundtrip", [str(models / "cube.stl")], "slow.stl", res=16),
            job("roundtrip", [str(models / "cube.stl")], "later.stl", res=16)]
    t = time.monotonic()
    results = batch.run(jobs, base_dir=str(tmp_path), progress=False, timeout=2, task=batch_tasks.stall)
    assert time.monotonic() - t < 30
    assert [r["status"] for r in results] == ["failed", "failed"]
    assert all("time limit" in r["error"] for r in results)
    assert not os.path.exists(str(tmp_path / "slow.stl"))


# ---- the command line --------------------------------------------------------------------------------


def python_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = PACKAGE_ROOT + os.pathsep + env.get("PYTHONPATH", "")
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    return env


def test_python_m_torv_batch_exit_codes(models, tmp_path):
    ok = write_manifest(tmp_path, [job("roundtrip", [str(models / "cube.stl")], "c.stl", res=16)], "ok.jsonl")
    mixed = write_manifest(tmp_path, mixed_jobs(models)[:3], "mixed.jsonl")
    bad = tmp_path / "bad.jsonl"
    bad.write_text("{nope\n")
    cases = [([ok, "--results", str(tmp_path / "res.jsonl")], 0, ""),
             ([mixed, "--quiet"], 1, ""),
             ([str(bad)], 2, "not JSON"),
             ([str(tmp_path / "none.jsonl")], 3, "cannot read the manifest"),
             ([ok, "--per-worker", "0"], 2, "at least 1"),
             ([], 2, "required")]
    for args, code, message in cases:
        p = subprocess.run([sys.executable, "-m", "torv", "batch"] + args, env=python_env(), capture_output=True,
                           text=True, timeout=120)
        assert p.returncode == code, (args, p.stderr)
        assert message in p.stderr
    assert read_lines(str(tmp_path / "res.jsonl"))[0]["status"] == "ok"
    assert len(read_lines(str(tmp_path / "mixed.results.jsonl"))) == 3


def torv_program():
    path = os.path.join(SOURCE_ROOT, "build", "tools", "torv", "torv")
    if not os.access(path, os.X_OK):
        pytest.skip("the torv program is not built")
    return path


def test_the_torv_program_hands_batch_over_to_python(models, tmp_path):
    program = torv_program()
    odd = tmp_path / "a folder; $(touch pwned)"
    odd.mkdir()
    manifest = write_manifest(odd, [job("roundtrip", [str(models / "cube.stl")], "c.stl", res=16)], "m 1.jsonl")
    p = subprocess.run([program, "batch", manifest, "--quiet"], env=python_env(), capture_output=True, text=True,
                       timeout=120)
    assert p.returncode == 0, p.stderr
    assert read_lines(os.path.join(str(odd), "m 1.results.jsonl"))[0]["status"] == "ok"
    assert not os.path.exists(os.path.join(str(tmp_path), "pwned")) and not os.path.exists("pwned")
    p = subprocess.run([program, "batch", str(tmp_path / "none.jsonl")], env=python_env(), capture_output=True,
                       text=True, timeout=120)
    assert p.returncode == 3 and "cannot read the manifest" in p.stderr
    # No python3 on PATH, or one that cannot import the package.
    empty = tmp_path / "bin"
    empty.mkdir()
    p = subprocess.run([program, "batch", manifest], env=dict(os.environ, PATH=str(empty)), capture_output=True,
                       text=True, timeout=60)
    assert p.returncode == 5 and "python3 cannot be started" in p.stderr
    os.symlink(shutil.which("false") or "/bin/false", str(empty / "python3"))
    p = subprocess.run([program, "batch", manifest], env=dict(os.environ, PATH=str(empty)), capture_output=True,
                       text=True, timeout=60)
    assert p.returncode == 5 and "cannot import torv.batch" in p.stderr


# ---- a Dask cluster of two worker processes ------------------------------------------------------------


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=":0", memory_limit="2GiB") as c:
        with distributed.Client(c, timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
            yield client


def test_a_dask_batch_equals_a_serial_run(models, tmp_path, cluster):
    jobs = mixed_jobs(models) + [
        job("offset", [str(models / "sphere.stl")], "out/sphere-hash.stl", res=32, distance=-0.2, method="hash"),
        job("boolean", [str(models / "cube.stl"), str(models / "sphere.stl")], "out/cs.stl", res=32,
            op="reverse-difference"),
        job("shell", [str(models / "cube.stl")], "out/cube-shell.obj", res=32, thickness=0.1, outward=True)]
    serial, spread = tmp_path / "serial", tmp_path / "dask"
    a = batch.run(jobs, base_dir=str(serial), results=str(serial / "r.jsonl"), per_worker=1, progress=False,
                  timeout=120)
    b = batch.run(jobs, cluster, base_dir=str(spread), results=str(spread / "r.jsonl"), progress=False, timeout=120,
                  threads=2)
    assert set(cluster.run(lambda: os.environ.get("OMP_NUM_THREADS")).values()) == {"2"}
    check_mixed(b[:7], str(spread))
    assert len({r["worker"] for r in b if "worker" in r}) == 2
    for x, y in zip(a, b):
        keep = ("output", "status", "volume", "triangles", "closed", "error")
        assert {k: x.get(k) for k in keep} == {k: y.get(k) for k in keep}
        if x["status"] == "ok":
            assert digest(os.path.join(str(serial), x["output"])) == digest(os.path.join(str(spread), y["output"]))
    assert len(read_lines(str(spread / "r.jsonl"))) == len(jobs)


def test_a_dask_worker_killed_mid_job_the_job_reruns_elsewhere(models, tmp_path, cluster):
    import batch_tasks
    jobs = [job("offset", [str(models / "cube.stl")], "out/c%d.stl" % i, res=24, distance=0.05 * (i + 1))
            for i in range(5)]
    jobs.insert(2, job("roundtrip", [str(models / "sphere.stl")], "out/victim.stl", res=24))
    results = batch.run(jobs, cluster, base_dir=str(tmp_path), results=str(tmp_path / "r.jsonl"), progress=False,
                        timeout=120, task=batch_tasks.kill_once)
    assert [r["status"] for r in results] == ["ok"] * 6, [r.get("error") for r in results]
    killed = open(str(tmp_path / "out/victim.stl.killed")).read()
    assert results[2]["worker"] != killed
    assert results[2]["volume"] == pytest.approx(torv.Mesh.load(str(models / "sphere.stl")).volume, rel=0.05)
    assert not [n for n in os.listdir(str(tmp_path / "out")) if n.endswith(".part")]
    cluster.wait_for_workers(2, timeout=60)


def test_a_dask_job_over_the_workers_memory_limit_is_refused(models, tmp_path, cluster):
    jobs = [job("roundtrip", [str(models / "cube.stl")], "big.stl", res=4096),
            job("roundtrip", [str(models / "cube.stl")], "small.stl", res=16)]
    # Through the scheduler's address, as from the command line.
    results = batch.run(jobs, cluster.scheduler.address, base_dir=str(tmp_path), progress=False, timeout=120)
    assert results[0]["status"] == "failed" and "2048 MB limit" in results[0]["error"]
    assert results[1]["status"] == "ok"


def test_each_dask_worker_runs_per_worker_jobs_at_once(models, tmp_path):
    distributed = pytest.importorskip("distributed")
    jobs = [job("offset", [str(models / "sphere.stl")], "o%d.stl" % i, res=40, distance=0.2) for i in range(6)]
    with distributed.LocalCluster(n_workers=1, threads_per_worker=3, processes=False,
                                  dashboard_address=":0") as c, distributed.Client(c, timeout=60) as client:
        results = batch.run(jobs, client, base_dir=str(tmp_path), progress=False, timeout=120)
    assert all(r["status"] == "ok" for r in results)
    spans = sorted((r["started"], r["started"] + r["seconds"]) for r in results)
    for (_, end), (start, _) in zip(spans, spans[1:]):
        assert start >= end - 0.01
