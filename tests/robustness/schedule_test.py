#!/usr/bin/env python3
"""Scheduled actions met by the whole program: rates that no node can carry,
rates taken to extreme ratios and back, and actions after a round's last
event.

usage: schedule_test.py PROGRAM
"""
import os
import subprocess
import sys
import tempfile
import unittest

PROGRAM = None
FATAL = 255

# SIR on a ring of 12 nodes, nodes 1 and 7 infected.
RING = "".join("%d %d\n" % (i, i % 12 + 1) for i in range(1, 13)).encode()
SECTIONS = [
    ("[DATA_FILE]", "ring.txt"),
    ("[NODAL_TRAN_MATRIX]", "0 0 0\n0 0 0.5\n0 0 0"),
    ("[EDGED_TRAN_MATRIX]", "0 1.5 0\n0 0 0\n0 0 0"),
    ("[INDUCER_LIST]", "1"),
    ("[STATUS_BEGIN]", "0"),
    ("[DIRECTED]", "0"),
    ("[STATUS_FILE]", "status.txt"),
    ("[OUT_FILE]", "out.txt"),
    ("[MAX_TIME]", "20"),
    ("[MAX_EVENTS]", "100"),
    ("[SIM_ROUNDS]", "1"),
    ("[INTERVAL_NUM]", "10"),
    ("[RANDOM_SEED]", "3"),
]
STATUS = b"default 0\n1 1\n7 1\n"
# Node 2 has three weighted edges in, of 0.5, 2 and 0.5 (largest weight 3);
# the other nodes less.
WEIGHTED = b"1 2 0.5\n3 2 2\n2 4 0.5\n4 5 1\n"
WEIGHTED_INFO = "1\n1 5\n4"


def config_text(sections):
    body = dict(SECTIONS)
    body.update(sections)
    names = [name for name, _ in SECTIONS] + [n for n in sections if n not in dict(SECTIONS)]
    return "".join("%s\n%s\n" % (name, body[name]) for name in names).encode()


def run(program, sections=None, files=None):
    """Runs the program on the ring model with the sections replaced; the
    exit status, the console and the result file (None when absent)."""
    with tempfile.TemporaryDirectory(prefix="dazov_schedule_") as folder:
        content = {"para.txt": config_text(sections or {}), "ring.txt": RING, "status.txt": STATUS}
        content.update(files or {})
        for name, data in content.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        done = subprocess.run([program, "para.txt"], cwd=folder, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=20)
        out = os.path.join(folder, "out.txt")
        result = None
        if os.path.exists(out):
            with open(out, "rb") as f:
                result = f.read()
        return done.returncode, done.stdout, result


def weighted(edged, schedule=None):
    sections = {"[DATA_FILE]": "weighted.txt", "[NETWORK_INFO]": WEIGHTED_INFO, "[EDGED_TRAN_MATRIX]": edged,
                "[STATUS_FILE]": "weighted_status.txt"}
    if schedule:
        sections["[SCHEDULE]"] = schedule
    return dict(sections=sections, files={"weighted.txt": WEIGHTED, "weighted_status.txt": b"default 0\n1 1\n"})


def with_sections(case, sections, files=None):
    case["sections"].update(sections)
    case["files"].update(files or {})
    return case


def event_times(log):
    return [float(line.split()[0]) for line in log.decode().splitlines()]


# Rates that overflow once multiplied by the inducer weight a node can have:
# the run stops before the rounds with exit status -1, naming the rate, the
# layer and the node, and the action that sets it.
REFUSED = [
    dict(name="configured edge-based rate", **weighted("0 1e308 0\n0 0 0\n0 0 0"),
         message=b"error: section[EDGED_TRAN_MATRIX] line[1] rate[0 -> 1] of layer[0] [1e+308] times the inducer "
                 b"weight [3] of node[2] (its edges in), summed over its row and the layers, is not finite\n"),
    dict(name="configured rates of a row on a second layer",
         sections={"[DATA_FILE]": "ring.txt\nring.txt", "[INDUCER_LIST]": "1 1",
                   "[EDGED_TRAN_MATRIX]": "0 1 0\n0 0 0\n0 0 0\n0 4e307 5e307\n0 0 0\n0 0 0"},
         message=b"error: section[EDGED_TRAN_MATRIX] line[4] rate[0 -> 2] of layer[1] [5e+307] times the inducer "
                 b"weight [2] of node[1] (its edges in), summed over its row and the layers, is not finite\n"),
    dict(name="edged action", **weighted("0 1 0\n0 0 0\n0 0 0", "0.5 move 1 0 1\n2 edged 0 0 1 1e308"),
         message=b"error: section[SCHEDULE] line[2] [2] edged rate[0 -> 1] of layer[0] becomes [1e+308]: "
                 b"rate[0 -> 1] of layer[0] [1e+308] times the inducer weight [3] of node[2] (its edges in), summed "
                 b"over its row and the layers, is not finite\n"),
    dict(name="scale action", **weighted("0 1e300 0\n0 0 0\n0 0 0", "1 scale 0 1e-3\n2 scale 0 1e8"),
         message=b"error: section[SCHEDULE] line[2] [2] scale layer[0] to [1e+08] times its configured rates: "
                 b"rate[0 -> 1] of layer[0] [1e+308] times the inducer weight [3] of node[2] (its edges in), summed "
                 b"over its row and the layers, is not finite\n"),
    dict(name="nodal action with the row's edge-based rate",
         **weighted("0 5e307 0\n0 0 0\n0 0 0", "3 nodal 0 2 1.7e308"),
         message=b"error: section[SCHEDULE] line[1] [3] nodal rate[0 -> 2] becomes [1.7e+308]: rate[0 -> 1] of "
                 b"layer[0] [5e+307] times the inducer weight [3] of node[2] (its edges in), summed over its row and "
                 b"the layers, is not finite\n"),
    dict(name="action after [MAX_TIME]", **weighted("0 1 0\n0 0 0\n0 0 0", "30 scale 0 1e308"),
         message=b"error: section[SCHEDULE] line[1] [30] scale layer[0] to [1e+308] times its configured rates: "
                 b"rate[0 -> 1] of layer[0] [1e+308] times the inducer weight [3] of node[2] (its edges in), summed "
                 b"over its row and the layers, is not finite\n"),
    # The largest weight with [INFECTIOUSNESS] and [NODE_FILE]: node 2's
    # edges in times the largest infectiousness of the layer (3), or times
    # its susceptibility (3), or with its sources' infectivity.
    dict(name="infectiousness", **with_sections(weighted("0 2.5e307 0\n0 0 0\n0 0 0"),
                                                {"[INFECTIOUSNESS]": "0 3 0"}),
         message=b"error: section[EDGED_TRAN_MATRIX] line[1] rate[0 -> 1] of layer[0] [2.5e+307] times the inducer "
                 b"weight [9] of node[2] (its edges in), summed over its row and the layers, is not finite\n"),
    dict(name="susceptibility", **with_sections(weighted("0 2.5e307 0\n0 0 0\n0 0 0"),
                                                {"[NODE_FILE]": "nodes.txt"}, {"nodes.txt": b"2 3 1\n"}),
         message=b"error: section[EDGED_TRAN_MATRIX] line[1] rate[0 -> 1] of layer[0] [2.5e+307] times the inducer "
                 b"weight [9] of node[2] (its edges in), summed over its row and the layers, is not finite\n"),
    dict(name="infectivity", **with_sections(weighted("0 2.5e307 0\n0 0 0\n0 0 0"),
                                             {"[NODE_FILE]": "nodes.txt"}, {"nodes.txt": b"3 1 4\n"}),
         message=b"error: section[EDGED_TRAN_MATRIX] line[1] rate[0 -> 1] of layer[0] [2.5e+307] times the inducer "
                 b"weight [9] of node[2] (its edges in), summed over its row and the layers, is not finite\n"),
    # The same weights reached by infectiousness and node actions, after
    # rounds of the configured ones would have run.
    dict(name="infectiousness action", **weighted("0 2.5e307 0\n0 0 0\n0 0 0", "1 infectiousness 0 1 3"),
         message=b"error: section[SCHEDULE] line[1] [1] infectiousness of compartment[1] on layer[0] becomes [3]: "
                 b"rate[0 -> 1] of layer[0] [2.5e+307] times the inducer weight [9] of node[2] (its edges in), summed "
                 b"over its row and the layers, is not finite\n"),
    dict(name="susceptibility action", **weighted("0 2.5e307 0\n0 0 0\n0 0 0", "1 node 5 2 1\n2 node 2 3 1"),
         message=b"error: section[SCHEDULE] line[2] [2] node[2] susceptibility becomes [3], infectivity [1]: "
                 b"rate[0 -> 1] of layer[0] [2.5e+307] times the inducer weight [9] of node[2] (its edges in), summed "
                 b"over its row and the layers, is not finite\n"),
    dict(name="infectivity action", **with_sections(weighted("0 2.5e307 0\n0 0 0\n0 0 0", "1 node 3 1 4"),
                                                    {"[INFECTIOUSNESS]": "0 1 0.5"}),
         message=b"error: section[SCHEDULE] line[1] [1] node[3] susceptibility becomes [1], infectivity [4]: "
                 b"rate[0 -> 1] of layer[0] [2.5e+307] times the inducer weight [9] of node[2] (its edges in), summed "
                 b"over its row and the layers, is not finite\n"),
    dict(name="nodal action whose row total overflows",
         sections={"[SCHEDULE]": "1 nodal 1 0 1e308\n1 nodal 1 2 1e308"},
         message=b"error: section[SCHEDULE] line[2] [1] nodal rate[1 -> 2] becomes [1e+308]: nodal rates from "
                 b"compartment[1] add up to a total that is not finite\n"),
]

# Rates near the limit that no node can carry beyond it: 2.5e307 times the
# largest weight, 3, is finite, although times the sum of all the weights,
# 8, it is not.
ACCEPTED = [
    dict(name="rate times the largest weight finite", **weighted("0 2.5e307 0\n0 0 0\n0 0 0")),
    dict(name="infectiousness and factors that keep the weight at 3",
         **with_sections(weighted("0 2.5e307 0\n0 0 0\n0 0 0"), {"[INFECTIOUSNESS]": "0 0.5 0", "[NODE_FILE]": "nodes.txt"},
                         {"nodes.txt": b"2 2 1\n"})),
    dict(name="scaled to the limit", **weighted("0 1 0\n0 0 0\n0 0 0", "1 scale 0 2.5e307\n2 scale 0 1")),
    # Infectiousness halved before node 2's susceptibility doubles: its
    # weight stays at 3 (the largest values the factors took, 1 and 2,
    # would give 6).
    dict(name="infectiousness and factors changed within the limit",
         **weighted("0 2.5e307 0\n0 0 0\n0 0 0", "1 infectiousness 0 1 0.5\n2 node 2 2 1\n3 node 5 1 1")),
]


class RatesBeyondTheDoubles(unittest.TestCase):
    def test_refused_before_the_rounds(self):
        for case in REFUSED:
            with self.subTest(case["name"]):
                status, console, result = run(PROGRAM, case["sections"], case.get("files"))
                text = console.decode("latin-1")
                self.assertEqual(status, FATAL, text)
                self.assertTrue(console.endswith(case["message"] + b"simulation error[-1]\n") or
                                console.endswith(case["message"]), text)
                self.assertNotIn(b"preprocess time cost", console, text)
                self.assertIsNone(result, "no result file is written")

    def test_rates_that_stay_finite_run(self):
        for case in ACCEPTED:
            with self.subTest(case["name"]):
                status, console, result = run(PROGRAM, case["sections"], case.get("files"))
                self.assertEqual(status, 0, console.decode("latin-1"))
                self.assertNotIn(b"nan", result)
                self.assertNotIn(b"inf", result)


class ExtremeRatios(unittest.TestCase):
    def test_back_and_forth_at_one_time_changes_nothing(self):
        # Recovery 1e20 (or 1e308) times faster and back at one time: no
        # infected node loses its wait, and the log is that of no schedule.
        plain = run(PROGRAM)[2]
        self.assertGreater(len(plain.splitlines()), 10)
        for schedule in ["0.3 nodal 1 2 1e20\n0.3 nodal 1 2 0.5", "0.3 nodal 1 2 1e308\n0.3 nodal 1 2 0.5",
                         "0.3 nodal 1 2 1e20\n0.3 move 0 0 1\n0.3 nodal 1 2 0.5",
                         "0.3 scale 0 1e-300\n0.3 move 0 0 1\n0.3 scale 0 1e300\n0.3 scale 0 1",
                         "0.3 infectiousness 0 1 1e300\n0.3 infectiousness 0 1 1",
                         "0.3 node 1 1e300 0\n0.3 node 7 0 1e300\n0.3 node 1 1 1\n0.3 node 7 1 1",
                         "0.3 node 1 1e300 0\n0.3 move 0 0 1\n0.3 infectiousness 0 1 0\n0.3 node 1 1 1\n"
                         "0.3 infectiousness 0 1 1"]:
            with self.subTest(schedule):
                status, console, result = run(PROGRAM, {"[SCHEDULE]": schedule})
                self.assertEqual(status, 0, console.decode("latin-1"))
                self.assertEqual(result, plain)

    def test_a_moment_of_fast_recovery(self):
        # 1e300 for 1e-7 time units: every infected node recovers at 0.3, and
        # the epidemic is over (the table does not freeze on NaN times).
        status, console, result = run(PROGRAM, {"[SCHEDULE]": "0.3 nodal 1 2 1e300\n0.3000001 nodal 1 2 0.5"})
        self.assertEqual(status, 0, console.decode("latin-1"))
        lines = result.decode().splitlines()
        recovered_at = [line for line in lines if line.split()[3:5] == ["1", "2"] and float(line.split()[0]) >= 0.3]
        self.assertTrue(recovered_at and all(line.startswith("0.300000 ") for line in recovered_at), result)
        self.assertTrue(lines[-1].split()[-2] == "0", "no infected node left: " + lines[-1])
        totals = [float(line.split()[1]) for line in lines]
        self.assertTrue(all(0 <= t < float("inf") for t in totals), totals)


class NodeActions(unittest.TestCase):
    def test_node_outside_the_network_is_refused_with_its_line(self):
        for node in ["0", "13", "4294967296"]:
            with self.subTest(node):
                status, console, result = run(PROGRAM, {"[SCHEDULE]": "1 node 3 0 0\n2 node %s 1 1" % node})
                self.assertEqual(status, FATAL, console.decode("latin-1"))
                self.assertTrue(console.endswith(b"error: section[SCHEDULE] line[2]: node[%s] is not a node id of the "
                                                 b"network in [1, 12]\n" % node.encode()), console.decode("latin-1"))
                self.assertIsNone(result, "no result file is written")

    def test_silenced_spreaders_infect_no_one(self):
        # Both infected nodes made harmless at once, before any infection
        # can happen: only their recoveries follow.
        status, console, result = run(PROGRAM, {"[SCHEDULE]": "0 node 1 1 0\n0 node 7 1 0"})
        self.assertEqual(status, 0, console.decode("latin-1"))
        moves = [tuple(line.split()[3:5]) for line in result.decode().splitlines()]
        self.assertEqual(moves, [("1", "2"), ("1", "2")], result)


class ActionsAfterTheLastEvent(unittest.TestCase):
    def test_single_round_writes_no_later_move(self):
        times = event_times(run(PROGRAM, {"[MAX_EVENTS]": "3"})[2])
        self.assertEqual(len(times), 3)
        move_at = (times[1] + times[2]) / 2
        status, console, result = run(PROGRAM, {"[MAX_EVENTS]": "2", "[SCHEDULE]": "%.9f move 3 0 2" % move_at})
        self.assertEqual(status, 0, console.decode("latin-1"))
        self.assertEqual(len(result.splitlines()), 2, result)
        self.assertNotIn(b"move", result)
        self.assertIn(b"N [2] \treach limit [2], stop.", console)
        self.assertIn(b"last moment population[  8 4 0 ]", console)

    def test_table_counts_no_later_move(self):
        # Without infection every round ends with its two recoveries, after
        # which no node can fire: the move at 15 comes after the last event
        # and must not reach the table, which is then that of no schedule.
        several = {"[MAX_EVENTS]": "2", "[SIM_ROUNDS]": "6", "[EDGED_TRAN_MATRIX]": "0 0 0\n0 0 0\n0 0 0"}
        plain = run(PROGRAM, several)[2]
        with_moves = dict(several)
        with_moves["[SCHEDULE]"] = "15 move 5 0 1"
        status, console, result = run(PROGRAM, with_moves)
        self.assertEqual(status, 0, console.decode("latin-1"))
        self.assertEqual(result, plain)

    def test_no_event_allowed_no_action(self):
        status, console, result = run(PROGRAM, {"[MAX_EVENTS]": "0", "[SCHEDULE]": "0 move 3 0 2"})
        self.assertEqual(status, 0, console.decode("latin-1"))
        self.assertEqual(result, b"")
        self.assertIn(b"last moment population[  10 2 0 ]", console)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
