"""Job functions for the batch tests, importable by worker processes: each
wraps torv.batch.run_job and misbehaves for the jobs whose output name says so."""
import os
import signal
import time

import torv.batch


def _marker(job):
    return job["output"] + ".killed"


def kill_once(job, per_worker=1, memory_limit=None):
    """A job named victim* kills its own worker process the first time it runs
    (the marker file holds the killed worker's name), then runs normally."""
    if os.path.basename(job["name"]).startswith("victim"):
        os.makedirs(os.path.dirname(job["output"]), exist_ok=True)
        try:
            fd = os.open(_marker(job), os.O_WRONLY | os.O_CREAT | os.O_EXCL)
        except FileExistsError:
            pass
        else:
            os.write(fd, torv.batch._worker_name().encode())
            os.close(fd)
            os.kill(os.getpid(), signal.SIGKILL)
    return torv.batch.run_job(job, per_worker, memory_limit)


def kill_always(job, per_worker=1, memory_limit=None):
    """A job named victim* kills its worker process every time it runs."""
    if os.path.basename(job["name"]).startswith("victim"):
        os.kill(os.getpid(), signal.SIGKILL)
    return torv.batch.run_job(job, per_worker, memory_limit)


def stall(job, per_worker=1, memory_limit=None):
    """A job named slow* takes a minute."""
    if os.path.basename(job["name"]).startswith("slow"):
        time.sleep(60)
    return torv.batch.run_job(job, per_worker, memory_limit)
