"""The --check mode shared by the table generators: regenerate into a temporary file and compare
it with the committed table."""
import filecmp
import os
import sys
import tempfile


def write_or_check(write, out, check):
    """Runs write(path) on `out`, or with check on a temporary file compared with `out`.
    Returns the exit status: 0 when written or equal, 1 when the committed table differs."""
    if not check:
        write(out)
        return 0
    fd, tmp = tempfile.mkstemp(suffix=os.path.splitext(str(out))[1])
    os.close(fd)
    try:
        write(tmp)
        same = filecmp.cmp(tmp, out, shallow=False)
    finally:
        os.remove(tmp)
    print(f"{out}: {'up to date' if same else 'differs from its regeneration'}", file=sys.stderr)
    return 0 if same else 1
