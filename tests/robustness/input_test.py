#!/usr/bin/env python3
"""Bad input met by the whole program: every case is a small model with one
file changed, and the run must end as the table says, within seconds.

usage: input_test.py PROGRAM

A case names the files it replaces (bytes, or DIRECTORY / FIFO for a folder
or a named pipe in that place), the configuration sections it replaces, and
what the run must print: `tail`, the end of standard output, `contains`,
lines that must appear in it, `counts`, how often a text must appear, and
`absent`, text that must not. `prepend` puts bytes before a file. {line:NAME} in an expectation stands for the
line of file NAME that holds its first NUL byte.
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

PROGRAM = None
DIRECTORY, FIFO = object(), object()
BOM = b"\xef\xbb\xbf"
NOT_REGULAR = b"reason: not a regular file; the file is read more than once, which a pipe or a device does not allow\n"

# Three nodes on a weighted chain, an infection along the edges; the status
# file is a default with one exception. Sections stay in this order.
SECTIONS = [
    ("[DATA_FILE]", "edges.txt"),
    ("[NODAL_TRAN_MATRIX]", "0 0\n0 0"),
    ("[STATUS_BEGIN]", "0"),
    ("[DIRECTED]", "0"),
    ("[OUT_FILE]", "out.txt"),
    ("[MAX_TIME]", "10"),
    ("[MAX_EVENTS]", "100"),
    ("[SIM_ROUNDS]", "1"),
    ("[INTERVAL_NUM]", "10"),
    ("[RANDOM_SEED]", "7"),
    ("[INDUCER_LIST]", "1"),
    ("[EDGED_TRAN_MATRIX]", "0 1\n0 0"),
    ("[STATUS_FILE]", "status.txt"),
]
EDGES = b"1 2 0.5\n2 3 0.25\n"
STATUS = b"default 0\n3 1\n"
INFO = "1\n1 3\n2"  # a [NETWORK_INFO] body for the same edges: the loader reads them without a scan
# The first weight is "0." and more zeros than the 1 MiB read buffer holds, then "5".
LONG_WEIGHT_EDGES = b"1 2 0." + b"0" * 1200000 + b"5\n2 3 0.25\n3 1 0.5\n"

SUCCESS = b"\nsimulation success!\n"
FATAL = 255

CASES = [
    # --- Non-finite values
    dict(name="NaN weight", files={"edges.txt": b"1 2 0.5\n2 3 nan\n"}, status=FATAL,
         tail=b"weight[nan] of layer[0] edge[1] in file[edges.txt] line[2] is not finite, exit.\n"),
    dict(name="infinite weight, [NETWORK_INFO] given", files={"edges.txt": b"1 2 inf\n2 3 0.25\n"},
         sections={"[NETWORK_INFO]": INFO}, status=FATAL,
         tail=b"weight[inf] of layer[0] edge[0] in file[edges.txt] line[1] is not finite, exit.\n"),
    dict(name="weight beyond the doubles", files={"edges.txt": b"1 2 0.5\n\n2 3 1e999\n"}, status=FATAL,
         tail=b"weight[inf] of layer[0] edge[1] in file[edges.txt] line[3] is not finite, exit.\n"),
    dict(name="row total overflows", sections={"[NODAL_TRAN_MATRIX]": "0 0\n1e308 1.7e308"}, status=FATAL,
         tail=b"error: section[NODAL_TRAN_MATRIX] line[2] rates of row[1] add up to a total that is not finite\n"),
    dict(name="[MAX_TIME] nan", sections={"[MAX_TIME]": "nan"}, status=FATAL,
         tail=b"error: section[MAX_TIME] value[nan] is not a number\n"),
    dict(name="[MAX_TIME] negative", sections={"[MAX_TIME]": "-1"}, status=FATAL,
         tail=b"error: section[MAX_TIME] value[-1] must not be negative\n"),
    dict(name="[MAX_TIME] infinite with several rounds", sections={"[MAX_TIME]": "inf", "[SIM_ROUNDS]": "3"},
         status=FATAL,
         tail=b"error: section[MAX_TIME] value[inf] must be finite with [SIM_ROUNDS][3]: the averaged table needs "
              b"intervals of finite length\n"),
    dict(name="[MAX_TIME] infinite with one round", sections={"[MAX_TIME]": "inf"}, status=0,
         contains=[b"[MAX_TIME]\t\t[inf]\n"], tail=SUCCESS),
    # --- Run limits take every unsigned 64-bit value; those the averaged table cannot use are refused by name
    dict(name="[MAX_EVENTS] 2^64 - 1", sections={"[MAX_EVENTS]": "18446744073709551615"}, status=0,
         contains=[b"[MAX_EVENTS]\t\t[18446744073709551615]\n"], tail=SUCCESS),
    dict(name="[INTERVAL_NUM] 2^64 - 1 with one round", sections={"[INTERVAL_NUM]": "18446744073709551615"},
         status=0, contains=[b"[INTERVAL_NUM]\t\t[18446744073709551615]\n"], tail=SUCCESS),
    dict(name="[SIM_ROUNDS] 2^64 - 1", sections={"[SIM_ROUNDS]": "18446744073709551615"}, status=FATAL,
         tail=b"error: section[SIM_ROUNDS] value[18446744073709551615] is too large for the averaged table of [3] "
              b"nodes, whose sums over the rounds must fit 64 bits: at most [3074457345618258602] rounds\n"),
    dict(name="[INTERVAL_NUM] 2^64 - 1 with two rounds",
         sections={"[INTERVAL_NUM]": "18446744073709551615", "[SIM_ROUNDS]": "2"}, status=FATAL,
         tail=b"error: section[INTERVAL_NUM] value[18446744073709551615] is too large: a row of the interval table, "
              b"[INTERVAL_NUM] + 1 counts of 8 bytes, does not fit 64 bits\n"),
    # --- Integers fill their field
    dict(name="[MAX_EVENTS] 1e6", sections={"[MAX_EVENTS]": "1e6"}, status=FATAL,
         tail=b"error: section[MAX_EVENTS] expects an integer, found [1e6]\n"),
    dict(name="[MAX_EVENTS] 0x10", sections={"[MAX_EVENTS]": "0x10"}, status=FATAL,
         tail=b"error: section[MAX_EVENTS] expects an integer, found [0x10]\n"),
    dict(name="[INDUCER_LIST] 1.0", sections={"[INDUCER_LIST]": "1.0"}, status=FATAL,
         tail=b"error: section[INDUCER_LIST] expects a compartment id, found [1.0]\n"),
    dict(name="status exception 2 1.5", files={"status.txt": b"default 0\n2 1.5\n"}, status=FATAL,
         tail=b"status file line[2] value [1.5] error, should be the status of node[2]\n"),
    # --- NUL bytes
    dict(name="NUL in the configuration", sections={"[OUT_FILE]": "out\0.txt"}, status=FATAL,
         tail=b"error: file[para.txt] line[{line:para.txt}] holds a NUL byte\n"),
    dict(name="NUL in an edge line", files={"edges.txt": b"1 2 0.5\n2 3\x000.25\n"}, status=FATAL,
         tail=b"error: file[edges.txt] line[2] holds a NUL byte\n"),
    dict(name="NUL after the last edge read", files={"edges.txt": b"1 2 0.5\n2 3 0.25\x00\n"},
         sections={"[NETWORK_INFO]": INFO}, status=FATAL,
         tail=b"error: file[edges.txt] line[2] holds a NUL byte\n"),
    dict(name="NUL in an edge comment", files={"edges.txt": b"# a\n# b\x00c\n1 2 0.5\n"}, status=FATAL,
         tail=b"error: file[edges.txt] line[2] holds a NUL byte\n"),
    dict(name="NUL in the status file", files={"status.txt": b"default 0\n3\x001\n"}, status=FATAL,
         tail=b"error: file[status.txt] line[2] holds a NUL byte\n"),
    # --- The edge scan names what ends it
    dict(name="edge scan stops at a comment", files={"edges.txt": b"1 2 0.5\n# late\n2 3 0.25\n", "status.txt": b"-1 1\n"},
         status=0,
         contains=[b"edge scan of file[edges.txt] stops at line[2] token[#], which is not a number; the edges "
                   b"before it are used\nlayer 0 edges\t\t[ 1 ]\n"],
         tail=SUCCESS),
    # --- A weight longer than the read buffer is one number, not two
    dict(name="weight longer than the read buffer (scan)", files={"edges.txt": LONG_WEIGHT_EDGES}, status=0,
         contains=[b"layer 0 edges\t\t[ 3 ]\n", b"[node range]\t\t[ 1 - 3 ]\n"], tail=SUCCESS),
    dict(name="weight longer than the read buffer (load)", files={"edges.txt": LONG_WEIGHT_EDGES},
         sections={"[NETWORK_INFO]": "1\n1 3\n3"}, status=0, absent=[b"out of range"],
         contains=[b"layer[1] [ 3/3 ] edges get\n", b"[initial population]\t[ 2  1 ]\n"], tail=SUCCESS),
    # --- An id beyond 64 bits is never shown as the saturated value
    dict(name="[NETWORK_INFO] id beyond 64 bits", sections={"[NETWORK_INFO]": "1\n1 18446744073709551617\n2"},
         status=FATAL, tail=b"[ 18,446,744,073,709,551,617 ] exceed max [ 4,294,967,295 ], exit.\n"),
    dict(name="edge id beyond 64 bits", files={"edges.txt": b"1 2 0.5\n18446744073709551617 3 0.25\n"},
         status=FATAL, tail=b"[ 9,223,372,036,854,775,807 or more ] exceed max [ 4,294,967,295 ], exit.\n"),
    # --- A wrong node range in [NETWORK_INFO]: ten dropped edges are shown, then the count of the rest
    dict(name="wrong [NETWORK_INFO] range", files={"edges.txt": b"1 3 0.5\n" * 50 + b"1 2 0.5\n", "status.txt": b"0\n1\n"},
         sections={"[NETWORK_INFO]": "1\n1 2\n51"}, status=0, counts={b"]edge[": 10},
         contains=[b"node[3of layer[0]edge[9] out of range[1/3]\n"
                   b"[ 40 ] more edges of layer[0] with a node out of range[1/3] dropped\n",
                   b"layer[1] [ 51/51 ] edges get\n"], tail=SUCCESS),
    # --- An over-long line is reported once, where it stands, however often the file is read
    dict(name="over-long configuration line", prepend={"para.txt": b"# " + b"x" * 20000 + b"\n"}, status=0,
         counts={b"line truncated": 1},
         contains=[b"line truncated, exceeding max length[16384], in file[para.txt] line[1]\n"], tail=SUCCESS),
    # --- Byte-order marks
    dict(name="BOM before the configuration", bom="para.txt", status=0,
         contains=[b"[STATUS_BEGIN]\t\t[0]\n", b"layer 0 edges\t\t[ 2 ]\n"], tail=SUCCESS),
    dict(name="BOM before the edges", files={"edges.txt": BOM + EDGES}, status=0,
         contains=[b"layer 0 edges\t\t[ 2 ]\n"], tail=SUCCESS),
    dict(name="BOM before a comment of the edges", files={"edges.txt": BOM + b"# chain\n" + EDGES}, status=0,
         contains=[b"layer 0 edges\t\t[ 2 ]\n"], tail=SUCCESS),
    dict(name="BOM before the status file", files={"status.txt": BOM + STATUS}, status=0,
         contains=[b"[initial population]\t[ 2  1 ]\n"], tail=SUCCESS),
    # --- Options come before the path: one after it is noted, and the run goes on
    dict(name="option after the configuration path", args=["para.txt", "-j", "2"], status=0,
         contains=[b"note: [-j] after the configuration path is taken for the LEVEL word and ignored; options "
                   b"come before the path: dazov_nrm [-j N] [CONFIG] [LEVEL]\n[compartment number]"],
         tail=SUCCESS),
    # --- Files that cannot be read: the reason on the next line
    dict(name="configuration is a directory", args=["folder"], files={"folder": DIRECTORY}, status=FATAL,
         tail=b" para file [folder] read error\nreason: Is a directory\n"),
    dict(name="edge file is a directory (scan)", files={"edges.txt": DIRECTORY}, status=FATAL,
         tail=b"read layer[0] network file[edges.txt] error\nreason: Is a directory\n"),
    dict(name="edge file is a directory (load)", files={"edges.txt": DIRECTORY},
         sections={"[NETWORK_INFO]": INFO}, status=FATAL,
         tail=b"Read file[edges.txt] error\nreason: Is a directory\n"),
    dict(name="status file is a directory", files={"status.txt": DIRECTORY}, status=FATAL,
         tail=b"Read file[status.txt] error\nreason: Is a directory\n"),
    dict(name="status file name too long", sections={"[STATUS_FILE]": "s" * 300}, status=FATAL,
         tail=b"Read file[" + b"s" * 300 + b"] error\nreason: File name too long\n"),
    # --- Inputs that never end
    dict(name="/dev/zero as the configuration", args=["/dev/zero"], status=FATAL,
         tail=b" para file [/dev/zero] read error\n" + NOT_REGULAR),
    dict(name="/dev/zero as the edge file", sections={"[DATA_FILE]": "/dev/zero"}, status=FATAL,
         tail=b"read layer[0] network file[/dev/zero] error\n" + NOT_REGULAR),
    dict(name="/dev/zero as the edge file (load)", sections={"[DATA_FILE]": "/dev/zero", "[NETWORK_INFO]": INFO},
         status=FATAL, tail=b"Read file[/dev/zero] error\n" + NOT_REGULAR),
    dict(name="/dev/zero as the status file", sections={"[STATUS_FILE]": "/dev/zero"}, status=FATAL,
         tail=b"Read file[/dev/zero] error\n" + NOT_REGULAR),
    dict(name="a pipe without a writer as the edge file", files={"edges.txt": FIFO}, status=FATAL,
         tail=b"read layer[0] network file[edges.txt] error\n" + NOT_REGULAR),
]


def config_text(sections):
    body = dict(SECTIONS)
    body.update(sections)
    names = [name for name, _ in SECTIONS] + [n for n in sections if n not in dict(SECTIONS)]
    return "".join("%s\n%s\n" % (name, body[name]) for name in names).encode("latin-1")


def nul_line(data):
    return str(data[:data.index(b"\0")].count(b"\n") + 1).encode()


class InputTest(unittest.TestCase):
    def test_cases(self):
        for case in CASES:
            with self.subTest(case["name"]), tempfile.TemporaryDirectory(prefix="dazov_input_") as folder:
                files = {"para.txt": config_text(case.get("sections", {})), "edges.txt": EDGES, "status.txt": STATUS}
                files.update(case.get("files", {}))
                if "bom" in case:
                    files[case["bom"]] = BOM + files[case["bom"]]
                for name, head in case.get("prepend", {}).items():
                    files[name] = head + files[name]
                for name, content in files.items():
                    path = os.path.join(folder, name)
                    if content is DIRECTORY:
                        os.mkdir(path)
                    elif content is FIFO:
                        os.mkfifo(path)
                    else:
                        with open(path, "wb") as f:
                            f.write(content)
                run = subprocess.run([PROGRAM] + case.get("args", ["para.txt"]), cwd=folder,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10)

                def expand(text):
                    return re.sub(rb"\{line:([^}]+)\}", lambda m: nul_line(files[m.group(1).decode()]), text)

                self.assertEqual(run.returncode, case["status"], run.stdout.decode("latin-1"))
                tail = expand(case["tail"])
                self.assertEqual(run.stdout[-len(tail):], tail, run.stdout.decode("latin-1"))
                for line in case.get("contains", []):
                    self.assertIn(expand(line), run.stdout)
                for text in case.get("absent", []):
                    self.assertNotIn(text, run.stdout)
                for text, times in case.get("counts", {}).items():
                    self.assertEqual(run.stdout.count(text), times, run.stdout.decode("latin-1"))


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
