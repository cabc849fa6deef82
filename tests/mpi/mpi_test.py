#!/usr/bin/env python3
"""Runs under mpirun against one-process runs of the same inputs.

usage: mpi_test.py MPIRUN PROGRAM

Cases, each in a fresh temporary directory:
- rounds: 3 ranks x 2 threads write the result file and the rounds file of
  a one-process -j 1 run byte for byte, and its console line for line
  (timings and progress lines aside), on a seeded two-layer model;
- refused: rank 2 reads a configuration with a refused item (the others the
  good one): the job ends with a non-zero status and rank 2's message;
- failing: a round of rank 1 fails; rank 0 reports it in its turn, as one
  process does, and the job ends with status 255;
- unseeded: a job without [RANDOM_SEED] runs on rank 0's seed;
- single: a run of one round writes what one process writes; the other
  ranks print nothing;
- signal: SIGTERM to mpirun stops every rank of a long run, and the job
  ends with a non-zero status within seconds;
- mismatch: ranks given another model (MPMD, `-np 2 prog a : -np 1 prog b`):
  another rate, compartment count, schedule, edge or initial status, a
  configuration that cannot be read, a failure before the ranks meet; each
  ends within a time limit with the message naming the rank and the item,
  status 255 and no result, where a job used to mix the models or hang;
- same_content: the same inputs under other paths run, and write the
  one-process files.
- blocks: 4000 short rounds, which the workers take in blocks, on 3 ranks x
  2 threads and 2 x 3 write and print what one process does, also when a
  round deep into the run fails.
- measures: with [FLOW_FILE], [ROUND_FLOWS_FILE] and [SUMMARY_FILE] beside
  the rounds file, 12 rounds and 4000 short ones write on 3 x 2 and 2 x 3
  the five files of a one-process -j 1 run (and of -j 3), byte for byte.
"""
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MPIRUN, PROGRAM = sys.argv[1], sys.argv[2]
MPI = [MPIRUN, "--allow-run-as-root", "--oversubscribe"]
NODES = 300
# Open MPI's components leave allocations behind at MPI_Finalize, from
# libraries it has unloaded by then, which LeakSanitizer cannot tell from
# ours or suppress by name: a sanitized build checks the jobs for every other
# error. The one-process runs keep the leak check.
JOB_ENV = dict(os.environ)
if "ASAN_OPTIONS" in JOB_ENV:
    JOB_ENV["ASAN_OPTIONS"] += ":detect_leaks=0"


def write_model(folder, rounds=12, max_time="6", intervals=30, seed=11):
    rng = random.Random(7)
    contacts = set()
    while len(contacts) < 900:
        a, b = rng.randrange(NODES), rng.randrange(NODES)
        if a != b:
            contacts.add((min(a, b), max(a, b)))
    with open(os.path.join(folder, "contacts.txt"), "w") as f:
        f.writelines(f"{a} {b}\n" for a, b in sorted(contacts))
    with open(os.path.join(folder, "ring.txt"), "w") as f:
        f.writelines(f"{v} {(v + 1) % NODES}\n" for v in range(NODES))
    with open(os.path.join(folder, "status.txt"), "w") as f:
        f.write("-1 6 4 0\n")
    # S, A, B, R: A spreads on layer 0, B on layer 1; both end in R.
    config = f"""[DATA_FILE]
contacts.txt
ring.txt
[NETWORK_INFO]
0
0 {NODES - 1}
900
{NODES}
[NODAL_TRAN_MATRIX]
0 0 0 0
0 0 0 0.5
0 0 0 0.4
0 0 0 0
[EDGED_TRAN_MATRIX]
0 0.3 0 0
0 0 0 0
0 0 0 0
0 0 0 0
0 0 2 0
0 0 0 0
0 0 0 0
0 0 0 0
[INDUCER_LIST]
1 2
[STATUS_BEGIN]
0
[DIRECTED]
0
[STATUS_FILE]
status.txt
[OUT_FILE]
table.txt
[ROUNDS_FILE]
rounds.txt
[MAX_TIME]
{max_time}
[MAX_EVENTS]
100000000
[SIM_ROUNDS]
{rounds}
[INTERVAL_NUM]
{intervals}
[RANDOM_SEED]
{seed}
"""
    with open(os.path.join(folder, "para.txt"), "w") as f:
        f.write(config)


def run(command, folder, timeout=60):
    env = JOB_ENV if command[0] == MPIRUN else None
    return subprocess.run(command, cwd=folder, capture_output=True, text=True, timeout=timeout, env=env)


def console(text):
    """The console without timings and progress lines."""
    lines = [line for line in text.splitlines() if not line.startswith("elapse time[")]
    return [re.sub(r"\d+(\.\d+)? s", "_ s", line) for line in lines]


def read(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")
        print(f"FAIL {name}: {detail}")


def one_and_job(rounds, mpi_args, np=3):
    """A one-process -j 1 run and a job of np ranks on the same model."""
    with tempfile.TemporaryDirectory() as one, tempfile.TemporaryDirectory() as job:
        write_model(one, rounds)
        write_model(job, rounds)
        alone = run([PROGRAM, "-j", "1", "para.txt", "TRACE"], one)
        spread = run(MPI + ["-np", str(np), PROGRAM] + mpi_args + ["para.txt", "TRACE"], job)
        files = {}
        for name in ("table.txt", "rounds.txt"):
            files[name] = [read(d, name) if os.path.exists(os.path.join(d, name)) else None for d in (one, job)]
        return alone, spread, files


def case_rounds():
    alone, spread, files = one_and_job(12, ["-j", "2"])
    check("rounds.status", alone.returncode == 0 and spread.returncode == 0,
          f"{alone.returncode} {spread.returncode} {spread.stdout[-500:]} {spread.stderr[-500:]}")
    for name, (a, b) in files.items():
        check(f"rounds.{name}", a is not None and a == b, "differs from the one-process run")
    check("rounds.rounds_lines", files["rounds.txt"][0].count(b"\n") == 12 * 31, "one line per round and time")
    check("rounds.console", console(alone.stdout) == console(spread.stdout),
          "\n".join(console(spread.stdout)[-20:]))


def case_failing_round():
    # Without intervals every event is outside the table; in 0.03 time
    # units round 1 (rank 0) has no event and round 2 (rank 1) has one.
    with tempfile.TemporaryDirectory() as one, tempfile.TemporaryDirectory() as job:
        for folder in (one, job):
            write_model(folder, rounds=7, max_time="0.03", intervals=0, seed=2)
        alone = run([PROGRAM, "-j", "1", "para.txt"], one)
        spread = run(MPI + ["-np", "3", PROGRAM, "-j", "2", "para.txt"], job)
        lines = alone.stdout.splitlines()
        check("failing.premise", "stop simulation round [1/7]" in lines[-3] and lines[-2].startswith("fatal error"),
              "\n".join(lines[-3:]))
        check("failing.status", alone.returncode == 255 and spread.returncode == 255,
              f"{alone.returncode} {spread.returncode}")
        check("failing.console", console(alone.stdout) == console(spread.stdout), spread.stdout[-500:])
        check("failing.no_result", not os.path.exists(os.path.join(job, "table.txt")), "a result was written")


def case_unseeded():
    # Each rank checks that it runs with rank 0's seed, and ends the job
    # when it does not.
    with tempfile.TemporaryDirectory() as folder:
        write_model(folder)
        path = os.path.join(folder, "para.txt")
        with open(path) as f:
            config = f.read()
        with open(path, "w") as f:
            f.write(config.replace("[RANDOM_SEED]\n11\n", ""))
        job = run(MPI + ["-np", "3", PROGRAM, "-j", "2", "para.txt"], folder)
        check("unseeded.status", job.returncode == 0 and "simulation success!" in job.stdout, job.stdout[-500:])
        check("unseeded.rounds", read(folder, "rounds.txt").count(b"\n") == 12 * 31, "one line per round and time")


def case_refused():
    with tempfile.TemporaryDirectory() as folder:
        write_model(folder)
        with open(os.path.join(folder, "para.txt")) as f:
            good = f.read()
        with open(os.path.join(folder, "bad.txt"), "w") as f:
            f.write(good.replace("[MAX_TIME]\n6\n", "[MAX_TIME]\nsix\n"))
        alone = run([PROGRAM, "bad.txt"], folder)
        message = alone.stdout.splitlines()[-1]
        job = run(MPI + ["-np", "2", PROGRAM, "-j", "1", "para.txt", ":", "-np", "1", PROGRAM, "bad.txt"], folder)
        check("refused.status", job.returncode != 0 and alone.returncode != 0, f"{job.returncode}")
        check("refused.message", f"rank [2]: {message}" in job.stdout.splitlines(),
              f"[{message}] not in\n{job.stdout[-800:]}")
        check("refused.no_success", "simulation success!" not in job.stdout, job.stdout[-300:])
        check("refused.no_result", not os.path.exists(os.path.join(folder, "table.txt")), "a result was written")


def case_single():
    alone, spread, files = one_and_job(1, [])
    check("single.status", alone.returncode == 0 and spread.returncode == 0, f"{spread.stderr[-500:]}")
    check("single.table", files["table.txt"][0] is not None and files["table.txt"][0] == files["table.txt"][1],
          "differs from the one-process run")
    check("single.console", console(alone.stdout) == console(spread.stdout), spread.stdout[-800:])


def case_signal():
    with tempfile.TemporaryDirectory() as folder:
        write_model(folder, rounds=1000000, max_time="1e300")
        job = subprocess.Popen(MPI + ["-np", "3", PROGRAM, "-j", "1", "para.txt"], cwd=folder,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=JOB_ENV)
        # Rank 0 prints the stop line of round 1 once a round ran.
        seen = ""
        while "stop simulation round [1/" not in seen:
            line = job.stdout.readline()
            if not line:
                break
            seen += line
        job.send_signal(signal.SIGTERM)
        start = time.monotonic()
        try:
            rest, _ = job.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            job.kill()
            rest, _ = job.communicate()
            check("signal.ends", False, "the job still ran 30 s after SIGTERM")
            return
        check("signal.status", job.returncode != 0, f"{job.returncode}")
        check("signal.quick", time.monotonic() - start < 20, f"{time.monotonic() - start:.1f} s")
        check("signal.no_success", "simulation success!" not in rest, rest[-300:])
        check("signal.no_result", not os.path.exists(os.path.join(folder, "table.txt")), "a result was written")


# A job that ends on a mismatch ends at once; one still running after this
# waits for a rank that never comes.
MISMATCH_TIMEOUT = 30


def run_bounded(command, folder, timeout=MISMATCH_TIMEOUT):
    """Runs the job in its own session; a job that outlives the timeout is
    killed with every rank, and None returned."""
    job = subprocess.Popen(command, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=JOB_ENV, start_new_session=True)
    try:
        out, err = job.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(job.pid, signal.SIGKILL)
        job.communicate()
        return None
    return subprocess.CompletedProcess(command, job.returncode, out, err)


def edit_config(folder, name, edit):
    with open(os.path.join(folder, "para.txt")) as f:
        text = f.read()
    with open(os.path.join(folder, name), "w") as f:
        f.write(edit(text))


def write_file(folder, name, text):
    with open(os.path.join(folder, name), "w") as f:
        f.write(text)


def five_compartments(folder):
    # S, A, B, R and a fifth compartment nobody enters: the same epidemic,
    # but rounds file lines of another length and a table of other rows.
    write_file(folder, "status5.txt", "-1 6 4 0 0\n")

    def edit(text):
        head, rest = text.split("[NODAL_TRAN_MATRIX]\n", 1)
        _, tail = rest.split("[INDUCER_LIST]\n", 1)
        nodal = "0 0 0 0 0\n0 0 0 0.5 0\n0 0 0 0.4 0\n0 0 0 0 0\n0 0 0 0 0\n"
        zero = "0 0 0 0 0\n" * 4
        edged = "0 0.3 0 0 0\n" + zero + "0 0 2 0 0\n" + zero
        tail = tail.replace("[STATUS_FILE]\nstatus.txt\n", "[STATUS_FILE]\nstatus5.txt\n")
        return f"{head}[NODAL_TRAN_MATRIX]\n{nodal}[EDGED_TRAN_MATRIX]\n{edged}[INDUCER_LIST]\n{tail}"

    edit_config(folder, "b.txt", edit)


def another_edge(folder):
    # One contact of layer 0 replaced by one that is not in the file: the
    # same counts and node range.
    with open(os.path.join(folder, "contacts.txt")) as f:
        lines = f.readlines()
    present = {tuple(map(int, line.split())) for line in lines}
    new = next((a, a + 2) for a in range(NODES - 2) if (a, a + 2) not in present)
    lines[0] = f"{new[0]} {new[1]}\n"
    write_file(folder, "contacts_b.txt", "".join(lines))
    edit_config(folder, "b.txt", lambda t: t.replace("[DATA_FILE]\ncontacts.txt\n", "[DATA_FILE]\ncontacts_b.txt\n"))


def another_status(folder):
    write_file(folder, "status_b.txt", "-1 5 5 0\n")
    edit_config(folder, "b.txt", lambda t: t.replace("[STATUS_FILE]\nstatus.txt\n", "[STATUS_FILE]\nstatus_b.txt\n"))


def edit_b(edit):
    return lambda folder: edit_config(folder, "b.txt", edit)


def line_is(text):
    return lambda line: line == text


# name, what makes b.txt beside the model, the ranks that read b.txt (of
# three), and a test of each line that must be on the console.
MISMATCHES = [
    ("rate", edit_b(lambda t: t.replace("0 0 0 0.5\n", "0 0 0 0.6\n")), [2],
     [line_is("rank [2] differs from rank [0] in [NODAL_TRAN_MATRIX]")]),
    ("rate_on_rank0", edit_b(lambda t: t.replace("0 0 0 0.5\n", "0 0 0 0.6\n")), [0],
     [line_is("rank [1] differs from rank [0] in [NODAL_TRAN_MATRIX]"),
      line_is("rank [2] differs from rank [0] in [NODAL_TRAN_MATRIX]")]),
    ("compartments", five_compartments, [2], [line_is("rank [2] differs from rank [0] in [compartment number]")]),
    ("schedule", edit_b(lambda t: t + "[SCHEDULE]\n1 nodal 1 3 0.2\n"), [2],
     [line_is("rank [2] differs from rank [0] in [SCHEDULE]")]),
    ("edge", another_edge, [2], [line_is("rank [2] differs from rank [0] in [DATA_FILE] edges")]),
    ("status", another_status, [2], [line_is("rank [2] differs from rank [0] in [STATUS_FILE] initial status")]),
    ("seed", edit_b(lambda t: t.replace("[RANDOM_SEED]\n11\n", "[RANDOM_SEED]\n12\n")), [1],
     [line_is("rank [1] differs from rank [0] in [RANDOM_SEED]")]),
    # Another set of cells to sum and of lines to send.
    ("flow_file", edit_b(lambda t: t + "[FLOW_FILE]\nflows.txt\n"), [2],
     [lambda line: line.startswith("rank [2] differs from rank [0] in [FLOW_FILE]")]),
    # Cannot be read at all: the rank ends the job with its message.
    ("unreadable", lambda folder: None, [2], [line_is("rank [2]:  para file [b.txt] read error"),
                                             line_is("rank [2]: reason: No such file or directory")]),
    # Fails after reading, before the ranks meet: no rank waits for its rounds yet.
    ("fails_before_meeting", edit_b(lambda t: t.replace("[ROUNDS_FILE]\nrounds.txt\n", "[ROUNDS_FILE]\ntable.txt\n")),
     [2], [lambda line: line.startswith("rank [2]: ") and "[ROUNDS_FILE]" in line]),
]


def mpmd(configs):
    """An MPMD command line: one -np 1 block per rank, with its configuration."""
    command = list(MPI)
    for i, config in enumerate(configs):
        if i:
            command.append(":")
        command += ["-np", "1", PROGRAM, "-j", "1", config]
    return command


def case_mismatch():
    for name, make, odd_ranks, expected in MISMATCHES:
        with tempfile.TemporaryDirectory() as folder:
            write_model(folder)
            make(folder)
            job = run_bounded(mpmd(["b.txt" if r in odd_ranks else "para.txt" for r in range(3)]), folder)
            if job is None:
                check(f"mismatch.{name}.ends", False, f"still running after {MISMATCH_TIMEOUT} s")
                continue
            lines = job.stdout.splitlines()
            for want in expected:
                check(f"mismatch.{name}.message", any(want(line) for line in lines), job.stdout[-800:])
            check(f"mismatch.{name}.status", job.returncode == 255, f"{job.returncode}")
            check(f"mismatch.{name}.no_success", "simulation success!" not in job.stdout, job.stdout[-300:])
            for result in ("table.txt", "rounds.txt"):
                check(f"mismatch.{name}.no_{result}", not os.path.exists(os.path.join(folder, result)),
                      "a result was written")


def case_same_content():
    # Rank 2 reads copies of every input under other names, and names other
    # result paths (only rank 0 writes): the run is rank 0's.
    with tempfile.TemporaryDirectory() as one, tempfile.TemporaryDirectory() as job_dir:
        write_model(one)
        alone = run([PROGRAM, "-j", "1", "para.txt"], one)
        write_model(job_dir)
        copy = os.path.join(job_dir, "copy")
        os.mkdir(copy)
        for name in ("contacts.txt", "ring.txt", "status.txt"):
            shutil.copy(os.path.join(job_dir, name), os.path.join(copy, "b_" + name))

        def elsewhere(text):
            for name in ("contacts.txt", "ring.txt", "status.txt", "table.txt", "rounds.txt"):
                text = text.replace(f"\n{name}\n", f"\ncopy/b_{name}\n")
            return text

        edit_config(job_dir, "copy/b.txt", elsewhere)
        job = run_bounded(mpmd(["para.txt", "para.txt", "copy/b.txt"]), job_dir)
        check("same_content.ends", job is not None, f"still running after {MISMATCH_TIMEOUT} s")
        if job is None:
            return
        check("same_content.status", alone.returncode == 0 and job.returncode == 0 and
              "simulation success!" in job.stdout, f"{job.returncode} {job.stdout[-500:]}")
        for name in ("table.txt", "rounds.txt"):
            check(f"same_content.{name}", os.path.exists(os.path.join(job_dir, name)) and
                  read(one, name) == read(job_dir, name), "differs from the one-process run")


def case_blocks():
    # Thousands of short rounds: each rank's workers take them in blocks of
    # many, and the job still writes what one process writes, for any split
    # of ranks and threads; with [INTERVAL_NUM] 0 and a max_time that few
    # rounds reach, the first failing round lies deep in, inside a block.
    for form, max_time, intervals, status in (("many", "0.2", 3, 0), ("failing", "0.00004", 0, 255)):
        with tempfile.TemporaryDirectory() as one:
            write_model(one, rounds=4000, max_time=max_time, intervals=intervals)
            alone = run([PROGRAM, "-j", "1", "para.txt"], one)
            check(f"blocks.{form}.status", alone.returncode == status, f"{alone.returncode}")
            if status:
                failed = re.search(r"stop simulation round \[(\d+)/4000\]\nfatal error", alone.stdout)
                check(f"blocks.{form}.premise", failed and int(failed.group(1)) > 200, alone.stdout[-300:])
            for np, threads in ((3, "2"), (2, "3")):
                with tempfile.TemporaryDirectory() as job:
                    write_model(job, rounds=4000, max_time=max_time, intervals=intervals)
                    spread = run(MPI + ["-np", str(np), PROGRAM, "-j", threads, "para.txt"], job)
                    name = f"blocks.{form}.{np}x{threads}"
                    check(f"{name}.status", spread.returncode == status, f"{spread.returncode} {spread.stderr[-300:]}")
                    check(f"{name}.console", console(alone.stdout) == console(spread.stdout),
                          "\n".join(console(spread.stdout)[-5:]))
                    if status == 0:
                        for file in ("table.txt", "rounds.txt"):
                            check(f"{name}.{file}", read(one, file) == read(job, file), "differs from one process")


MEASURES = "[FLOW_FILE]\nflows.txt\n[ROUND_FLOWS_FILE]\nround_flows.txt\n[SUMMARY_FILE]\nsummary.txt\n"
MEASURE_FILES = ("table.txt", "rounds.txt", "flows.txt", "round_flows.txt", "summary.txt")


def case_measures():
    for rounds, max_time, intervals in ((12, "6", 30), (4000, "0.2", 3)):
        with tempfile.TemporaryDirectory() as one:
            write_model(one, rounds=rounds, max_time=max_time, intervals=intervals)
            edit_config(one, "para.txt", lambda t: t + MEASURES)
            alone = run([PROGRAM, "-j", "1", "para.txt"], one)
            check(f"measures.{rounds}.status", alone.returncode == 0, alone.stdout[-300:])
            check(f"measures.{rounds}.summary_lines", read(one, "summary.txt").count(b"\n") == rounds + 1,
                  "a header and one line per round")
            runs = [("j3", [PROGRAM, "-j", "3", "para.txt"])]
            for np, threads in ((3, "2"), (2, "3")):
                runs.append((f"{np}x{threads}", MPI + ["-np", str(np), PROGRAM, "-j", threads, "para.txt"]))
            for name, command in runs:
                with tempfile.TemporaryDirectory() as job:
                    write_model(job, rounds=rounds, max_time=max_time, intervals=intervals)
                    edit_config(job, "para.txt", lambda t: t + MEASURES)
                    spread = run(command, job)
                    check(f"measures.{rounds}.{name}.status", spread.returncode == 0, spread.stdout[-300:])
                    for file in MEASURE_FILES:
                        check(f"measures.{rounds}.{name}.{file}", os.path.exists(os.path.join(job, file)) and
                              read(one, file) == read(job, file), "differs from one process")


for case in (case_rounds, case_failing_round, case_unseeded, case_refused, case_single, case_signal, case_mismatch,
             case_same_content, case_blocks, case_measures):
    case()
if failures:
    sys.exit(1)
print("all MPI cases passed")
