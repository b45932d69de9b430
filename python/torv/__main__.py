"""`python -m torv ...` (and the `torv` command a pip install puts on the
PATH): the torv program that goes with this package, run with the same
arguments, so output and exit codes are the program's own. `batch` is the
package's own runner (the program hands `torv batch` over to it)."""
import os
import subprocess
import sys

from ._native import LibraryNotFoundError, program


def main(argv=None):
    args = sys.argv[1:] if argv is None else list(argv)
    if args and args[0] == "batch":
        from .batch import main as batch_main
        return batch_main(args[1:])
    try:
        path = program()
    except LibraryNotFoundError as e:
        sys.stderr.write("torv: %s\n" % e)
        return 127  # as a shell reports a command it cannot find
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except (AttributeError, ValueError):
        pass
    if argv is None and os.name == "posix":
        os.execv(path, ["torv"] + args)  # does not return
    return subprocess.call([path] + args)


if __name__ == "__main__":
    sys.exit(main())
