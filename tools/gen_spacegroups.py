#!/usr/bin/env python3
"""Write engine/crystal/spacegroup_table.inc, the engine's table of 310 space-group settings.

Sources (read at development time only; the build uses the committed output):
  * ase's ase/spacegroup/spacegroup.dat (pip package ase): general positions of the settings of
    groups 1 to 230 as rotation + translation, the first half only for settings whose origin is
    an inversion centre, without the centring translations, in the order of International Tables
    Vol. A.  It holds every setting of the table except the monoclinic cell choices 3 to 6.
  * CCP4's syminfo.lib (Debian package libccp4-data, /usr/share/ccp4/syminfo.lib): the monoclinic
    cell choices by their extended Hermann-Mauguin symbols (unique axis b, cell choices 1-3, then
    unique axis c, cell choices 1-3).
  * Settings 231 to 234 (F1, F-1, I1, I-1) hold the identity only.

Usage: python3 tools/gen_spacegroups.py [--ase PATH] [--syminfo PATH] [--out PATH]
"""
import argparse
import fractions
import os
import re
import sys

from table_check import write_or_check

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Groups with two settings of unique axis b / c.
MONO_AXIS = (3, 4, 6, 10, 11)
# Groups with unique axis b and c, three cell choices each: settings 1-3 (b), 4-6 (c).
MONO_CELL = (5, 7, 8, 9, 12, 13, 14, 15)
ORIGIN_CHOICE = (48, 50, 59, 68, 70, 85, 86, 88, 125, 126, 129, 130, 133, 134, 137, 138, 141,
                 142, 201, 203, 222, 224, 227, 228)
RHOMBOHEDRAL = (146, 148, 155, 160, 161, 166, 167)

# Extended Hermann-Mauguin symbols of the monoclinic cell choices, setting 1 to 6.
MONO_SYMBOLS = {
    5: ["C 1 2 1", "A 1 2 1", "I 1 2 1", "A 1 1 2", "B 1 1 2", "I 1 1 2"],
    7: ["P 1 c 1", "P 1 n 1", "P 1 a 1", "P 1 1 a", "P 1 1 n", "P 1 1 b"],
    8: ["C 1 m 1", "A 1 m 1", "I 1 m 1", "A 1 1 m", "B 1 1 m", "I 1 1 m"],
    9: ["C 1 c 1", "A 1 n 1", "I 1 a 1", "A 1 1 a", "B 1 1 n", "I 1 1 b"],
    12: ["C 1 2/m 1", "A 1 2/m 1", "I 1 2/m 1", "A 1 1 2/m", "B 1 1 2/m", "I 1 1 2/m"],
    13: ["P 1 2/c 1", "P 1 2/n 1", "P 1 2/a 1", "P 1 1 2/a", "P 1 1 2/n", "P 1 1 2/b"],
    14: ["P 1 21/c 1", "P 1 21/n 1", "P 1 21/a 1", "P 1 1 21/a", "P 1 1 21/n", "P 1 1 21/b"],
    15: ["C 1 2/c 1", "A 1 2/n 1", "I 1 2/a 1", "A 1 1 2/a", "B 1 1 2/n", "I 1 1 2/b"],
}

LAUE_NAMES = ["TRICRINIC", "MONOCLINIC (FIRST)", "MONOCLINIC (SECOND)", "MONOCLINIC (SECOND)",
              "ORTHORHOMBIC", "TETRAGONAL (4/M)", "TETRAGONAL (4/MMM)", "RHOMBOHEDRAL (-3)",
              "TRIGONAL (-3)", "RHOMBOHEDRAL (-3M)", "TRIGONAL (-3M1)", "HEXAGONAL (6/M)",
              "HEXAGONAL (6/MMM)", "CUBIC (M3)", "CUBIC (M3M)", "TRIGONAL (-31M)"]

# The letters of the 310 settings in key order (the first letter of each setting's symbol).
LETTERS = ("PPPPPPCAIABIPPPPPPPPCAIABICAIABIPPPPCAIABIPPPPPPPPPPPPCAIABIPPPPCCFIIPPPPPPPPPPCCCAAAAFF"
           "IIIPPPPPPPPPPPPPPPPPPPCCCCCCCFFFIIIIPPPPIIPIPPPPPPIIIPPPPPPPPIIPPPPPPPPIIIIPPPPPPPPIIII"
           "PPPPPPPPPPPPPPPPPPPPPPPPIIIIIIPPPRRPRRPPPPPPRRPPPPRRRRPPPPRRRRPPPPPPPPPPPPPPPPPPPPPPPP"
           "PPPPFIPIPPPFFFIPIPPFFIPPIPFIPFIPPPPPPFFFFFFIIFFII")

CENTRING_OF_LETTER = {"P": 0, "A": 4, "B": 5, "C": 6, "F": 7, "I": 13}


def settings():
    """(group, setting) in key order."""
    out = []
    for g in range(1, 235):
        if g in MONO_AXIS or g in ORIGIN_CHOICE or g in RHOMBOHEDRAL:
            n = 2
        elif g in MONO_CELL:
            n = 6
        else:
            n = 1
        out += [(g, s) for s in range(1, n + 1)]
    return out


def laue_code(g, s):
    if g <= 2 or g >= 231:
        return 1
    if g <= 15:
        unique_c = (s == 2) if g in MONO_AXIS else (s >= 4)
        return 4 if unique_c else 3
    if g <= 74:
        return 5
    if g <= 88:
        return 6
    if g <= 142:
        return 7
    if g <= 148:
        return 8 if (g in RHOMBOHEDRAL and s == 2) else 9
    if g <= 167:
        return 10 if (g in RHOMBOHEDRAL and s == 2) else 11
    if g <= 176:
        return 12
    if g <= 194:
        return 13
    if g <= 206:
        return 14
    return 15


def frac(text):
    return fractions.Fraction(text).limit_denominator(12)


def read_ase(path):
    """{(group, setting): (centrosymmetric, [(R, t)], lattice letter)}, R a 3x3 int tuple,
    t Fractions."""
    lines = open(path).read().split("\n")
    out = {}
    i = 0
    while i < len(lines):
        m = re.match(r"^(\d+)\s+\S", lines[i])
        if not m:
            i += 1
            continue
        g = int(m.group(1))
        s = int(re.match(r"\s*setting (\d+)", lines[i + 1]).group(1))
        centro = int(re.match(r"\s*centrosymmetric (\d)", lines[i + 2]).group(1))
        j = i + 3
        while not re.match(r"\s*\d+ symmetry operations", lines[j]):
            j += 1
        nops = int(lines[j].split()[0])
        ops = []
        for k in range(nops):
            v = lines[j + 1 + k].split()
            r = tuple(tuple(int(x) for x in v[3 * row:3 * row + 3]) for row in range(3))
            t = tuple(frac(x) % 1 for x in v[9:12])
            ops.append((r, t))
        out[(g, s)] = (centro, ops, lines[i].split()[1])
        i = j + 1 + nops
    return out


def parse_triplet(text):
    """'-x+1/2,y,z' -> (R, t) with Fractions."""
    rows, trans = [], []
    for comp in text.replace(" ", "").lower().split(","):
        coef = [0, 0, 0]
        t = fractions.Fraction(0)
        for sign, var, num in re.findall(r"([+-]?)(?:([xyz])|(\d+(?:/\d+)?))", comp):
            sg = -1 if sign == "-" else 1
            if var:
                coef["xyz".index(var)] = sg
            else:
                t += sg * fractions.Fraction(num)
        rows.append(tuple(coef))
        trans.append(t % 1)
    return tuple(rows), tuple(trans)


def read_syminfo(path):
    """{xHM symbol: ([(R, t)] primitive operators, [centring vectors])}."""
    out = {}
    block = None
    for line in open(path):
        line = line.strip()
        if line == "begin_spacegroup":
            block = {"symop": [], "cenop": []}
        elif line == "end_spacegroup":
            out.setdefault(block["xhm"], (block["symop"], block["cenop"]))
            block = None
        elif block is not None:
            m = re.match(r"symbol xHM\s+'([^']*)'", line)
            if m:
                block["xhm"] = m.group(1).strip()
            elif line.startswith("symop "):
                block["symop"].append(parse_triplet(line[6:]))
            elif line.startswith("cenop "):
                block["cenop"].append(parse_triplet(line[6:])[1])
    return out


def det(r):
    return (r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1])
            - r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0])
            + r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]))


IDENTITY = ((1, 0, 0), (0, 1, 0), (0, 0, 1))
INVERSION = ((-1, 0, 0), (0, -1, 0), (0, 0, -1))


def monoclinic_from_syminfo(sym, g, s):
    """Operators of a monoclinic cell choice in the order of the general position:
    identity, then the two-fold axis (or the mirror of an acentric group); groups 10 to 15 keep
    the first half only (their origin is an inversion centre)."""
    ops, cen = sym[MONO_SYMBOLS[g][s - 1]]
    ident = [op for op in ops if op[0] == IDENTITY]
    inv = [op for op in ops if op[0] == INVERSION]
    rest = [op for op in ops if op[0] not in (IDENTITY, INVERSION)]
    assert len(ident) == 1 and ident[0][1] == (0, 0, 0)
    if inv:
        assert inv[0][1] == (0, 0, 0) and len(ops) == 4
        second = [op for op in rest if det(op[0]) == 1]
        return 1, ident + second
    assert len(ops) == 2
    return 0, ident + rest


def component(row, t):
    s = ""
    for c, var in zip(row, "xyz"):
        if c == 1:
            s += ("+" if s else "") + var
        elif c == -1:
            s += "-" + var
        elif c != 0:
            raise ValueError(f"coefficient {c}")
    if t:
        t = fractions.Fraction(t) % 1
        if t.denominator > 9 or t.numerator > 9:
            raise ValueError(f"translation {t}")
        s += f"+{t.numerator}/{t.denominator}"
    return s


def triplet(op):
    r, t = op
    return ",".join(component(r[j], t[j]) for j in range(3))


def build(ase_path, syminfo_path):
    ase = read_ase(ase_path)
    sym = read_syminfo(syminfo_path)
    rows = []
    keys = settings()
    assert len(keys) == 310 == len(LETTERS)
    for idx, (g, s) in enumerate(keys):
        if g >= 231:
            centro, ops = (1 if g in (232, 234) else 0), [(IDENTITY, (0, 0, 0))]
        elif g in MONO_CELL:
            centro, ops = monoclinic_from_syminfo(sym, g, s)
            symbol_letter = MONO_SYMBOLS[g][s - 1][0]
            if s <= 2:  # also in ase: the two sources must agree
                ac, aops, _ = ase[(g, s)]
                assert ac == centro and [o[0] for o in aops] == [o[0] for o in ops], (g, s)
                ops = aops
        else:
            centro, ops, symbol_letter = ase[(g, s)]
        letter = LETTERS[idx]
        if g < 231:
            assert letter == symbol_letter, (g, s, letter, symbol_letter)
        if letter == "R":
            code = 14 if s == 1 else 21
        else:
            code = CENTRING_OF_LETTER[letter]
        if g in ORIGIN_CHOICE:
            assert centro == s - 1, (g, s)
        strings = [triplet(op) for op in ops]
        assert strings[0] == "x,y,z" and len(strings) <= 48
        assert all(len(x) <= 20 for x in strings)
        rows.append(dict(g=g, s=s, letter=letter, code=code, centro=centro,
                         laue=laue_code(g, s), ops=strings))
    return rows


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write(rows, out):
    keys = "".join(f"{r['g']:3d}:{r['s']:2d} " for r in rows)
    first, nop = [], 0
    for r in rows:
        first.append(nop)
        nop += len(r["ops"])
    first.append(nop)
    lines = [
        "// Generated by tools/gen_spacegroups.py: do not edit.",
        "// The 310 space-group settings: key, lattice letter, centring code, Laue code, inversion",
        "// flag and the general-position operators (without centring translations; the first half",
        "// only where the inversion flag is 1).",
        "",
        f"constexpr int32_t kSettingCount = {len(rows)};",
        f"constexpr int32_t kOperatorCount = {nop};",
        "",
        "// 7 characters per setting: group in 3, ':', setting in 2, blank.",
        "constexpr char kSpgKeys[] =",
    ]
    for i in range(0, len(keys), 70):
        lines.append("    " + c_string(keys[i:i + 70]))
    lines[-1] += ";"
    lines.append("constexpr char kSpgLetters[] =")
    letters = "".join(r["letter"] for r in rows)
    for i in range(0, len(letters), 70):
        lines.append("    " + c_string(letters[i:i + 70]))
    lines[-1] += ";"

    def int_array(name, values, ctype="int8_t"):
        lines.append(f"constexpr {ctype} {name}[] = {{")
        for i in range(0, len(values), 20):
            lines.append("    " + ", ".join(str(v) for v in values[i:i + 20]) + ",")
        lines.append("};")

    int_array("kSpgCentring", [r["code"] for r in rows])
    int_array("kSpgLaue", [r["laue"] for r in rows])
    int_array("kSpgInversion", [r["centro"] for r in rows])
    lines.append("// Operators of setting i (0-based) are kSpgOps[kSpgFirstOp[i] .. kSpgFirstOp[i+1]-1].")
    int_array("kSpgFirstOp", first, "int16_t")
    lines.append("// 20 characters each, blank-padded.")
    lines.append("constexpr char kSpgOps[][21] = {")
    for r in rows:
        lines.append(f"    // {r['g']}:{r['s']}")
        for x in r["ops"]:
            lines.append(f"    {c_string(x.ljust(20))},")
    lines.append("};")
    lines.append("constexpr char kLaueNames[][21] = {")
    for name in LAUE_NAMES:
        lines.append(f"    {c_string(name.ljust(20))},")
    lines.append("};")
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    import ase.spacegroup
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--ase", default=os.path.join(os.path.dirname(ase.spacegroup.__file__),
                                                  "spacegroup.dat"))
    ap.add_argument("--syminfo", default="/usr/share/ccp4/syminfo.lib")
    ap.add_argument("--check", action="store_true",
                    help="regenerate into a temporary file and compare with the committed table")
    ap.add_argument("--out", default=os.path.join(ROOT, "engine", "crystal",
                                                  "spacegroup_table.inc"))
    a = ap.parse_args()
    rows = build(a.ase, a.syminfo)
    status = write_or_check(lambda path: write(rows, path), a.out, a.check)
    if not a.check:
        print(f"wrote {a.out}: {len(rows)} settings, "
              f"{sum(len(r['ops']) for r in rows)} operators", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
