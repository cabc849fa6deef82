#!/usr/bin/python3
"""Instructions of a callgrind profile of this program, split by the source
function that executed them, inlined code included.

usage: bench/callgrind_split.py PROFILE SOURCE_DIR EVENTS [--top N]

PROFILE is a callgrind output written with --compress-strings=no
--compress-pos=no from a build with -g; SOURCE_DIR the src/ folder of the
sources it was built from; EVENTS the events of the run (the sum of the
program's "stop at [n] events" and "N [n] reach limit" lines). callgrind
charges inlined code to the function it was inlined into; this script
charges each source line to the function whose definition encloses it in
the source file instead (a function runs from its first line at column 0 to
the next one), and code of other objects (libm's log, libc's printf) to
its symbol. It prints the self instructions per event of the heaviest
functions and of the groups the event loop is made of.
"""
import argparse
import collections
import os
import re
import sys

DEFINITION = re.compile(r"^(?:template\s*<.*>\s*)?(?:[\w:<>,*&\[\]]+\s+)*?[*&]?(~?[\w:]+)\s*\(")
NOT_A_DEFINITION = re.compile(r"^(?:#|//|/\*|\*|namespace\b|using\b|typedef\b|struct\b|class\b|enum\b|union\b|"
                              r"static_assert\b|constexpr\s+\w+\s+\w+\s*=|[{}])")

# Groups of the event loop, by source function (the first matching prefix wins).
GROUPS = [
    ("transition choice", ["choose_transition", "sample_cumulative", "node_weights", "choose_"]),
    ("RNG (draws, log)", ["rng_", "waiting_time", "next_time", "log", "__log", "__ieee754_log"]),
    ("prefetches (port.h)", ["prefetch"]),
    ("heap sifts", ["heap_", "reaction_update", "reaction_earliest", "earliest_time", "sift", "heap"]),
    ("update_neighbours", ["update_neighbours", "update_layer", "edges_first", "edges_last",
                           "layer_sign", "weight_change", "layer_change"]),
    ("interval table add", ["interval_table_add", "record_event", "table_add"]),
    ("progress meter", ["progress_", "clock_seconds", "clock_gettime", "__clock_gettime", "restart"]),
    ("fire_event (rest)", ["fire_event", "entered_rate", "new_rate"]),
    ("event loop (rest)", ["run_events", "beyond_limit", "run_round", "run_simulation"]),
    ("round start", ["compare_time", "sort_reactions", "draw_first_times", "round_state_reset", "reaction_list_build", "reaction_list_init",
                     "restore_initial_state", "start_round", "build_heap", "init_heap", "alloc_heap",
                     "memcpy", "__memcpy", "memset", "__memset", "memmove", "__memmove"]),
    ("round end (lines, table merge)", ["print_round_end", "format_round_end", "put_", "printf", "vfprintf",
                                        "__vfprintf", "_IO_", "__printf", "interval_table_merge",
                                        "interval_table_clear", "show_round", "play_round", "run_in_turn",
                                        "__mpn", "__strchrnul", "_itoa", "hack_digit", "__printf_fp",
                                        "fwrite", "write", "__write", "console_"]),
]


def function_ranges(path):
    """[(first line, name)] of the definitions in a source file, in order."""
    starts = []
    try:
        with open(path, errors="replace") as f:
            lines = f.read().split("\n")
    except OSError:
        return starts
    pending_template = False
    for number, line in enumerate(lines, 1):
        if not line or line[0].isspace() or NOT_A_DEFINITION.match(line):
            pending_template = False
            continue
        if line.startswith("template") and "(" not in line:
            pending_template = True
            continue
        m = DEFINITION.match(line)
        if m and not line.rstrip().endswith(";"):
            starts.append((number - 1 if pending_template else number, m.group(1).split("::")[-1]))
        pending_template = False
    return starts


def short_name(symbol):
    """The bare name of a demangled symbol: no return type, scope, template or parameters."""
    symbol = symbol.replace("(anonymous namespace)::", "")
    depth, cut = 0, len(symbol)
    out = []
    for i, ch in enumerate(symbol):
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif ch == "(" and depth == 0 and i > 0:
            cut = i
            break
        elif depth == 0:
            out.append(ch)
    del cut
    name = "".join(out).split()[-1] if "".join(out).split() else symbol
    name = name.split("::")[-1] or symbol
    # A library template (std::sort and its helpers) is told apart by the comparison of ours it runs.
    comparison = re.search(r"\b(compare_\w+|sort_\w+)", symbol)
    return f"{name}<{comparison.group(1)}>" if comparison else name


class Sources:
    def __init__(self, src_dir):
        self.src_dir = os.path.abspath(src_dir)
        self.ranges = {}

    def function_at(self, path, line, symbol):
        name = os.path.basename(path)
        local = os.path.join(self.src_dir, name)
        if not (path.startswith(self.src_dir) or os.path.abspath(path) == local) or not os.path.exists(local):
            return short_name(symbol)
        if local not in self.ranges:
            self.ranges[local] = function_ranges(local)
        found = None
        for first, fn in self.ranges[local]:
            if first > line:
                break
            found = fn
        return found or short_name(symbol)


def self_costs(profile, sources):
    costs = collections.Counter()
    total = 0
    file = function = ""
    current = ""
    skip_next = False
    with open(profile) as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line:
                continue
            c = line[0]
            if c.isdigit():
                if skip_next:  # the inclusive cost of a call, not this function's own
                    skip_next = False
                    continue
                pos, _, cost = line.partition(" ")
                n = int(cost.split()[0]) if cost else 0
                total += n
                costs[sources.function_at(current, int(pos), function)] += n
                continue
            key, _, value = line.partition("=")
            if key == "fl":
                file = current = value
            elif key in ("fi", "fe"):
                current = value
            elif key == "fn":
                function = value
                current = file
            elif key == "calls":
                skip_next = True
    return costs, total


def group_of(name):
    if "<compare_time>" in name or "<sort_reactions>" in name:  # sorting the reactions at a round's start
        return "round start"
    for group, prefixes in GROUPS:
        if any(name.startswith(p) for p in prefixes):
            return group
    return "other (loading, setup, ...)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("profile")
    parser.add_argument("source_dir")
    parser.add_argument("events", type=int)
    parser.add_argument("--top", type=int, default=25)
    args = parser.parse_args()
    costs, total = self_costs(args.profile, Sources(args.source_dir))
    print(f"{args.profile}: {total:,} instructions, {args.events:,} events, {total / args.events:.1f} per event")
    print(f"\n{'function':40} {'Ir/event':>9} {'share':>6}  group")
    for name, n in costs.most_common(args.top):
        print(f"{name[:40]:40} {n / args.events:9.1f} {100 * n / total:5.1f}%  {group_of(name)}")
    groups = collections.Counter()
    for name, n in costs.items():
        groups[group_of(name)] += n
    print(f"\n{'group':40} {'Ir/event':>9} {'share':>6}")
    for group, n in groups.most_common():
        print(f"{group:40} {n / args.events:9.1f} {100 * n / total:5.1f}%")


if __name__ == "__main__":
    sys.exit(main())
