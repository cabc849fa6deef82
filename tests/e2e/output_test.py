#!/usr/bin/env python3
"""End-to-end cases written as changes to a base configuration.

Most messages about bad input are told apart by one line of the
configuration or of an input file, so they are kept here as one table
instead of a case folder each (the folders beside this file hold the
examples and the cases whose value is a whole result file). A row names what
it changes in its base: the body of a section (None removes the section;
a section the base lacks is put after the row's `after` section), the
content of an input file (None removes it) or the command line. It expects
either the whole output (often the base's own with a line changed) or its
`tail`: the tail's first line is a line that the base's output holds once,
and up to it the run prints exactly what the base prints. The exit status
is a field of its own.

usage: output_test.py --list
       output_test.py PROGRAM [NAME...]   (no NAME: every row)

Each row runs in a fresh temporary directory. Durations and the module and
line of the log prefix are masked as run_case.py masks them; a difference is
shown as a unified diff.
"""
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Dict, List, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_case import mask, show_diff  # noqa: E402

CONFIG = "para.txt"


@dataclass
class Base:
    config: Optional[str]  # None: no configuration file at all
    files: Dict[str, str] = field(default_factory=dict)
    args: List[str] = field(default_factory=lambda: [CONFIG])
    output: str = ""  # what the base itself prints, continued by the tails


@dataclass
class Case:
    name: str
    base: Base
    status: int
    output: Optional[str] = None
    tail: Optional[str] = None
    config: Dict[str, Optional[str]] = field(default_factory=dict)
    after: Optional[str] = None
    files: Dict[str, Optional[str]] = field(default_factory=dict)
    args: Optional[List[str]] = None


def split_sections(text):
    """The lines before the first header, and [header line, body] pairs;
    joined again they give `text` back byte for byte."""
    preamble, sections = "", []
    for line in text.splitlines(True):
        if line.startswith("["):
            sections.append([line, ""])
        elif sections:
            sections[-1][1] += line
        else:
            preamble += line
    return preamble, sections


def section(base, name):
    """The body of section `name` in the base's configuration, for rows that
    change a line of it or move it under another header."""
    _, sections = split_sections(base.config)
    return next(body for header, body in sections if header.strip() == name)


def edited_config(case):
    if case.base.config is None:
        return None
    preamble, sections = split_sections(case.base.config)
    names = [header.strip() for header, _ in sections]
    at = names.index(case.after) + 1 if case.after else len(sections)
    for name, body in case.config.items():
        if name in names:
            i = names.index(name)
            if body is None:
                del sections[i], names[i]
                at -= i < at
            else:
                sections[i][1] = body
        else:
            sections.insert(at, [name + "\n", body])
            names.insert(at, name)
            at += 1
    return preamble + "".join(header + body for header, body in sections)


def inputs(case):
    """Every file the row's run starts with, by name."""
    files = dict(case.base.files)
    config = edited_config(case)
    if config is not None:
        files[CONFIG] = config
    for name, content in case.files.items():
        if content is None:
            files.pop(name, None)
        else:
            files[name] = content
    return files


def write_inputs(case, directory):
    for name, content in inputs(case).items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(content.encode())


def until(output, line):
    """The lines of `output` before `line`, which it must hold once."""
    lines = output.splitlines(True)
    if lines.count(line) != 1:
        raise ValueError("%r is not a line the output holds once" % line)
    return "".join(lines[: lines.index(line)])


def expected_output(case):
    if case.tail is None:
        return case.output
    return until(case.base.output, case.tail.splitlines(True)[0]) + case.tail


def run(program, case):
    expected = expected_output(case).encode()
    with tempfile.TemporaryDirectory(prefix="e2e_") as directory:
        write_inputs(case, directory)
        args = case.base.args if case.args is None else case.args
        result = subprocess.run([program] + args, cwd=directory, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=600)
    ok = True
    if result.returncode != case.status:
        print("exit status %d, expected %d" % (result.returncode, case.status))
        ok = False
    if result.stderr:
        print("unexpected standard error output:")
        print(result.stderr.decode("latin-1"))
        ok = False
    if mask(result.stdout) != mask(expected):
        show_diff("stdout", mask(expected), mask(result.stdout))
        ok = False
    print("PASS" if ok else "FAIL", case.name)
    return ok


# --- the table ---------------------------------------------------------------
# A model of three compartments on two layers whose [NETWORK_INFO] names an id
# beyond the limit, so that a run ends right after the echo of the model.
MODEL = Base(
    config="""\
# Three compartments on two layers
[DATA_FILE]
layer0.txt
layer1.txt

[NODAL_TRAN_MATRIX]
# from 1, 2, 3 to 1, 2, 3
0 0.5 0.25

0.1 0 0
0 0 0

[STATUS_BEGIN]
1
[DIRECTED]
0
[OUT_FILE]
  results/run one.txt \x20
[MAX_TIME]
1000000
[MAX_EVENTS]
100 200
[SIM_ROUNDS]
1
[INTERVAL_NUM]
10
[INDUCER_LIST]
2 3
[EDGED_TRAN_MATRIX]
0 1.5 0
0 0 0.2
0 0 0

# layer 1
0 2 0
0 0 0.3
0 0 1e-5

[NETWORK_INFO]
# ids up to 5000000000 stop the run right after the model echo
0
0 5000000000
10
10
""",
    output="""\
[compartment number]\t[3]
[layer number]\t\t[2]
[STATUS_BEGIN]\t\t[1]
[DIRECTED]\t\t[0]
[OUT_FILE]\t\t[results/run one.txt]
[MAX_TIME]\t\t[1e+06]
[MAX_EVENTS]\t\t[100]
[SIM_ROUNDS]\t\t[1]
[INTERVAL_NUM]\t\t[10]
missing section [SHOW_INDUCER]
[INDUCER_LIST]
  2  3
[NODAL_TRAN_MATRIX]
0\t0.5\t0.25\t
0.1\t0\t0\t
0\t0\t0\t
[EDGED_TRAN_MATRIX]
0\t1.5\t0\t
0\t0\t0.2\t
0\t0\t0\t

0\t2\t0\t
0\t0\t0.3\t
0\t0\t1e-05\t

[ 5,000,000,000 ] exceed max [ 4,294,967,295 ], exit.
""",
)

# One layer of five nodes, described by [NETWORK_INFO] with one edge more
# than the edge file holds, so that a run ends in the network reader after the
# status file is read. The one blank line of its output ends the echo of the
# model; the rows that change the network begin their tails there.
NETWORK = Base(
    config="""\
[DATA_FILE]
edges.txt
[NODAL_TRAN_MATRIX]
0 0.5 0
0 0 0.1
0 0 0
[STATUS_BEGIN]
0
[DIRECTED]
0
[OUT_FILE]
out.txt
[MAX_TIME]
10
[MAX_EVENTS]
100
[SIM_ROUNDS]
1
[INTERVAL_NUM]
10
[SHOW_INDUCER]
0
[RANDOM_SEED]
7
[INDUCER_LIST]
1
[EDGED_TRAN_MATRIX]
0 1 0
0 0 0
0 0 0
[STATUS_FILE]
status.txt
[NETWORK_INFO]
0
0 4
4
""",
    files={
        "edges.txt": """\
0 1
1 2
3 4
""",
        "status.txt": """\
0
1
0
2
0
""",
    },
    output="""\
[compartment number]\t[3]
[layer number]\t\t[1]
[STATUS_BEGIN]\t\t[0]
[DIRECTED]\t\t[0]
[OUT_FILE]\t\t[out.txt]
[MAX_TIME]\t\t[10]
[MAX_EVENTS]\t\t[100]
[SIM_ROUNDS]\t\t[1]
[INTERVAL_NUM]\t\t[10]
[SHOW_INDUCER]\t\t[0]
[RANDOM_SEED]\t\t[7]
[INDUCER_LIST]
  1
[NODAL_TRAN_MATRIX]
0\t0.5\t0\t
0\t0\t0.1\t
0\t0\t0\t
[EDGED_TRAN_MATRIX]
0\t1\t0\t
0\t0\t0\t
0\t0\t0\t

 layer[0], [4 ]edges
5 nodes start from 0
1 layers
4 edges in layer 0
[node range]\t\t[ 0 - 4 ]
[STATUS_FILE]\t\t[status.txt]
[initial population]\t[ 3  1  1 ]
Reading network...
Error! Expecting 2 columns, getting -1
""",
)

# Two compartments on a ring of six nodes; a run of five events that writes its
# result to a full device.
RING = Base(
    config="""\
[DATA_FILE]
edges.txt
[NODAL_TRAN_MATRIX]
0 0
1 0
[EDGED_TRAN_MATRIX]
0 0.8
0 0
[INDUCER_LIST]
1
[STATUS_BEGIN]
0
[DIRECTED]
0
[STATUS_FILE]
status.txt
[OUT_FILE]
/dev/full
[MAX_TIME]
10
[MAX_EVENTS]
5
[SIM_ROUNDS]
1
[INTERVAL_NUM]
10
[RANDOM_SEED]
7
""",
    files={
        "edges.txt": """\
0 1
1 2
2 3
3 4
4 5
5 0
""",
        "status.txt": """\
1
0
0
1
0
0
""",
    },
    output="""\
[compartment number]\t[2]
[layer number]\t\t[1]
[STATUS_BEGIN]\t\t[0]
[DIRECTED]\t\t[0]
[OUT_FILE]\t\t[/dev/full]
[MAX_TIME]\t\t[10]
[MAX_EVENTS]\t\t[5]
[SIM_ROUNDS]\t\t[1]
[INTERVAL_NUM]\t\t[10]
missing section [SHOW_INDUCER]
[RANDOM_SEED]\t\t[7]
[INDUCER_LIST]
  1
[NODAL_TRAN_MATRIX]
0\t0\t
1\t0\t
[EDGED_TRAN_MATRIX]
0\t0.8\t
0\t0\t

missing section [NETWORK_INFO]
Analysis network info automaticly
layer 0 edges\t\t[ 6 ]
6 nodes start from 0
1 layers
6 edges in layer 0
[node range]\t\t[ 0 - 5 ]
[STATUS_FILE]\t\t[status.txt]
[initial population]\t[ 4  2 ]
Reading network...
[0.00 s ]\tlayer[1] [ 6/6 ] edges get
initial time cost[ 0.00 s ]
preprocess time cost[ 0.00 s]
elapse time[0.00 s], [2]events generated
N [5] \treach limit [5], stop.\tstop simulation round [1/1]
last moment population[  1 5 ]
events number[ 5 ]
preprocess time cost[ 0.00 s]
simulation time cost[ 0.00 s]
write output file[/dev/full] failed
reason: No space left on device
simulation error[-1]
""",
)

# No configuration at all: the command line alone.
NOTHING = Base(config=None, args=[])

TABLE = [
    # The command line.
    Case("cli_config_missing", NOTHING, status=255,
         args=["no such.txt"],
         output=" para file [no such.txt] read error\nreason: No such file or directory\n"),
    Case("cli_config_missing_level_word", NOTHING, status=255,
         args=["missing.txt", "DEBUG", "extra"],
         output=" para file [missing.txt] read error\nreason: No such file or directory\n"),
    Case("cli_default_config_missing", NOTHING, status=255,
         output="cann't open default config file[para.txt], please check again\nreason: No such file or directory\n"),
    Case("cli_help", NOTHING, status=0,
         args=["--help"],
         output="""\
usage: dazov_nrm [-j N] [CONFIG] [LEVEL]
       dazov_nrm --help | --version

Simulates a stochastic compartment model on a multilayer network by the
next-reaction method, as the configuration file describes it.

  -j N, --threads N
          run the rounds of a run of several rounds on N threads (default:
          one per hardware thread); never more than there are rounds or than
          fit in memory, one at the DEBUG level. The results are the same for
          any N.
  CONFIG  the configuration file (default: para.txt in the working directory)
  LEVEL   TRACE: stage messages; DEBUG: also one line per event and dumps of
          the loaded model; any other word is ignored

The configuration sections and the file formats are described in
docs/formats.md in the source tree.
"""),
    # The thread option: anything but a positive integer is refused before
    # the configuration is opened.
    Case("cli_threads_not_a_positive_integer", NOTHING, status=255,
         args=["-j", "0", "para.txt"],
         output="option [-j] value [0] is not a positive integer\n"),
    Case("cli_threads_negative", NOTHING, status=255,
         args=["--threads", "-2", "para.txt"],
         output="option [--threads] value [-2] is not a positive integer\n"),
    Case("cli_threads_word_or_fraction", NOTHING, status=255,
         args=["-j", "1.5", "para.txt"],
         output="option [-j] value [1.5] is not a positive integer\n"),
    Case("cli_threads_missing_value", NOTHING, status=255,
         args=["-j"],
         output="option [-j] needs a number of threads\n"),
    Case("cli_threads_above_the_limit", NOTHING, status=255,
         args=["-j", "99999999999999999999", "para.txt"],
         output="option [-j] value [99999999999999999999] is above the largest number of threads [4294967295]\n"),
    Case("cli_version", NOTHING, status=0,
         args=["--version"],
         output="dazov_nrm 1.1.0\n"),
    # The configuration file.
    Case("params_comment_before_value", MODEL, status=255,
         config={"[SIM_ROUNDS]": """\
# one round
1
"""},
         tail="""\
[MAX_EVENTS]\t\t[100]
error: section[SIM_ROUNDS] expects an integer, found [# one round]
"""),
    Case("params_complete_echo", MODEL, status=255,
         output=MODEL.output),
    Case("params_edged_too_few_rows_for_two_layers", MODEL, status=255,
         config={"[EDGED_TRAN_MATRIX]": """\
0 1.5 0
0 0 0.2
0 0 0

"""},
         tail="""\
[NODAL_TRAN_MATRIX]
0\t0.5\t0.25\t
0.1\t0\t0\t
0\t0\t0\t
section[EDGED_TRAN_MATRIX] line number [3] error, should be[6]
read edge based transition rate matrix failed.
"""),
    Case("params_empty_data_file", MODEL, status=255,
         config={"[DATA_FILE]": """\
# no layers yet

"""},
         output="wrong [DATA_FILE] config\n"),
    Case("params_empty_nodal_matrix", MODEL, status=255,
         config={"[NODAL_TRAN_MATRIX]": """\
# none yet

"""},
         output=until(MODEL.output, "[NODAL_TRAN_MATRIX]\n").replace(
             "[compartment number]\t[3]", "[compartment number]\t[0]")
         + "missing config item in section[[NODAL_TRAN_MATRIX]]\n"),
    Case("params_empty_out_file", MODEL, status=255,
         config={"[OUT_FILE]": "# no path\n"},
         tail="""\
[DIRECTED]\t\t[0]
missing config item in section[[OUT_FILE]]
"""),
    Case("params_inducer_list_on_two_lines", MODEL, status=255,
         config={"[INDUCER_LIST]": """\
2
3
"""},
         tail="""\
missing section [SHOW_INDUCER]
section[INDUCER_LIST] line[1] column number [1] error, should be[2]
error: expecting 1 by 2 array for [INDUCER_LIST]
"""),
    Case("params_inducer_not_a_number", MODEL, status=255,
         config={"[INDUCER_LIST]": "2 S\n"},
         tail="""\
[INDUCER_LIST]
error: section[INDUCER_LIST] expects a compartment id, found [S]
"""),
    Case("params_matrix_field_not_a_number", MODEL, status=255,
         config={"[EDGED_TRAN_MATRIX]": section(MODEL, "[EDGED_TRAN_MATRIX]").replace(
             "0 0 0.3\n", "0 0 O.3\n")},
         tail="""\
[NODAL_TRAN_MATRIX]
0\t0.5\t0.25\t
0.1\t0\t0\t
0\t0\t0\t
error: section[EDGED_TRAN_MATRIX] line[5] column[3] expects a rate, found [O.3]
"""),
    Case("params_matrix_rate_negative", MODEL, status=255,
         config={"[NODAL_TRAN_MATRIX]": section(MODEL, "[NODAL_TRAN_MATRIX]").replace(
             "0.1 0 0\n", "0.1 -0.2 0\n")},
         tail="""\
  2  3
error: section[NODAL_TRAN_MATRIX] line[2] column[2] rate[-0.2] is negative or not finite
"""),
    Case("params_max_time_not_a_number", MODEL, status=255,
         config={"[MAX_TIME]": "t=10\n"},
         tail="""\
[OUT_FILE]\t\t[results/run one.txt]
error: section[MAX_TIME] expects a number, found [t=10]
"""),
    Case("params_missing_data_file", MODEL, status=255,
         config={"[DATA_FILE]": None},
         output="""\
missing section [DATA_FILE]
wrong [DATA_FILE] config
"""),
    Case("params_missing_edged_matrix", MODEL, status=255,
         config={"[EDGED_TRAN_MATRIX]": None, "[EDGED_MATRIX]": section(MODEL, "[EDGED_TRAN_MATRIX]")},
         after="[INDUCER_LIST]",
         tail="""\
[NODAL_TRAN_MATRIX]
0\t0.5\t0.25\t
0.1\t0\t0\t
0\t0\t0\t
missing section [EDGED_TRAN_MATRIX]
section[EDGED_TRAN_MATRIX] line number [0] error, should be[6]
read edge based transition rate matrix failed.
"""),
    Case("params_missing_inducer_list", MODEL, status=255,
         config={"[INDUCER_LIST]": None},
         tail="""\
missing section [SHOW_INDUCER]
missing section [INDUCER_LIST]
section[INDUCER_LIST] line number [0] error, should be[1]
error: expecting 1 by 2 array for [INDUCER_LIST]
"""),
    Case("params_missing_max_time", MODEL, status=255,
         config={"[MAX_TIME]": None},
         tail="""\
[OUT_FILE]\t\t[results/run one.txt]
missing section [MAX_TIME]
missing config item in section[[MAX_TIME]]
"""),
    Case("params_missing_nodal_matrix", MODEL, status=255,
         config={"[NODAL_TRAN_MATRIX]": None, "[NODAL_MATRIX]": section(MODEL, "[NODAL_TRAN_MATRIX]")},
         after="[DATA_FILE]",
         output="missing section [NODAL_TRAN_MATRIX]\n"
         + until(MODEL.output, "[NODAL_TRAN_MATRIX]\n").replace(
             "[compartment number]\t[3]", "[compartment number]\t[0]")
         + """\
missing section [NODAL_TRAN_MATRIX]
missing section [NODAL_TRAN_MATRIX]
missing config item in section[[NODAL_TRAN_MATRIX]]
"""),
    Case("params_missing_status_begin", MODEL, status=255,
         config={"[STATUS_BEGIN]": None},
         tail="""\
[layer number]\t\t[2]
missing section [STATUS_BEGIN]
missing config item in section[[STATUS_BEGIN]]
"""),
    Case("params_negative_interval_num", MODEL, status=255,
         config={"[INTERVAL_NUM]": "-10\n"},
         tail="""\
[SIM_ROUNDS]\t\t[1]
[INTERVAL_NUM]\t\t[-10]
error: section[INTERVAL_NUM] value[-10] must not be negative
"""),
    Case("params_negative_max_events", MODEL, status=255,
         config={"[MAX_EVENTS]": "-5\n"},
         tail="""\
[MAX_TIME]\t\t[1e+06]
[MAX_EVENTS]\t\t[-5]
error: section[MAX_EVENTS] value[-5] must not be negative
"""),
    Case("params_negative_sim_rounds", MODEL, status=255,
         config={"[SIM_ROUNDS]": "-1\n"},
         tail="""\
[MAX_EVENTS]\t\t[100]
[SIM_ROUNDS]\t\t[-1]
error: section[SIM_ROUNDS] value[-1] must not be negative
"""),
    Case("params_negative_status_begin", MODEL, status=255,
         config={"[STATUS_BEGIN]": "-1\n"},
         tail="""\
[layer number]\t\t[2]
[STATUS_BEGIN]\t\t[-1]
error: section[STATUS_BEGIN] value[-1] must not be negative
"""),
    Case("params_nodal_row_field_too_many", MODEL, status=255,
         config={"[NODAL_TRAN_MATRIX]": section(MODEL, "[NODAL_TRAN_MATRIX]").replace(
             "0.1 0 0\n", "0.1 0 0 0\n")},
         tail="""\
  2  3
section[NODAL_TRAN_MATRIX] line[2] column number [4] error, should be[3]
read nodal transition rate matrix failed.
"""),
    Case("params_random_seed_echo", MODEL, status=255,
         config={"[RANDOM_SEED]": """\

  18446744073709551615
"""},
         after="[INTERVAL_NUM]",
         output=MODEL.output.replace("missing section [SHOW_INDUCER]\n",
                                     "missing section [SHOW_INDUCER]\n[RANDOM_SEED]\t\t[18446744073709551615]\n")),
    Case("params_random_seed_empty", MODEL, status=255,
         config={"[RANDOM_SEED]": "# fixed later\n"},
         after="[INTERVAL_NUM]",
         tail="""\
missing section [SHOW_INDUCER]
missing config item in section[[RANDOM_SEED]]
"""),
    Case("params_random_seed_negative", MODEL, status=255,
         config={"[RANDOM_SEED]": "-42\n"},
         after="[INTERVAL_NUM]",
         tail="""\
missing section [SHOW_INDUCER]
error: section[RANDOM_SEED] value[-42] must not be negative
"""),
    Case("params_random_seed_not_a_number", MODEL, status=255,
         config={"[RANDOM_SEED]": "today\n"},
         after="[INTERVAL_NUM]",
         tail="""\
missing section [SHOW_INDUCER]
error: section[RANDOM_SEED] expects an unsigned integer, found [today]
"""),
    Case("params_show_inducer_empty_section", MODEL, status=255,
         config={"[SHOW_INDUCER]": """\
# not set

"""},
         after="[INTERVAL_NUM]",
         output=MODEL.output.replace("missing section [SHOW_INDUCER]\n", "")),
    Case("params_show_inducer_zero_with_blanks", MODEL, status=255,
         config={"[SHOW_INDUCER]": "   0  \t\n"},
         after="[INTERVAL_NUM]",
         output=MODEL.output.replace("missing section [SHOW_INDUCER]\n",
                                     "[SHOW_INDUCER]\t\t[0]\n")),
    Case("params_show_inducer_zero_with_comment", MODEL, status=255,
         config={"[SHOW_INDUCER]": "0 # c\n"},
         after="[INTERVAL_NUM]",
         output=MODEL.output.replace("missing section [SHOW_INDUCER]\n",
                                     "[SHOW_INDUCER]\t\t[0 # c]\n")),
    Case("params_status_begin_out_of_range", MODEL, status=255,
         config={"[STATUS_BEGIN]": "99999999999999999999\n"},
         tail="""\
[layer number]\t\t[2]
error: section[STATUS_BEGIN] value[99999999999999999999] is out of range
"""),
    Case("params_status_begin_too_large", MODEL, status=255,
         config={"[STATUS_BEGIN]": "9223372036854775807\n"},
         tail="""\
[layer number]\t\t[2]
[STATUS_BEGIN]\t\t[9223372036854775807]
error: [STATUS_BEGIN][9223372036854775807] with [3] compartments is too large for the rate tables
"""),
    Case("params_word_for_number", MODEL, status=255,
         config={"[MAX_EVENTS]": "many\n"},
         tail="""\
[MAX_TIME]\t\t[1e+06]
error: section[MAX_EVENTS] expects an integer, found [many]
"""),
    # The network: [NETWORK_INFO], the scan of edge files and their reading.
    Case("network_info_count_without_number", NETWORK, status=255,
         config={"[NETWORK_INFO]": """\
0
1 3
many
"""},
         files={"edges.txt": None, "status.txt": None},
         tail="""\

section[NETWORK_INFO] line[3] [many] error, should be the edge number of layer[0], exit.
"""),
    Case("network_info_incomplete_falls_back_to_scan", NETWORK, status=255,
         config={"[NETWORK_INFO]": """\
0
0 4
"""},
         files={"edges.txt": """\
0 1
1 4
""", "status.txt": None},
         tail="""\

Analysis network info automaticly
layer 0 edges\t\t[ 2 ]
5 nodes start from 0
1 layers
2 edges in layer 0
[node range]\t\t[ 0 - 4 ]
[STATUS_FILE]\t\t[status.txt]
Read file[status.txt] error
reason: No such file or directory
"""),
    Case("network_info_largest_below_smallest", NETWORK, status=255,
         config={"[NETWORK_INFO]": """\
0
9 3
3
"""},
         files={"edges.txt": None, "status.txt": None},
         tail="""\

wrong node range in section[NETWORK_INFO]: largest id [3] below smallest id [9], exit.
"""),
    Case("network_info_largest_id_above_limit", NETWORK, status=255,
         config={"[NETWORK_INFO]": """\
0
1 5000000000
3
"""},
         files={"edges.txt": None, "status.txt": None},
         tail="""\

[ 5,000,000,000 ] exceed max [ 4,294,967,295 ], exit.
"""),
    Case("network_info_line_without_number", NETWORK, status=255,
         config={"[NETWORK_INFO]": """\
0
from 1 to 3
3
"""},
         files={"edges.txt": None, "status.txt": None},
         tail="""\

section[NETWORK_INFO] line[2] [from 1 to 3] error, should be the smallest and the largest node id, exit.
"""),
    Case("network_info_used_without_edge_files", NETWORK, status=255,
         config={"[NETWORK_INFO]": """\
# unweighted
0
# node range
0 4

# edges of layer 0
6
"""},
         files={"status.txt": """\
default 0
3 2
""", "edges.txt": None},
         tail="""\

 layer[0], [6 ]edges
5 nodes start from 0
1 layers
6 edges in layer 0
[node range]\t\t[ 0 - 4 ]
[STATUS_FILE]\t\t[status.txt]
[initial population]\t[ 4  0  1 ]
Reading network...
Read file[edges.txt] error
reason: No such file or directory
"""),
    Case("network_load_debug_lines", NETWORK, status=255,
         args=["para.txt", "DEBUG"],
         tail="""\
 layer[0], [4 ]edges
[TRACE][dazov_nrm][139]Init graph begin
[TRACE][dazov_nrm][147]Init graph end
5 nodes start from 0
1 layers
4 edges in layer 0
[node range]\t\t[ 0 - 4 ]
[DEBUG][dazov_nrm][8]Read in status file
[STATUS_FILE]\t\t[status.txt]
[DEBUG][para][49]Status file mode [1]
[initial population]\t[ 3  1  1 ]
[DEBUG][dazov_nrm][22]Read in status file success
Reading network...
[DEBUG][dazov_nrm][231]Read layer[1]
[DEBUG][dazov_nrm][240]Read unweighted network
Error! Expecting 2 columns, getting -1
"""),
    Case("network_load_non_numeric_token", NETWORK, status=255,
         files={"edges.txt": """\
# header
0 1
1 2
# late comment
3 4
""", "status.txt": "-1 1 1\n"},
         tail="""\
Reading network...
Error! Expecting 2 columns, getting 0
"""),
    Case("network_load_out_of_range_edges", NETWORK, status=255,
         config={"[NETWORK_INFO]": """\
0
1 7
4
"""},
         files={"edges.txt": """\
1 2
3 8
9 0
""", "status.txt": "-1 1 1\n"},
         tail="""\
 layer[0], [4 ]edges
7 nodes start from 1
1 layers
4 edges in layer 0
[node range]\t\t[ 1 - 7 ]
[STATUS_FILE]\t\t[status.txt]
[initial population]\t[ 5  1  1 ]
Reading network...
node[8of layer[0]edge[1] out of range[1/8]
node[9of layer[0]edge[2] out of range[1/8]
node[0of layer[0]edge[2] out of range[1/8]
Error! Expecting 2 columns, getting -1
"""),
    Case("network_load_short_file_three_columns", NETWORK, status=255,
         config={"[NETWORK_INFO]": """\
1
0 4
3
"""},
         files={"edges.txt": """\
0 1 0.5
1 2 1e-3
3 4
""", "status.txt": "-1 1 1\n"},
         tail="""\

 layer[0], [3 ]edges
5 nodes start from 0
1 layers
3 edges in layer 0
[node range]\t\t[ 0 - 4 ]
[STATUS_FILE]\t\t[status.txt]
[initial population]\t[ 3  1  1 ]
Reading network...
Error! Expecting 3 columns, getting 2
"""),
    Case("network_load_short_file_two_columns", NETWORK, status=255,
         files={"status.txt": "-1 1 1\n"},
         output=NETWORK.output),
    Case("network_scan_comment_blocks_two_layers", NETWORK, status=255,
         config={"[NETWORK_INFO]": None, "[DATA_FILE]": """\
layer_a.txt
layer_b.txt
""", "[INDUCER_LIST]": "1 1\n", "[EDGED_TRAN_MATRIX]": """\
0 1 0
0 0 0
0 0 0
0 1 0
0 0 0
0 0 0
"""},
         files={"layer_a.txt": """\
# layer a

   # ids 3 to 7

3 7
5 4
7 3
""", "layer_b.txt": """\
#layer b\r
1 4\r
2 3\r
""", "edges.txt": None, "status.txt": None},
         output="""\
[compartment number]\t[3]
[layer number]\t\t[2]
[STATUS_BEGIN]\t\t[0]
[DIRECTED]\t\t[0]
[OUT_FILE]\t\t[out.txt]
[MAX_TIME]\t\t[10]
[MAX_EVENTS]\t\t[100]
[SIM_ROUNDS]\t\t[1]
[INTERVAL_NUM]\t\t[10]
[SHOW_INDUCER]\t\t[0]
[RANDOM_SEED]\t\t[7]
[INDUCER_LIST]
  1  1
[NODAL_TRAN_MATRIX]
0\t0.5\t0\t
0\t0\t0.1\t
0\t0\t0\t
[EDGED_TRAN_MATRIX]
0\t1\t0\t
0\t0\t0\t
0\t0\t0\t

0\t1\t0\t
0\t0\t0\t
0\t0\t0\t

missing section [NETWORK_INFO]
Analysis network info automaticly
layer 0 edges\t\t[ 3 ]
layer 1 edges\t\t[ 2 ]
7 nodes start from 1
2 layers
3 edges in layer 0
2 edges in layer 1
[node range]\t\t[ 1 - 7 ]
[STATUS_FILE]\t\t[status.txt]
Read file[status.txt] error
reason: No such file or directory
"""),
    Case("network_scan_comments_only", NETWORK, status=255,
         config={"[NETWORK_INFO]": None},
         files={"edges.txt": """\
# nothing

# but comments
""", "status.txt": None},
         tail="""\

missing section [NETWORK_INFO]
Analysis network info automaticly
wrong column number[0] in file[edges.txt]
"""),
    Case("network_scan_edge_file_missing", NETWORK, status=255,
         config={"[NETWORK_INFO]": None, "[DATA_FILE]": "absent.txt\n"},
         files={"edges.txt": None, "status.txt": None},
         tail="""\

missing section [NETWORK_INFO]
Analysis network info automaticly
read layer[0] network file[absent.txt] error
reason: No such file or directory
"""),
    Case("network_scan_id_above_limit", NETWORK, status=255,
         config={"[NETWORK_INFO]": None},
         files={"edges.txt": """\
1 2
5000000000 4294967296
""", "status.txt": None},
         tail="""\

missing section [NETWORK_INFO]
Analysis network info automaticly
[ 5,000,000,000 ] exceed max [ 4,294,967,295 ], exit.
"""),
    Case("network_scan_ids_5_and_9", NETWORK, status=255,
         config={"[NETWORK_INFO]": None},
         files={"edges.txt": """\
5 9
9 5
""", "status.txt": None},
         tail="""\

missing section [NETWORK_INFO]
Analysis network info automaticly
layer 0 edges\t\t[ 2 ]
5 nodes start from 5
1 layers
2 edges in layer 0
[node range]\t\t[ 5 - 9 ]
[STATUS_FILE]\t\t[status.txt]
Read file[status.txt] error
reason: No such file or directory
"""),
    Case("network_scan_largest_id_wraps_range_end", NETWORK, status=255,
         config={"[NETWORK_INFO]": None},
         files={"edges.txt": "0 4294967295\n", "status.txt": None},
         tail="""\

missing section [NETWORK_INFO]
Analysis network info automaticly
layer 0 edges\t\t[ 1 ]
node range end [ 4,294,967,296 ] exceed max [ 4,294,967,295 ], exit.
"""),
    Case("network_scan_negative_id", NETWORK, status=255,
         config={"[NETWORK_INFO]": None},
         files={"edges.txt": """\
1 2
2 -3
""", "status.txt": None},
         tail="""\

missing section [NETWORK_INFO]
Analysis network info automaticly
negative node id [-3] in layer[0] edge[1] of file[edges.txt], exit.
"""),
    Case("network_scan_wrong_column_number", NETWORK, status=255,
         config={"[NETWORK_INFO]": None},
         files={"edges.txt": """\
# src dst w extra
1 2 0.5 7
""", "status.txt": None},
         tail="""\

missing section [NETWORK_INFO]
Analysis network info automaticly
wrong column number[4] in file[edges.txt]
"""),
    # The status file.
    Case("status_counts_default_line_only", NETWORK, status=255,
         files={"status.txt": "default 0\n"},
         tail="""\
[STATUS_FILE]\t\t[status.txt]
Fatal error! wrong status config, count [default] of compartment [0] is not a number; a status file of one line holds the node number of each compartment
"""),
    Case("status_counts_exceed_node_number", NETWORK, status=255,
         files={"status.txt": "2\n"},
         tail="""\
[STATUS_FILE]\t\t[status.txt]
Fatal error! wrong status config, configure exceed node number
"""),
    Case("status_counts_last_count_negative", NETWORK, status=255,
         files={"status.txt": "3 -1\n"},
         tail="""\
[STATUS_FILE]\t\t[status.txt]
Fatal error! wrong status config, no count for compartment [2] and the last count [-1] is negative
"""),
    Case("status_counts_total_uncertain", NETWORK, status=255,
         files={"status.txt": "0 1 0 2 0\n"},
         tail="""\
[STATUS_FILE]\t\t[status.txt]
Fatal error! wrong status config, if total number is uncertain, spcify one compartment as -1
"""),
    Case("status_counts_two_dynamic", NETWORK, status=255,
         files={"status.txt": "-1 -1 5\n"},
         tail="""\
[STATUS_FILE]\t\t[status.txt]
Fatal error! wrong status config, only one or less compartment can be dynamic(negative)
"""),
    Case("status_counts_with_dynamic", NETWORK, status=255,
         files={"status.txt": "3 -1 0\n"},
         tail="""\
[STATUS_FILE]\t\t[status.txt]
[initial population]\t[ 3  2  0 ]
Reading network...
Error! Expecting 2 columns, getting -1
"""),
    Case("status_default_capitalised_word", NETWORK, status=255,
         files={"status.txt": """\
Default 0
3 2
4 1
"""},
         tail="""\
[STATUS_FILE]\t\t[status.txt]
 check status file, read manual
"""),
    Case("status_default_node_listed_twice", NETWORK, status=255,
         files={"status.txt": """\
default 0
3 2
3 1
"""},
         tail="""\
[STATUS_FILE]\t\t[status.txt]
[initial population]\t[ 4  1  0 ]
Reading network...
Error! Expecting 2 columns, getting -1
"""),
    Case("status_default_node_out_of_range", NETWORK, status=255,
         files={"status.txt": """\
default 0
5 1
"""},
         tail="""\
[STATUS_FILE]\t\t[status.txt]
node[5] in status file line[2] out of range[0/5]
"""),
    Case("status_default_third_field", NETWORK, status=255,
         files={"status.txt": """\
default 0 1
3 2
4 1
"""},
         tail="""\
[STATUS_FILE]\t\t[status.txt]
 check status file, read manual
"""),
    Case("status_default_value_on_next_line", NETWORK, status=255,
         files={"status.txt": """\
default
0
3 2
"""},
         tail="""\
[STATUS_FILE]\t\t[status.txt]
 check status file, read manual
"""),
    Case("status_default_with_exceptions", NETWORK, status=255,
         files={"status.txt": """\
default 0
3 2
4 1
"""},
         output=NETWORK.output),
    Case("status_empty_file", NETWORK, status=255,
         files={"status.txt": ""},
         tail="""\
[STATUS_FILE]\t\t[status.txt]
 check status file, read manual
"""),
    Case("status_file_missing", NETWORK, status=255,
         files={"status.txt": None},
         tail="""\
[STATUS_FILE]\t\t[status.txt]
Read file[status.txt] error
reason: No such file or directory
"""),
    Case("status_one_node_network", NETWORK, status=255,
         config={"[NETWORK_INFO]": """\
0
3 3
2
"""},
         files={"edges.txt": "3 3\n", "status.txt": "2\n"},
         tail="""\

 layer[0], [2 ]edges
1 nodes start from 3
1 layers
2 edges in layer 0
[node range]\t\t[ 3 - 3 ]
[STATUS_FILE]\t\t[status.txt]
[initial population]\t[ 0  0  1 ]
Reading network...
Error! Expecting 2 columns, getting -1
"""),
    Case("status_one_per_node_compartment_out_of_range", NETWORK, status=255,
         files={"status.txt": """\
0
1
3
2
0
"""},
         tail="""\
[STATUS_FILE]\t\t[status.txt]
status[3] of node[2] in status file line[3] out of range[0/3]
"""),
    Case("status_one_per_node_five_nodes", NETWORK, status=255,
         output=NETWORK.output),
    Case("status_one_per_node_missing_value", NETWORK, status=255,
         files={"status.txt": """\
0
1
x
2
0
"""},
         tail="""\
[STATUS_FILE]\t\t[status.txt]
fatal error, missing initial status for node [2] and all above
initial status failed
"""),
    # Writing the result file.
    Case("engine_result_file_cannot_be_opened", RING, status=255,
         config={"[OUT_FILE]": "no_such_dir/out.txt\n"},
         output=until(RING.output, "initial time cost[ 0.00 s ]\n").replace(
             "[/dev/full]", "[no_such_dir/out.txt]") + """\
initial time cost[ 0.00 s ]
open output file[no_such_dir/out.txt] faild
reason: No such file or directory
simulation error[-1]
"""),
    Case("engine_result_file_full", RING, status=255,
         output=RING.output),
]
# --- end of the table ----------------------------------------------------------


def main():
    if sys.argv[1:] == ["--list"]:
        print("\n".join(case.name for case in TABLE))
        return 0
    if len(sys.argv) < 2:
        sys.exit(__doc__.split("\n\n")[2])
    program = os.path.abspath(sys.argv[1])
    by_name = {case.name: case for case in TABLE}
    names = sys.argv[2:] or list(by_name)
    unknown = [name for name in names if name not in by_name]
    if unknown:
        sys.exit("no such case: " + ", ".join(unknown))
    failed = [name for name in names if not run(program, by_name[name])]
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
