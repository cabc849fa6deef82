"""python -m dazov [-j N] [CONFIG] [LEVEL]

Runs a configuration file as the program dazov_nrm does, in this process:
the same console on standard output, the same result files, messages and
exit status (255 for a refused input, 130 or 143 after SIGINT or SIGTERM).
`python -m dazov --help` prints the program's usage.
"""
import sys

from . import _engine


def main(argv=None):
    """Runs the program's command line `argv` (default: sys.argv[1:]) and
    returns its exit status; a refused input ends the process."""
    args = sys.argv[1:] if argv is None else [str(a) for a in argv]
    # The program writes to the process's standard output directly: what
    # Python holds goes first.
    sys.stdout.flush()
    sys.stderr.flush()
    return _engine.program_main(args) & 0xFF


if __name__ == "__main__":
    sys.exit(main())
