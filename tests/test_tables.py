"""The committed constant tables are what their generators make of their sources today: each
generator's --check regenerates into a temporary file and compares.  A generator whose sources
are not on this machine is skipped; the electron tables take minutes of numerical integration,
so they are checked only when KYROS_CHECK_ALL_TABLES=1."""
import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
DATA = ROOT.parent / "shared" / "data"
CCP4 = pathlib.Path("/usr/share/ccp4")

# generator: (source files, Python packages it reads, minutes long)
GENERATORS = {
    "gen_electron_tables.py": ([DATA / "wk1995.csv", DATA / "peng_4323.csv"], [], True),
    "gen_xray_formfactors.py": ([CCP4 / "atomsf.lib"], [], False),
    "gen_spacegroups.py": ([CCP4 / "syminfo.lib"], ["ase"], False),
}


@pytest.mark.parametrize("script", sorted(GENERATORS))
def test_committed_table_equals_its_regeneration(script):
    files, packages, long_run = GENERATORS[script]
    missing = [str(f) for f in files if not f.exists()]
    missing += [p for p in packages if importlib.util.find_spec(p) is None]
    if missing:
        pytest.skip("sources not at hand: " + ", ".join(missing))
    if long_run and os.environ.get("KYROS_CHECK_ALL_TABLES") != "1":
        pytest.skip("minutes long: set KYROS_CHECK_ALL_TABLES=1")
    res = subprocess.run([sys.executable, str(ROOT / "tools" / script), "--check"],
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stderr[-2000:]
