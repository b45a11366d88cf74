#!/usr/bin/env python3
"""bench/run's table: each figure of the service beside the references' and its ratio to each.

    table.py FIGURES --cores 2,4 --rounds 7 [--second NAME] ROW...

FIGURES holds bench/run's figures, one "key<TAB>value" a line, keyed as bench/run keys them:
"<cores>,<server>,<figure>" for a figure's value (a median where the figure was measured in
rounds) and "<cores>,<server>,<figure>,r<round>" for one round's value. Each ROW is
"label|figure|kind": kind "rounds" takes the service's ratio to each reference round by round,
"plain" gives no ratios (shares of a core), anything else the ratio of the two values.
Prints the table's head and a line per row and core count. The second column's figures are
keyed "unobserved" whatever it measured; --second names it in the head (default "unobserved").
"""

import argparse
import sys

SERVERS = ("service", "unobserved", "floor", "nginx")
REFERENCES = SERVERS[1:]
LINE = "%-38s %5s %10s %10s %10s %10s %9s %9s %9s"


def head(second):
    """The head line, the second column and its ratio named after what it measured."""
    short = "unobs" if second == "unobserved" else second
    return LINE % ("figure", "cores", "service", second, "floor", "nginx", "/" + short, "/floor",
                   "/nginx")


def median(values):
    """The middle value; the upper of the two middle ones for an even count."""
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def ratio(a, b):
    """a/b as "1.23x"; "n/a" where either is missing or b is 0."""
    if not a or not b or float(b) == 0:
        return "n/a"
    return f"{float(a) / float(b):.2f}x"


def round_ratio(figures, cores, other, figure, rounds):
    """The service's ratio to `other`: the median of each round's ratio, since within a round the
    two ran back to back and a change in the machine's load between rounds moves both. The ratio
    of the medians where no round has both."""
    per_round = []
    for r in range(1, rounds + 1):
        a = figures.get(f"{cores},service,{figure},r{r}")
        b = figures.get(f"{cores},{other},{figure},r{r}")
        if a and b and float(b) != 0:
            # Each round's ratio to four places, as the rounds' list has always been kept.
            per_round.append(float(f"{float(a) / float(b):.4f}"))
    if not per_round:
        return ratio(figures.get(f"{cores},service,{figure}"),
                     figures.get(f"{cores},{other},{figure}"))
    return f"{median(per_round):.2f}x"


def rows(figures, core_counts, rounds, wanted, second="unobserved"):
    lines = [head(second)]
    for wanted_row in wanted:
        label, figure, kind = wanted_row.split("|")
        for cores in core_counts:
            values = [figures.get(f"{cores},{who},{figure}") for who in SERVERS]
            if kind == "rounds":
                ratios = [round_ratio(figures, cores, who, figure, rounds) for who in REFERENCES]
            elif kind == "plain":
                ratios = ["", "", ""]
            else:
                ratios = [ratio(values[0], v) for v in values[1:]]
            lines.append(LINE % (label, cores, *(v or "n/a" for v in values), *ratios))
            label = ""
    return lines


def read_figures(path):
    figures = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("\t")
            figures[key] = value
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("figures")
    parser.add_argument("--cores", required=True)
    parser.add_argument("--rounds", type=int, required=True)
    parser.add_argument("--second", default="unobserved")
    parser.add_argument("rows", nargs="+")
    args = parser.parse_args()
    lines = rows(read_figures(args.figures), args.cores.split(","), args.rounds, args.rows,
                 args.second)
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
