"""Ctrl-C during a long call: a child interpreter makes the call, and the test sends SIGINT."""
import signal
import subprocess
import sys
import time


def interrupt(code, started, *, delay=0.5, cwd=None, env=None, timeout=120):
    """Runs `code` in a child interpreter, reads its output up to the line `started`, sends SIGINT
    `delay` seconds later and returns (the lines before `started`, the first line after the
    signal, the seconds until that line came, the rest of the output).  Everything is read from
    the one stream, so nothing a readline has buffered is lost; the child prints a few short lines
    only, so its pipe does not fill while it is waited for."""
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True, cwd=cwd,
                             env=env)
    try:
        before = []
        for line in child.stdout:
            if line == started:
                break
            before.append(line)
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        first = child.stdout.readline()
        waited = time.monotonic() - sent
        child.wait(timeout=timeout)
        rest = child.stdout.read()
    finally:
        child.kill()
        child.stdout.close()
    return before, first, waited, rest
