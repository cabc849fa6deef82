#!/usr/bin/python3
"""Writes the networks, the initial status and the node factors of the
infectiousness example (run from the project's root):

    /usr/bin/python3 examples/infectiousness/make_networks.py

5000 people: households of 1 to 5 (every pair linked), the youngest quarter in
school classes of 25, the other adults in workplaces of 10 (each pair linked
with probability 0.4 and a few links between workplaces). 5 % of the people,
drawn at random, infect 10 times as much as the others. Fixed seed, so the
files are always the same.
"""
import os
import random

N = 5000
HERE = os.path.dirname(os.path.abspath(__file__))


def cliques(groups):
    return [(a, b) for g in groups for i, a in enumerate(g) for b in g[i + 1:]]


def write_edges(name, edges):
    with open(os.path.join(HERE, name), "w") as f:
        f.write(f"# {len(edges)} undirected edges\n")
        for a, b in edges:
            f.write(f"{a} {b}\n")


def main():
    rng = random.Random(2024)
    people = list(range(N))
    households, at = [], 0
    while at < N:
        size = min(rng.choice([1, 2, 2, 3, 3, 4, 4, 5]), N - at)
        households.append(people[at:at + size])
        at += size
    write_edges("household.txt", cliques(households))

    order = people[:]
    rng.shuffle(order)
    pupils, adults = order[: N // 4], order[N // 4:]
    classes = [pupils[i:i + 25] for i in range(0, len(pupils), 25)]
    school = [(a, b) for g in classes for i, a in enumerate(g) for b in g[i + 1:] if rng.random() < 0.5]
    write_edges("school.txt", school)

    workers = adults[: len(adults) * 4 // 5]
    places = [workers[i:i + 10] for i in range(0, len(workers), 10)]
    work = [(a, b) for g in places for i, a in enumerate(g) for b in g[i + 1:] if rng.random() < 0.4]
    for _ in range(len(workers) // 4):
        a, b = rng.sample(workers, 2)
        work.append((a, b))
    write_edges("work.txt", work)

    # 10 exposed people start the epidemic; everyone else is susceptible.
    exposed = set(rng.sample(people, 10))
    with open(os.path.join(HERE, "status.txt"), "w") as f:
        f.write("default 0\n")
        for v in sorted(exposed):
            f.write(f"{v} 1\n")

    spreaders = sorted(rng.sample(people, N // 20))
    with open(os.path.join(HERE, "nodes.txt"), "w") as f:
        f.write("# node susceptibility infectivity: 5 % of the people infect 10 times as much\n")
        for v in spreaders:
            f.write(f"{v} 1 10\n")


if __name__ == "__main__":
    main()
