"""The space-group table against gemmi's independent one, and the operator parser."""
import json
from fractions import Fraction

import numpy as np
import pytest

from crystal_oracle import ORIGIN_CHOICE, RHOMBOHEDRAL, operators

LETTERS = ("PPPPPPCAIABIPPPPPPPPCAIABICAIABIPPPPCAIABIPPPPPPPPPPPPCAIABIPPPPCCFIIPPPPPPPPPPCCCAAAAFF"
           "IIIPPPPPPPPPPPPPPPPPPPCCCCCCCFFFIIIIPPPPIIPIPPPPPPIIIPPPPPPPPIIPPPPPPPPIIIIPPPPPPPPIIII"
           "PPPPPPPPPPPPPPPPPPPPPPPPIIIIIIPPPRRPRRPPPPPPRRPPPPRRRRPPPPRRRRPPPPPPPPPPPPPPPPPPPPPPPP"
           "PPPPFIPIPPPFFFIPIPPFFIPPIPFIPFIPPPPPPFFFFFFIIFFII")


@pytest.fixture(scope="module")
def table(cpp_program):
    return [json.loads(line) for line in cpp_program("crystal_probe", "spacegroups").splitlines()]


def expanded(row):
    """Our operators with the implied inversion and the centring translations, in 24ths."""
    out = []
    for gp in row["gp"]:
        r = np.array(gp[:9]).reshape(3, 3)
        t = np.array(gp[9:])
        variants = [(r, t), (-r, -t)] if row["centro"] else [(r, t)]
        for m in range(row["ncsub"]):
            c = np.array(row["csub4"][3 * m:3 * m + 3])
            for rr, tt in variants:
                t24 = np.round((tt + c) * 24).astype(int) % 24
                out.append((tuple(int(v) for v in rr.ravel()), tuple(int(v) for v in t24)))
    return out


def compose(a, b):
    ra, rb = np.array(a[0]).reshape(3, 3), np.array(b[0]).reshape(3, 3)
    t = (ra @ np.array(b[1]) + np.array(a[1])) % 24
    return tuple(int(v) for v in (ra @ rb).ravel()), tuple(int(v) for v in t)


def test_keys_letters_and_flags(table):
    keys = [(r["g"], r["s"]) for r in table]
    assert len(keys) == 310 and keys == sorted(keys)
    assert "".join(r["letter"] for r in table) == LETTERS
    for r in table:
        g, s = r["g"], r["s"]
        assert r["status"] == 0 and r["aspg0"] == r["letter"]
        assert r["strings"][0].rstrip() == "x,y,z" and len(r["strings"]) == len(r["gp"]) <= 48
        if g in ORIGIN_CHOICE:
            assert r["centro"] == s - 1
        syst = "P" if (g in RHOMBOHEDRAL and s == 2) else r["letter"]
        assert r["syst"] == syst
        assert r["code"] == {"P": 0, "A": 4, "B": 5, "C": 6, "F": 7, "I": 13,
                             "R": 14 if s == 1 else 21}[r["letter"]]
        assert r["alt"] == [0, syst, r["letter"], r["alag"]]


@pytest.mark.parametrize("g,s,strings", [
    (3, 2, "x,y,z | -x,-y,z"),
    (14, 1, "x,y,z | -x,y+1/2,-z+1/2"),
    (14, 4, "x,y,z | -x+1/2,-y,z+1/2"),
    (48, 1, "x,y,z | -x,-y,z | -x,y,-z | x,-y,-z | -x+1/2,-y+1/2,-z+1/2 | x+1/2,y+1/2,-z+1/2 | "
            "x+1/2,-y+1/2,z+1/2 | -x+1/2,y+1/2,z+1/2"),
    (48, 2, "x,y,z | -x+1/2,-y+1/2,z | -x+1/2,y,-z+1/2 | x,-y+1/2,-z+1/2"),
    (86, 1, "x,y,z | -x,-y,z | -y+1/2,x+1/2,z+1/2 | y+1/2,-x+1/2,z+1/2 | -x+1/2,-y+1/2,-z+1/2 | "
            "x+1/2,y+1/2,-z+1/2 | y,-x,-z | -y,x,-z"),
    (146, 1, "x,y,z | -y,x-y,z | -x+y,-x,z"),
    (146, 2, "x,y,z | z,x,y | y,z,x"),
    (194, 1, "x,y,z | -y,x-y,z | -x+y,-x,z | -x,-y,z+1/2 | y,-x+y,z+1/2 | x-y,x,z+1/2 | y,x,-z | "
             "x-y,-y,-z | -x,-x+y,-z | -y,-x,-z+1/2 | -x+y,y,-z+1/2 | x,x-y,-z+1/2"),
])
def test_published_operator_lists(table, g, s, strings):
    row = next(r for r in table if (r["g"], r["s"]) == (g, s))
    assert " | ".join(x.rstrip() for x in row["strings"]) == strings


def test_published_single_operators(table):
    ops = {(r["g"], r["s"]): [x.rstrip() for x in r["strings"]] for r in table}
    assert ops[(222, 1)][32:36] == ["-y+1/2,-z+1/2,-x+1/2", "y+1/2,-z+1/2,x+1/2",
                                    "-y+1/2,z+1/2,x+1/2", "y+1/2,z+1/2,-x+1/2"]
    assert ops[(227, 2)][:4] == ["x,y,z", "-x+3/4,-y+1/4,z+1/2", "-x+1/4,y+1/2,-z+3/4",
                                 "x+1/2,-y+3/4,-z+1/4"] and len(ops[(227, 2)]) == 24
    assert ops[(228, 1)][41] == "x,-z,-y+1/2" and ops[(228, 2)][19] == "x+1/4,-z,y+3/4"
    assert len(ops[(219, 1)]) == 24 and ops[(219, 1)][12] == "y+1/2,x+1/2,z+1/2"
    assert all(ops[(g, 1)] == ["x,y,z"] for g in (1, 2, 231, 232, 233, 234))


def test_every_setting_matches_gemmi_and_is_a_group(table):
    for row in table:
        ours = expanded(row)
        ref = operators(row["g"], row["s"])
        assert len(set(ours)) == len(ours), (row["g"], row["s"])  # no operator twice
        assert set(ours) == ref, (row["g"], row["s"])
        group = set(ours)
        for a in ours:
            for b in ours:
                assert compose(a, b) in group, (row["g"], row["s"])


def test_operators_follow_their_strings(table):
    """GP holds what the strings say, translations as single-precision quotients."""
    for row in table:
        for text, gp in zip(row["strings"], row["gp"]):
            for j, comp in enumerate(text.strip().split(",")):
                coef = [0, 0, 0]
                for k, v in enumerate("xyz"):
                    if "-" + v in comp:
                        coef[k] = -1
                    elif v in comp:
                        coef[k] = 1
                assert gp[3 * j:3 * j + 3] == coef, (row["g"], row["s"], text)
                frac = comp.split("+")[-1] if "/" in comp else "0"
                assert gp[9 + j] == float(np.float32(Fraction(frac))), (row["g"], row["s"], text)


@pytest.mark.parametrize("g,s,syst,ncsub,centro,nops,alag,extra", [
    (3, 2, "P", 1, 0, 2, "MONOCLINIC (SECOND)", []),
    (225, 1, "F", 4, 1, 24, "CUBIC (M3M)", [(0, .5, .5), (.5, 0, .5), (.5, .5, 0)]),
    (166, 2, "P", 1, 1, 6, "RHOMBOHEDRAL (-3M)", []),
    (166, 1, "R", 3, 1, 6, "TRIGONAL (-3M1)", [(2 / 3, 1 / 3, 1 / 3), (1 / 3, 2 / 3, 2 / 3)]),
    (1, 1, "P", 1, 0, 1, "TRICRINIC", []),
    (148, 2, "P", 1, 1, 3, "RHOMBOHEDRAL (-3)", []),
    (176, 1, "P", 1, 1, 6, "HEXAGONAL (6/M)", []),
    (200, 1, "P", 1, 1, 12, "CUBIC (M3)", []),
    (139, 1, "I", 2, 1, 8, "TETRAGONAL (4/MMM)", [(.5, .5, .5)]),
    (84, 1, "P", 1, 1, 4, "TETRAGONAL (4/M)", []),
    (62, 1, "P", 1, 1, 4, "ORTHORHOMBIC", []),
    (232, 1, "F", 4, 1, 1, "TRICRINIC", [(0, .5, .5), (.5, 0, .5), (.5, .5, 0)]),
    (233, 1, "I", 2, 0, 1, "TRICRINIC", [(.5, .5, .5)]),
])
def test_setup_of_named_settings(table, g, s, syst, ncsub, centro, nops, alag, extra):
    row = next(r for r in table if (r["g"], r["s"]) == (g, s))
    assert (row["syst"], row["ncsub"], row["centro"], len(row["gp"])) == (syst, ncsub, centro, nops)
    assert row["alag"] == alag.ljust(20)
    csub = np.array(row["csub4"]).reshape(4, 3)
    assert csub[0].tolist() == [0, 0, 0] and not csub[ncsub:].any()
    assert csub[1:ncsub].tolist() == [list(c) for c in extra]  # exact thirds for R
    if g == 3:
        assert row["gp"][1][:9] == [-1, 0, 0, 0, -1, 0, 0, 0, 1]


def test_third_is_single_precision_quotient(table):
    row = next(r for r in table if (r["g"], r["s"]) == (144, 1))  # P3_1: z+1/3, z+2/3
    assert row["gp"][1][11] == 0.3333333432674408
    assert row["gp"][2][11] == float(np.float32(2) / np.float32(3))


@pytest.mark.parametrize("text,code,r,t", [
    ("x,y,z", 0, [1, 0, 0, 0, 1, 0, 0, 0, 1], [0, 0, 0]),
    ("-x+y,y,-z+1/2", 0, [-1, 1, 0, 0, 1, 0, 0, 0, -1], [0, 0, 0.5]),
    ("-x+3/4,-y+1/4,z+1/2", 0, [-1, 0, 0, 0, -1, 0, 0, 0, 1], [0.75, 0.25, 0.5]),
    ("Y,X,-Z", 0, [0, 1, 0, 1, 0, 0, 0, 0, -1], [0, 0, 0]),
    ("x-1/4,y,z", 0, [1, 0, 0, 0, 1, 0, 0, 0, 1], [-0.25, 0, 0]),
    ("xyz", 5, None, None),
    ("x,y", 6, None, None),
    (",y,z", 5, None, None),
    ("x,,z", 6, None, None),
    ("x,y,z,x", 7, None, None),
    ("x+1/2+y,y,z", 8, None, None),
    ("x,y+1/2+z,z", 9, None, None),
    ("x,y,z+1/2+y", 10, None, None),
    ("x,y*z,z", 11, None, None),
    ("x/2/,y,z", 12, None, None),
    ("/2,y,z", 13, None, None),
    ("x+1/0,y,z", 14, None, None),
])
def test_operator_parser(cpp_program, text, code, r, t):
    out = cpp_program("crystal_probe", "parse", text).splitlines()
    res = json.loads(out[-1])
    assert res["code"] == code
    if code:
        assert out[0] == f" ERROR: PROCESSING SPACE GROUP DATA - spg00{code}"
    else:
        assert res["r"] == r and res["t"] == pytest.approx(t)
