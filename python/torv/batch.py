"""Batches of models: one job (a model and a pipeline) per line of a JSON
manifest, run over a local process pool or a Dask distributed cluster.

A manifest line:

    {"command": "offset", "inputs": ["part.stl"], "output": "part-grown.stl",
     "params": {"res": 256, "distance": 0.5}}

Commands and their params (named as the torv program's options):

    roundtrip  1 input   res, contour-res, confine, opengl
    boolean    2 inputs  op (union, intersection, difference, reverse-difference) and the above
    offset     1 input   distance | cells, method (rays, hash, successive, field), normals, no-balance and the
                         above
    shell      1 input   thickness, inward | outward | centered (default inward), method, normals,
                         no-balance and the above

Paths are relative to the manifest's folder. Each finished job appends one JSON
line to the results file; a rerun skips jobs whose output and ok result both
exist. Outputs are written under a temporary name in their folder and renamed
when complete.

    import torv.batch
    results = torv.batch.run("orders.jsonl")                        # local process pool
    results = torv.batch.run("orders.jsonl", "tcp://10.0.0.5:8786")   # a Dask scheduler
"""
import argparse
import collections
import concurrent.futures
import json
import logging
import math
import multiprocessing
import os
import socket
import sys
import threading
import time
import uuid

import numpy as np

from . import _native
from .core import Mesh, _MAX_CONTOUR_RES, _MAX_RES

# ---- jobs ------------------------------------------------------------------------

_COMMON = {"res", "contour-res", "confine", "opengl"}
_OFFSETTING = {"method", "normals", "no-balance"}
PARAMS = {
    "roundtrip": _COMMON,
    "boolean": _COMMON | {"op"},
    "offset": _COMMON | _OFFSETTING | {"distance", "cells"},
    "shell": _COMMON | _OFFSETTING | {"thickness", "inward", "outward", "centered"},
}
INPUTS = {"roundtrip": 1, "boolean": 2, "offset": 1, "shell": 1}
_FLAGS = {"confine", "opengl", "normals", "no-balance", "inward", "outward", "centered"}
_OPS = ("union", "intersection", "difference", "reverse-difference")
_METHODS = ("rays", "hash", "successive", "field")
_FORMATS = ("stl", "obj")
DEFAULT_RES = 256
# A job whose worker process dies this many times is recorded as failed (Dask's
# scheduler uses its own distributed.scheduler.allowed-failures the same way).
MAX_ATTEMPTS = 3


class ManifestError(ValueError):
    """The manifest cannot be run at all (unreadable lines, jobs without an output)."""


class JobError(ValueError):
    """A job's description is wrong; the job fails, the batch goes on."""


def read_manifest(path):
    """The manifest's jobs as a list of (line number, object); blank lines and
    lines starting with # are skipped. Raises ManifestError naming every bad line."""
    jobs, bad = [], []
    with open(path, "r", encoding="utf-8") as f:
        for number, text in enumerate(f, 1):
            text = text.strip()
            if not text or text.startswith("#"):
                continue
            try:
                job = json.loads(text)
            except ValueError as e:
                bad.append("line %d: not JSON (%s)" % (number, e))
                continue
            if not isinstance(job, dict):
                bad.append("line %d: a job is a JSON object, not %s" % (number, type(job).__name__))
                continue
            jobs.append((number, job))
    if bad:
        raise ManifestError("%s: %s" % (path, "; ".join(bad)))
    return jobs


def default_results_path(manifest):
    """orders.jsonl -> orders.results.jsonl, next to the manifest."""
    root, _ = os.path.splitext(os.fspath(manifest))
    return root + ".results.jsonl"


def _output_name(job):
    out = job.get("output")
    if not isinstance(out, str) or not out.strip():
        return None
    return out


def _number(params, key):
    x = params[key]
    if isinstance(x, bool) or not isinstance(x, (int, float)) or not math.isfinite(x):
        raise JobError("%s must be a finite number, got %r" % (key, x))
    return float(x)


def _integer(params, key, lo, hi):
    x = params[key]
    if isinstance(x, bool) or not isinstance(x, int) or not lo <= x <= hi:
        raise JobError("%s must be a whole number from %d to %d, got %r" % (key, lo, hi, x))
    return x


def prepare(job, base_dir, line=None):
    """A checked job with absolute paths and complete params, or JobError."""
    command = job.get("command")
    if command not in PARAMS:
        raise JobError("unknown command %r: use one of %s" % (command, ", ".join(sorted(PARAMS))))
    unknown = set(job) - {"command", "inputs", "output", "params"}
    if unknown:
        raise JobError("unknown job field(s) %s" % ", ".join(sorted(unknown)))
    inputs = job.get("inputs")
    if isinstance(inputs, str):
        inputs = [inputs]
    if (not isinstance(inputs, list) or len(inputs) != INPUTS[command]
            or not all(isinstance(p, str) and p.strip() for p in inputs)):
        raise JobError("%s takes %d input path(s) in \"inputs\", got %r" % (command, INPUTS[command], job.get("inputs")))
    output = _output_name(job)
    if output is None:
        raise JobError("the job has no \"output\" path")
    for p in inputs + [output]:
        ext = os.path.splitext(p)[1].lstrip(".").lower()
        if ext not in _FORMATS:
            raise JobError("%r: meshes are .stl or .obj files" % p)
    raw = job.get("params", {})
    if not isinstance(raw, dict):
        raise JobError("\"params\" must be an object, got %r" % (raw,))
    # Python callers may write contour_res for contour-res.
    params = {}
    for k, v in raw.items():
        key = str(k).replace("_", "-")
        if key in params:
            raise JobError("the parameter %s is given twice" % key)
        params[key] = v
    unknown = set(params) - PARAMS[command]
    if unknown:
        raise JobError("unknown parameter(s) for %s: %s (it takes %s)"
                       % (command, ", ".join(sorted(unknown)), ", ".join(sorted(PARAMS[command]))))
    for k in _FLAGS & set(params):
        if not isinstance(params[k], bool):
            raise JobError("%s is true or false, got %r" % (k, params[k]))
    p = {"res": DEFAULT_RES, "contour-res": None, "confine": False, "opengl": False}
    p.update(params)
    p["res"] = _integer(p, "res", 2, _MAX_RES)
    if p["contour-res"] is not None:
        p["contour-res"] = _integer(p, "contour-res", 1, _MAX_CONTOUR_RES)
    if command == "boolean":
        if "op" not in p:
            raise JobError("boolean needs \"op\": one of %s" % ", ".join(_OPS))
        if p["op"] not in _OPS:
            raise JobError("unknown op %r: use one of %s" % (p["op"], ", ".join(_OPS)))
    if command in ("offset", "shell"):
        p.setdefault("method", "rays")
        p.setdefault("normals", False)
        p.setdefault("no-balance", False)
        if p["method"] not in _METHODS:
            raise JobError("unknown method %r: use one of %s" % (p["method"], ", ".join(_METHODS)))
        if p["normals"] and p["method"] != "successive":
            raise JobError("normals applies to method successive only (rays and field always carry normals, hash "
                           "never does)")
        if p["no-balance"] and p["method"] != "hash":
            raise JobError("no-balance applies to method hash only (successive always balances)")
    if command == "offset":
        if ("distance" in p) == ("cells" in p):
            raise JobError("offset needs exactly one of distance and cells")
        for k in ("distance", "cells"):
            if k in p:
                p[k] = _number(p, k)
    if command == "shell":
        if "thickness" not in p:
            raise JobError("shell needs a thickness")
        p["thickness"] = _number(p, "thickness")
        if p["thickness"] <= 0:
            raise JobError("the shell's thickness must be positive, got %g" % p["thickness"])
        sides = [k for k in ("inward", "outward", "centered") if p.get(k)]
        if len(sides) > 1:
            raise JobError("give at most one of inward, outward and centered, got %s" % ", ".join(sides))
        p["side"] = sides[0] if sides else "inward"
        for k in ("inward", "outward", "centered"):
            p.pop(k, None)
    base = os.path.abspath(base_dir)
    in_paths = [os.path.normpath(os.path.join(base, x)) for x in inputs]
    out_path = os.path.normpath(os.path.join(base, output))
    if out_path in in_paths:
        raise JobError("the output %r is also an input" % output)
    return {"line": line, "command": command, "inputs": in_paths, "output": out_path, "name": output, "params": p,
            "given": _given(job)}


def _given(job):
    """The job as the manifest wrote it, kept in its result: a rerun skips a
    job only when its result was made by the same job."""
    return {"command": job.get("command"), "inputs": job.get("inputs"), "params": job.get("params", {})}


# ---- memory ------------------------------------------------------------------------

MB = 1024.0 * 1024.0
# A worker pauses new work at 80% of its memory limit (Dask's default); a job
# gets that share of the limit divided among the jobs running at once.
_USABLE_SHARE = 0.8


def estimate_memory(command, params, grid_width=None):
    """Bytes a job is expected to need at most, from its resolution, and
    (for offsets by a distance) the ray spacing of its sampling grid.

    A solid of res rays per side holds, per direction, res*res+1 ray offsets of
    4 bytes and 12 bytes per crossing (two normal components and a depth). Real
    models cross a ray 0.4 to 1 times on average per direction (the shared
    meshes at res 256 to 1024); two per ray is the allowance, so a solid is
    12 + 3*2*12 = 84 bytes per ray position. A job holds up to three solids at
    once (offsetting: source, destination and the work arrays of the same size;
    a shell: the source, the offset and the solid it is combined with); a
    growing offset first enlarges the grid by the distance on both sides.
    Contouring n cells per side keeps one byte per grid node, (n+1)^3, and per
    boundary cell about 100 bytes in the library plus two triangles of 48 bytes
    each in the library's tables and again in numpy's copy, and the weld of the
    closedness check: about 500 bytes; a model crosses at most 4*n*n cells
    (measured 2 to 3.7 n*n). Outside all this, the process keeps the mesh files
    read (48 bytes a triangle in the library's tables and numpy's) and about
    200 MB of interpreter, numpy and library."""
    res = int(params.get("res", DEFAULT_RES))
    grown = 0.0  # cells added on each side by a growing offset
    if command == "offset":
        if "cells" in params:
            grown = max(0.0, params["cells"])
        elif grid_width:
            grown = max(0.0, params["distance"]) / grid_width
    elif command == "shell":
        if grid_width and params.get("side") in ("outward", "centered"):
            share = 1.0 if params["side"] == "outward" else 0.5
            grown = params["thickness"] * share / grid_width
    res_used = res + 2 * int(math.ceil(grown)) + 2 if grown > 0 else res
    solids = {"roundtrip": 1, "boolean": 2, "offset": 3, "shell": 3}[command]
    solid_bytes = solids * 84.0 * res_used * res_used
    n = params.get("contour-res") or min(res_used, _MAX_CONTOUR_RES)
    contour_bytes = (n + 1.0) ** 3 + 500.0 * 4 * n * n
    return {"solids": solid_bytes, "contouring": contour_bytes, "process": 200 * MB,
            "total": solid_bytes + contour_bytes + 200 * MB, "res": res_used, "contour_res": n}


def _physical_memory():
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return None


def _dask_worker():
    if "distributed" not in sys.modules:
        return None
    try:
        from distributed import get_worker
        return get_worker()
    except (ImportError, ValueError):
        return None


def _worker_memory_limit():
    """This worker's memory limit in bytes: a Dask worker's own, else the machine's."""
    w = _dask_worker()
    if w is not None:
        mm = getattr(w, "memory_manager", None)
        limit = getattr(mm, "memory_limit", None) if mm is not None else getattr(w, "memory_limit", None)
        if limit:
            return int(limit)
    return _physical_memory()


def _grid_width(meshes, res):
    """The sampling grid's ray spacing for the automatic padded cube."""
    lo = np.min([m.bounds[0] for m in meshes], axis=0)
    hi = np.max([m.bounds[1] for m in meshes], axis=0)
    ext = float(np.max(hi - lo))
    return (1.1 * ext + 4 * ext / (res - 1)) / res if ext > 0 else None


def check_memory(job, meshes, memory_limit=None, per_worker=1):
    """Raises JobError when the job's estimate exceeds its share of the worker's memory."""
    limit = memory_limit or _worker_memory_limit()
    if not limit:
        return
    budget = _USABLE_SHARE * limit / max(1, per_worker)
    e = estimate_memory(job["command"], job["params"], _grid_width(meshes, job["params"]["res"]))
    e["total"] += sum(48.0 * len(m) for m in meshes)
    if e["total"] > budget:
        raise JobError(
            "refused before sampling: res %d needs an estimated %.0f MB (solids %.0f MB at res %d, contouring "
            "%.0f MB at %d cells) but this worker allows %.0f MB per job (%.0f%% of its %.0f MB limit, %d job(s) at "
            "once); lower res or contour-res, or run it on a worker with more memory"
            % (job["params"]["res"], e["total"] / MB, e["solids"] / MB, e["res"], e["contouring"] / MB,
               e["contour_res"], budget / MB, 100 * _USABLE_SHARE, limit / MB, max(1, per_worker)))


class _PeakMemory:
    """The process's peak resident memory during a job: Linux resets the peak
    through /proc/self/clear_refs; elsewhere it is the process's peak so far."""

    def __init__(self):
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass

    @staticmethod
    def mb():
        try:
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return round(int(line.split()[1]) / 1024.0, 1)
        except (OSError, ValueError, IndexError):
            pass
        try:
            import resource
            return round(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0, 1)
        except (ImportError, OSError):
            return None


# ---- pipelines ---------------------------------------------------------------------


def _fits_normals(method, normals):
    # Offsets without normals give every sample its ray direction as normal;
    # fitted normals keep the contour's vertices off a staircase.
    return method == "hash" or (method == "successive" and not normals)


def _offset(solid, distance, p):
    method = p["method"]
    kwargs = {}
    if p["no-balance"]:
        import inspect
        if "balance" not in inspect.signature(solid.offset).parameters:
            raise JobError("no-balance needs Solid.offset(balance=...), which this torv package lacks")
        kwargs["balance"] = False
    out = solid.offset(distance, method=method, normals=(method in ("rays", "field") or p["normals"]), **kwargs)
    if _fits_normals(method, p["normals"]):
        out.estimate_normals()
    return out


def _contour(solid, p):
    return solid.contour(p["contour-res"] or min(solid.res, _MAX_CONTOUR_RES), confine=p["confine"])


def _report(solid):
    r = getattr(solid, "sampling_report", None)
    if r is None:
        return None
    if callable(r):
        r = r()
    if hasattr(r, "_asdict"):
        r = r._asdict()
    elif hasattr(r, "__dataclass_fields__"):
        import dataclasses
        r = dataclasses.asdict(r)
    elif not isinstance(r, (dict, list, str, int, float, bool)) and hasattr(r, "__dict__"):
        r = dict(vars(r))
    try:
        json.dumps(r)
        return r
    except (TypeError, ValueError):
        return str(r)


def _roundtrip(meshes, p):
    with meshes[0].sample(p["res"]) as solid:
        return _contour(solid, p), _report(solid)


def _boolean(meshes, p):
    a, b = meshes
    op = p["op"]
    if op == "reverse-difference":
        a, b, op = b, a, "difference"
    with getattr(a, op)(b, p["res"]) as solid:
        return _contour(solid, p), _report(solid)


def _offset_job(meshes, p):
    solid = meshes[0].sample(p["res"])
    try:
        report = _report(solid)
        distance = p["distance"] if "distance" in p else p["cells"] * solid.grid_width
        with _offset(solid, distance, p) as out:
            return _contour(out, p), report
    finally:
        solid.close()


def _shell(meshes, p):
    """A wall of the given thickness: inside the surface (inward), outside it
    (outward) or half each way (centered), from one sampling of the model."""
    mesh, t, side = meshes[0], p["thickness"], p["side"]
    solid = mesh.sample(p["res"])
    held = [solid]
    try:
        report = _report(solid)
        if side == "inward":
            # The shrink consumes the sampled solid (but for field); the model's own mesh is the outer wall.
            inner = _offset(solid, -t, p)
            held.append(inner)
            result = inner.subtracted_from(mesh)
        elif side == "outward":
            result = _offset(solid, t, p)
            held.append(result)
            result.difference(mesh)
        else:
            result = _offset(solid, t / 2, p)
            held.append(result)
            inner = _offset(solid, -t / 2, p)
            held.append(inner)
            result.difference(inner)
        return _contour(result, p), report
    finally:
        for s in held:
            s.close()


_PIPELINES = {"roundtrip": _roundtrip, "boolean": _boolean, "offset": _offset_job, "shell": _shell}


def is_closed(mesh):
    """Closed and consistently oriented: once vertices with identical
    coordinates are welded, every edge is used once in each direction. The
    same test as Mesh.is_closed, done in two sorts of 64-bit keys (several
    times faster on contoured meshes of millions of corners)."""
    v, f = mesh.vertices, mesh.faces
    if len(f) == 0:
        return False
    words = np.ascontiguousarray(v + np.float32(0)).view(np.uint32).astype(np.uint64)  # +0: -0.0 welds with 0.0
    # Weld: sort by a 64-bit mix of the three coordinates; equal vertices mix
    # equally, and a group of equal mixes must hold one vertex (else sort exactly).
    mix = ((words[:, 0] * np.uint64(0x9E3779B97F4A7C15)) ^ (words[:, 1] * np.uint64(0xC2B2AE3D27D4EB4F))
           ^ (words[:, 2] * np.uint64(0x165667B19E3779F9)))
    order = np.argsort(mix)
    sw, sm = words[order], mix[order]
    new = np.ones(len(order), bool)
    new[1:] = sm[1:] != sm[:-1]
    if np.any(sw[1:][~new[1:]] != sw[:-1][~new[1:]]):
        order = np.lexsort((words[:, 2], words[:, 1], words[:, 0]))
        sw = words[order]
        new[1:] = np.any(sw[1:] != sw[:-1], axis=1)
    weld = np.empty(len(order), np.int64)
    weld[order] = np.cumsum(new) - 1
    a = weld[f.reshape(-1)]
    b = weld[np.roll(f, -1, axis=1).reshape(-1)]
    if np.any(a == b) or len(a) % 2:
        return False
    # Each undirected edge {a, b} must appear exactly twice, once as a < b and
    # once as a > b: sorted keys 2*(min*n + max) + (a < b) come in pairs k, k+1.
    n = np.int64(new.sum())
    keys = np.sort(2 * (np.minimum(a, b) * n + np.maximum(a, b)) + (a < b))
    first, second = keys[0::2], keys[1::2]
    return bool(np.all(first % 2 == 0) and np.all(second == first + 1) and np.all(first[1:] != first[:-1]))


def _write(mesh, path):
    """Writes under a temporary name in the output's folder, renamed when complete."""
    folder, base = os.path.split(path)
    os.makedirs(folder or ".", exist_ok=True)
    temp = os.path.join(folder, ".%s.%d-%s.part" % (base, os.getpid(), uuid.uuid4().hex[:8]))
    try:
        mesh.save(temp, format=os.path.splitext(path)[1].lstrip(".").lower())
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise


class _Warnings(logging.Handler):
    """The library's warnings and errors from this thread, for the job's result."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.thread = threading.get_ident()
        self.texts = []

    def emit(self, record):
        if record.thread == self.thread:
            self.texts.append(record.getMessage())


def _worker_name():
    w = _dask_worker()
    if w is not None:
        return str(w.address)
    return "%s:%d" % (socket.gethostname(), os.getpid())


def run_job(job, per_worker=1, memory_limit=None):
    """Runs one prepared job here and returns its result (never raises for a
    failed job: its error is in the result)."""
    started = time.time()
    clock = time.perf_counter()
    peak = _PeakMemory()
    result = {"line": job.get("line"), "output": job["name"], **job.get("given", {"command": job["command"]}),
              "status": "failed",
              "worker": _worker_name(), "started": round(started, 3)}
    log = logging.getLogger("torv")
    caught = _Warnings()
    log.addHandler(caught)
    try:
        meshes = [Mesh.load(p) for p in job["inputs"]]
        for path, m in zip(job["inputs"], meshes):
            if len(m) == 0:
                raise JobError("%s has no triangles" % path)
        check_memory(job, meshes, memory_limit, per_worker)
        pipeline = _PIPELINES[job["command"]]
        if job["params"]["opengl"]:
            with _native.opengl():
                mesh, report = pipeline(meshes, job["params"])
        else:
            mesh, report = pipeline(meshes, job["params"])
        if len(mesh) == 0:
            raise JobError("the result has no triangles; nothing was written")
        _write(mesh, job["output"])
        result.update(status="ok", volume=mesh.volume, triangles=len(mesh), closed=is_closed(mesh))
        if report is not None:
            result["sampling_report"] = report
    except Exception as e:  # the job fails, the worker and the batch go on
        text = str(e).strip() or type(e).__name__
        if not isinstance(e, (JobError, _native.TorvError, OSError, ValueError)):
            text = "%s: %s" % (type(e).__name__, text)
        result["error"] = text
    finally:
        log.removeHandler(caught)
    if caught.texts:
        result["warnings"] = caught.texts
    result["seconds"] = round(time.perf_counter() - clock, 3)
    result["peak_mb"] = peak.mb()
    return result


# ---- results ------------------------------------------------------------------------


def _key(name):
    return os.path.normpath(name)


def read_results(path):
    """The last result per output in a results file ({} when there is none);
    a torn last line (a crash while appending) is ignored."""
    found = {}
    try:
        with open(path, "r", encoding="utf-8") as f:
            for text in f:
                try:
                    r = json.loads(text)
                except ValueError:
                    continue
                if isinstance(r, dict) and isinstance(r.get("output"), str):
                    found[_key(r["output"])] = r
    except FileNotFoundError:
        pass
    return found


class _ResultsFile:
    def __init__(self, path):
        self.path = path
        self.f = None
        if path is None:
            return
        folder = os.path.dirname(os.path.abspath(path))
        os.makedirs(folder, exist_ok=True)
        torn = False
        try:
            with open(path, "rb") as f:
                f.seek(0, os.SEEK_END)
                if f.tell() > 0:
                    f.seek(-1, os.SEEK_END)
                    torn = f.read(1) != b"\n"
        except FileNotFoundError:
            pass
        self.f = open(path, "a", encoding="utf-8")
        if torn:  # a line torn by a crash is ended before new lines follow it
            self.f.write("\n")

    def add(self, result):
        if self.f is None:
            return
        record = {k: v for k, v in result.items() if k != "skipped"}
        self.f.write(json.dumps(record, sort_keys=False) + "\n")
        self.f.flush()

    def close(self):
        if self.f is not None:
            self.f.close()
            self.f = None


class _Progress:
    """A bar over the jobs on a terminal, a plain line per finished job otherwise."""

    def __init__(self, stream, total, skipped):
        self.stream, self.total, self.skipped = stream, total, skipped
        self.done = self.failed = 0
        self.t0 = time.perf_counter()
        self.tty = bool(stream is not None and getattr(stream, "isatty", lambda: False)())
        if stream is not None and skipped:
            self._line("torv batch: %d job(s) already done, skipped" % skipped)
        if self.tty:
            self._bar()

    def _line(self, text):
        self.stream.write(text + "\n")
        self.stream.flush()

    def _bar(self):
        width = 30
        filled = int(width * self.done / self.total) if self.total else width
        elapsed = time.perf_counter() - self.t0
        eta = ""
        if 0 < self.done < self.total:
            eta = "  eta %.0f s" % (elapsed / self.done * (self.total - self.done))
        self.stream.write("\rtorv batch [%s%s] %d/%d jobs, %d failed, %.1f s%s\x1b[K"
                          % ("#" * filled, "-" * (width - filled), self.done, self.total, self.failed, elapsed, eta))
        self.stream.flush()

    def job(self, r):
        self.done += 1
        self.failed += r["status"] != "ok"
        if self.stream is None:
            return
        if self.tty:
            if r["status"] != "ok":
                self.stream.write("\r\x1b[K")
                self._line("torv batch: %s failed: %s" % (r["output"], r.get("error", "")))
            self._bar()
        else:
            what = ("ok, %d triangles, %.3f s" % (r.get("triangles", 0), r.get("seconds") or 0)
                    if r["status"] == "ok" else "failed: %s" % r.get("error", ""))
            self._line("torv batch: %d/%d %s %s" % (self.done, self.total, r["output"], what))

    def finish(self):
        if self.stream is None:
            return
        if self.tty:
            self.stream.write("\n")
        self._line("torv batch: %d job(s) run, %d failed, %d skipped, %.1f s"
                   % (self.done, self.failed, self.skipped, time.perf_counter() - self.t0))


def _failed(job, error):
    return {"line": job.get("line"), "output": job["name"], **job.get("given", {"command": job.get("command")}),
            "status": "failed", "error": error}


# ---- running -------------------------------------------------------------------------


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _set_threads(threads):
    # The CPU backend's OpenMP reads this when the library is loaded, at a
    # worker's first job; a process that already loaded it keeps its count
    # (and its environment is left alone).
    if threads and getattr(_native, "_library", None) is None:
        os.environ["OMP_NUM_THREADS"] = str(int(threads))


def _local_init(threads):
    _set_threads(threads)
    # Library messages stay out of the driver's terminal; warnings go to the results.
    logging.getLogger("torv").propagate = False


def _run_local(jobs, task, per_worker, memory_limit, record, deadline, threads):
    """A process pool of per_worker processes (one job each at a time). A pool
    whose process dies (killed, out of memory) is replaced and its unfinished
    jobs run again, each at most MAX_ATTEMPTS times."""
    pending = collections.deque(jobs)
    attempts = collections.Counter()
    context = multiprocessing.get_context("spawn")  # no fork of a process that runs the library's threads
    if threads is None and "OMP_NUM_THREADS" not in os.environ:
        threads = max(1, _cores() // per_worker)
    while pending:
        pool = concurrent.futures.ProcessPoolExecutor(max_workers=per_worker, mp_context=context,
                                                      initializer=_local_init, initargs=(threads,))
        running, broken = {}, False
        try:
            while (pending and not broken) or running:
                while pending and not broken and len(running) < per_worker:
                    job = pending.popleft()
                    running[pool.submit(task, job, per_worker, memory_limit)] = job
                left = None if deadline is None else deadline - time.monotonic()
                done = set()
                if left is None or left > 0:
                    done, _ = concurrent.futures.wait(running, timeout=left,
                                                      return_when=concurrent.futures.FIRST_COMPLETED)
                if not done:  # the time limit ran out
                    broken = True
                    _stop_pool(pool)
                    unfinished = list(running.values()) + list(pending)
                    running.clear()
                    pending.clear()
                    yield from unfinished
                    return
                for fut in done:
                    job = running.pop(fut)
                    try:
                        record(fut.result())
                    except concurrent.futures.process.BrokenProcessPool:
                        broken = True
                        attempts[job["output"]] += 1
                        if attempts[job["output"]] < MAX_ATTEMPTS:
                            pending.appendleft(job)
                        else:
                            record(_failed(job, "the worker process ended while running this job %d times "
                                                "(killed, or out of memory)" % MAX_ATTEMPTS))
                    except Exception as e:
                        record(_failed(job, "%s: %s" % (type(e).__name__, e)))
        except BaseException:
            broken = True
            _stop_pool(pool)
            raise
        finally:
            # A broken or stopped pool is not waited for: its processes are gone or going.
            pool.shutdown(wait=not broken, cancel_futures=True)


def _stop_pool(pool):
    for p in list((getattr(pool, "_processes", None) or {}).values()):
        try:
            p.terminate()
        except (OSError, AttributeError):
            pass


class _JobSlots:
    """Worker plugin: per_worker slots of the torv-job resource on every worker,
    also on workers that join or restart later, so each runs that many jobs at
    once, each with the worker's cores divided among them (a Dask worker's own
    environment asks for one OpenMP thread, meant for numpy code in many tasks)."""

    name = "torv-batch-slots"

    def __init__(self, per_worker, threads):
        self.per_worker, self.threads = per_worker, threads

    async def setup(self, worker):
        _set_threads(self.threads or max(1, _cores() // self.per_worker))
        await worker.set_resources(**{RESOURCE: self.per_worker})


RESOURCE = "torv-job"


def _client(client, connect_timeout):
    try:
        import distributed
    except ImportError as e:
        raise ImportError("running on a Dask cluster needs the distributed package (Debian python3-distributed, "
                          "PyPI distributed): %s" % e) from e
    if isinstance(client, str):
        return distributed, distributed.Client(client, timeout=connect_timeout), True
    return distributed, client, False


def _run_dask(jobs, task, client, per_worker, memory_limit, record, deadline, connect_timeout, threads):
    distributed, client, own = _client(client, connect_timeout)
    try:
        client.register_worker_plugin(_JobSlots(per_worker, threads), name=_JobSlots.name)
        token = uuid.uuid4().hex[:8]
        futures = {}
        for job in jobs:
            fut = client.submit(task, job, per_worker, memory_limit, key="torv-batch-%s-%s" % (token, job["line"]),
                                pure=False, resources={RESOURCE: 1})
            futures[fut] = job
        timer = None
        if deadline is not None:
            timer = threading.Timer(max(0.0, deadline - time.monotonic()),
                                    lambda: client.cancel([f for f in futures if not f.done()]))
            timer.daemon = True
            timer.start()
        try:
            for fut in distributed.as_completed(list(futures)):
                job = futures[fut]
                if fut.cancelled():
                    yield job
                    continue
                try:
                    record(fut.result())
                except Exception as e:
                    if type(e).__name__ == "KilledWorker":
                        text = ("the worker process ended while running this job %s times (killed, or out of "
                                "memory)" % distributed.config.get("distributed.scheduler.allowed-failures", "3"))
                    else:
                        text = "%s: %s" % (type(e).__name__, e)
                    record(_failed(job, text))
        except BaseException:
            client.cancel([f for f in futures if not f.done()])
            raise
        finally:
            if timer is not None:
                timer.cancel()
    finally:
        if own:
            client.close()


def run(jobs, client=None, *, base_dir=None, results=None, per_worker=1, memory_limit=None, threads=None,
        progress=None, timeout=None, task=None, connect_timeout=30):
    """Runs a batch and returns one result per job, in the jobs' order.

    jobs: a manifest's path (base_dir then defaults to its folder and results to
    NAME.results.jsonl beside it), or a list of job objects (paths relative to
    base_dir, default the current folder; results: a path or None for no file).
    client: None for a local pool of per_worker processes; a
    distributed.Client or a scheduler's address for a Dask cluster, where each
    worker runs per_worker jobs at once. memory_limit: bytes per worker
    (default: a Dask worker's own limit, or the machine's memory). threads: the
    library's threads per job (default: the worker's cores divided by
    per_worker; locally OMP_NUM_THREADS when it is set). progress: a
    stream for the progress bar or lines (default standard error), or False.
    timeout: seconds for the whole batch; unfinished jobs are then recorded as
    failed. task: the function each job runs in its worker (default run_job;
    same signature), to wrap or instrument it."""
    if isinstance(jobs, (str, os.PathLike)):
        manifest = os.fspath(jobs)
        items = read_manifest(manifest)
        if base_dir is None:
            base_dir = os.path.dirname(os.path.abspath(manifest))
        if results is None:
            results = default_results_path(manifest)
    else:
        items = list(enumerate(jobs, 1))
    if isinstance(per_worker, bool) or not isinstance(per_worker, int) or per_worker < 1:
        raise ValueError("per_worker must be a whole number of at least 1, got %r" % (per_worker,))
    base_dir = base_dir or os.getcwd()
    task = task or run_job

    names, bad = {}, []
    for line, job in items:
        name = _output_name(job) if isinstance(job, dict) else None
        if name is None:
            bad.append("job %s has no \"output\" path" % line)
        elif _key(name) in names:
            bad.append("jobs %s and %s both write %s" % (names[_key(name)], line, name))
        else:
            names[_key(name)] = line
    if bad:
        raise ManifestError("; ".join(bad))

    earlier = read_results(results) if results else {}
    out = [None] * len(items)
    to_run, invalid = [], []
    for i, (line, job) in enumerate(items):
        try:
            prepared = prepare(job, base_dir, line)
        except JobError as e:
            invalid.append((i, _failed({"line": line, "name": job["output"], "given": _given(job)}, str(e))))
            continue
        before = earlier.get(_key(prepared["name"]))
        if (before and before.get("status") == "ok" and os.path.isfile(prepared["output"])
                and all(before.get(k) == v for k, v in prepared["given"].items())):
            out[i] = dict(before, skipped=True)
            continue
        prepared["index"] = i
        to_run.append(prepared)

    stream = sys.stderr if progress is None else (progress or None)
    bar = _Progress(stream, len(to_run) + len(invalid), sum(r is not None for r in out))
    writer = _ResultsFile(results)
    index = {j["name"]: j["index"] for j in to_run}
    lock = threading.Lock()

    def record(r):
        with lock:
            writer.add(r)
            bar.job(r)
            out[index[r["output"]]] = r

    deadline = None if timeout is None else time.monotonic() + timeout
    try:
        for i, r in invalid:
            index[r["output"]] = i
            record(r)
        if to_run:
            if client is None:
                unfinished = _run_local(to_run, task, per_worker, memory_limit, record, deadline, threads)
            else:
                unfinished = _run_dask(to_run, task, client, per_worker, memory_limit, record, deadline,
                                       connect_timeout, threads)
            for job in unfinished:
                record(_failed(job, "the batch's time limit of %g s ran out before this job finished" % timeout))
    finally:
        writer.close()
        bar.finish()
    return out


# ---- command line ----------------------------------------------------------------------

EXIT_OK, EXIT_FAILED_JOBS, EXIT_USAGE, EXIT_FILES, EXIT_NO_ENGINE = 0, 1, 2, 3, 5


def main(argv=None):
    """python -m torv batch MANIFEST [--results FILE] [--scheduler ADDRESS] [--per-worker N]"""
    parser = argparse.ArgumentParser(
        prog="torv batch",
        description="Runs every job of a manifest (one JSON object a line: command, inputs, output, params) "
                    "on this machine over a process pool, or on a Dask cluster, and appends one JSON result "
                    "a line to the results file. Jobs whose output and ok result exist are skipped.",
        epilog="exit codes: 0 every job done; 1 one or more jobs failed (see the results); 2 wrong command line "
               "or malformed manifest; 3 the manifest cannot be read or the results cannot be written; 5 no "
               "scheduler or no distributed package.")
    parser.add_argument("manifest", help="the jobs, one JSON object a line; paths relative to its folder")
    parser.add_argument("--results", metavar="FILE", help="results file (default: MANIFEST's name with .results.jsonl)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running Dask scheduler (tcp://HOST:8786); default: a local process pool")
    parser.add_argument("--per-worker", metavar="N", type=int, default=1,
                        help="jobs at once per worker (a Dask worker, or this machine); default 1")
    parser.add_argument("--memory-limit", metavar="MB", type=float,
                        help="memory per worker in MB (default: a Dask worker's limit, or this machine's memory)")
    parser.add_argument("--threads", metavar="N", type=int,
                        help="the library's threads per job (default: a worker's cores divided by --per-worker)")
    parser.add_argument("--timeout", metavar="SECONDS", type=float, help="time limit for the whole batch")
    parser.add_argument("--quiet", action="store_true", help="no progress on standard error")
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:
        return EXIT_USAGE if e.code else EXIT_OK
    if args.per_worker < 1:
        parser.print_usage(sys.stderr)
        print("torv batch: --per-worker needs a whole number of at least 1", file=sys.stderr)
        return EXIT_USAGE
    if args.threads is not None and args.threads < 1:
        print("torv batch: --threads needs a whole number of at least 1", file=sys.stderr)
        return EXIT_USAGE
    if args.memory_limit is not None and not args.memory_limit > 0:
        print("torv batch: --memory-limit needs a positive number of MB", file=sys.stderr)
        return EXIT_USAGE
    try:
        with open(args.manifest, "rb"):
            pass
    except OSError as e:
        print("torv batch: cannot read the manifest %s: %s" % (args.manifest, e.strerror or e), file=sys.stderr)
        return EXIT_FILES
    try:
        results = run(args.manifest, args.scheduler, results=args.results, per_worker=args.per_worker,
                      memory_limit=None if args.memory_limit is None else int(args.memory_limit * MB),
                      threads=args.threads, progress=False if args.quiet else None, timeout=args.timeout)
    except ManifestError as e:
        print("torv batch: the manifest cannot be run: %s" % e, file=sys.stderr)
        return EXIT_USAGE
    except ImportError as e:
        print("torv batch: %s" % e, file=sys.stderr)
        return EXIT_NO_ENGINE
    except OSError as e:
        if e.filename is None and args.scheduler:
            print("torv batch: cannot reach the scheduler %s: %s" % (args.scheduler, e), file=sys.stderr)
            return EXIT_NO_ENGINE
        print("torv batch: cannot %s %s: %s" % ("read the manifest" if e.filename == args.manifest else "write",
                                                e.filename, e.strerror or e), file=sys.stderr)
        return EXIT_FILES
    except KeyboardInterrupt:
        print("torv batch: interrupted; finished jobs are in the results, a rerun goes on from there",
              file=sys.stderr)
        return 130
    return EXIT_OK if all(r["status"] == "ok" for r in results) else EXIT_FAILED_JOBS


if __name__ == "__main__":
    sys.exit(main())
