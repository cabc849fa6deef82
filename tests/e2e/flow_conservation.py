#!/usr/bin/env python3
"""Checks every end-to-end case whose configuration names a [FLOW_FILE].

In each interval the transitions into a compartment minus those out of it
are the change of its population, so on the expected files of the case:
  - the flow file's columns into a compartment minus those out of it equal
    the change of the table's mean population, to the last printed digit
    (each printed mean is rounded to 1e-6 on its own);
  - with [ROUND_FLOWS_FILE] and [ROUNDS_FILE], the same holds exactly for
    every round's integer counts, and the flow file is their mean;
  - with [SUMMARY_FILE] and [ROUNDS_FILE], every round's final populations
    are its last line of the rounds file.
Exits 1 with the first difference of each case, 2 when no case has a flow
file.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def sections(path):
    """The first data line of every section of a configuration."""
    found, current = {}, None
    with open(path) as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("["):
                current = line
                found.setdefault(current, None)
            elif current and found[current] is None:
                found[current] = line
    return found


def numbers(path):
    with open(path) as f:
        return [line.split() for line in f if line.strip() and not line.startswith("#")]


def header(path):
    with open(path) as f:
        return f.readline().split()


def pairs(names):
    """(from, to) of each flow column name, "a->b" or "move:a->b"."""
    out = []
    for name in names:
        a, b = name.split(":")[-1].split("->")
        out.append((int(a), int(b)))
    return out


def net_change(row, columns, comp):
    return sum(v for v, (a, b) in zip(row, columns) if b == comp) - \
        sum(v for v, (a, b) in zip(row, columns) if a == comp)


def check_case(case):
    cfg = sections(os.path.join(case, "para.txt"))
    begin = int(cfg["[STATUS_BEGIN]"])
    expected = os.path.join(case, "expected")
    at = lambda key: os.path.join(expected, cfg[key]) if cfg.get(key) else None
    errors = []

    names = header(at("[FLOW_FILE]"))
    assert names[0] == "#time", names
    columns = pairs(names[1:])
    flows = [[float(v) for v in row] for row in numbers(at("[FLOW_FILE]"))]
    table = [[float(v) for v in row] for row in numbers(at("[OUT_FILE]"))]
    comps = len(table[0]) - 1
    if len(flows) != len(table) - 1:
        errors.append("flow file has %d rows, the table %d intervals" % (len(flows), len(table) - 1))
    for j, row in enumerate(flows, 1):
        if abs(row[0] - table[j][0]) > 1e-9:
            errors.append("interval %d ends at %g in the flow file, %g in the table" % (j, row[0], table[j][0]))
        for c in range(comps):
            comp = begin + c
            terms = sum(1 for a, b in columns if comp in (a, b))
            change = table[j][1 + c] - table[j - 1][1 + c]
            flow = net_change(row[1:], columns, comp)
            if abs(change - flow) > (terms + 2) * 5e-7 + 1e-9:
                errors.append("interval %d compartment %d: flows %+.6f, table %+.6f" % (j, comp, flow, change))

    rounds_path, round_flows_path = at("[ROUNDS_FILE]"), at("[ROUND_FLOWS_FILE]")
    rounds = {}
    if rounds_path:
        for row in numbers(rounds_path):
            rounds.setdefault(int(row[0]), []).append([int(v) for v in row[2:]])
    if rounds and round_flows_path:
        assert header(round_flows_path)[:2] == ["#round", "time"]
        assert pairs(header(round_flows_path)[2:]) == columns
        per_round = {}
        for row in numbers(round_flows_path):
            per_round.setdefault(int(row[0]), []).append([int(v) for v in row[2:]])
        if sorted(per_round) != sorted(rounds):
            errors.append("the round flows file and the rounds file hold other rounds")
        for r, rows in per_round.items():
            for j, row in enumerate(rows, 1):
                for c in range(comps):
                    change = rounds[r][j][c] - rounds[r][j - 1][c]
                    if net_change(row, columns, begin + c) != change:
                        errors.append("round %d interval %d compartment %d: flows %d, rounds file %d"
                                      % (r, j, begin + c, net_change(row, columns, begin + c), change))
        n = len(per_round)
        for j, row in enumerate(flows):
            for k in range(len(columns)):
                mean = sum(per_round[r][j][k] for r in per_round) / n
                if abs(mean - row[1 + k]) > 5e-7 + 1e-12:
                    errors.append("interval %d column %s: mean %.7f, flow file %.6f" % (j + 1, names[1 + k], mean, row[1 + k]))
    summary_path = at("[SUMMARY_FILE]")
    if rounds and summary_path:
        for row in numbers(summary_path):
            r, finals = int(row[0]), [int(v) for v in row[4:4 + comps]]
            if finals != rounds[r][-1]:
                errors.append("round %d: summary final %s, rounds file %s" % (r, finals, rounds[r][-1]))
    return errors


def main():
    cases = []
    for name in sorted(os.listdir(HERE)):
        cfg = os.path.join(HERE, name, "para.txt")
        if os.path.isfile(cfg) and "[FLOW_FILE]" in sections(cfg):
            cases.append(os.path.join(HERE, name))
    if not cases:
        print("no case has a [FLOW_FILE]")
        return 2
    failed = False
    for case in cases:
        errors = check_case(case)
        print("%s %s" % ("FAIL" if errors else "PASS", os.path.basename(case)))
        for e in errors[:10]:
            print("  " + e)
        failed = failed or bool(errors)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
