"""python -m torv COMMAND ...: the torv program's commands from Python."""
import sys


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv and argv[0] == "batch":
        from .batch import main as batch_main
        return batch_main(argv[1:])
    print("usage: python -m torv batch MANIFEST [--results FILE] [--scheduler ADDRESS] [--per-worker N]",
          file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
