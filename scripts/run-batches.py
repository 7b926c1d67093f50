#!/usr/bin/env python3
"""Runs the tests of several GoogleTest programs in parallel, in batches.

    run-batches.py JOBS COSTS OUT :: NAME [VAR=VALUE ...] -- PROGRAM [ARG ...] :: ...

Each group after a "::" names a program: the environment it runs with and
its command line. Its tests are those the command lists (its own
--gtest_filter applies); every test is given the cost the main build's ctest
run recorded for it (COSTS, ctest's CTestCostData.txt; a test it does not
know costs the median of those it does). The tests are then cut into
batches: a test that takes long enough runs in a process of its own, the
rest are grouped until a batch holds about as much as a long test, so that
a program's start is paid once a batch rather than once a test. JOBS
workers take the batches from one queue, the costliest first, so that the
last batch to start is a short one and no worker stays idle while another
still has a long list in front of it (a fixed split of the tests, as
GoogleTest's sharding makes, leaves its slowest share to finish alone).

Each batch's output goes to OUT/<NAME>-<k>.log and is shown when the batch
fails. The exit status is 1 when any batch failed, 2 on a usage error.
The batch's own --gtest_filter comes last on its command line, so it is the
one GoogleTest takes; the sharding variables are never used, since the tests
that start their program again as a child would pass them on to it.
"""
import os
import queue
import statistics
import subprocess
import sys
import threading
import time


def parse_groups(args):
    groups, current = [], None
    for a in args:
        if a == "::":
            current = []
            groups.append(current)
        elif current is None:
            raise SystemExit("run-batches: a program group starts with '::'")
        else:
            current.append(a)
    programs = []
    for g in groups:
        if "--" not in g or g.index("--") < 1 or g.index("--") == len(g) - 1:
            raise SystemExit("run-batches: a group is NAME [VAR=VALUE ...] -- PROGRAM [ARG ...]")
        cut = g.index("--")
        env = {}
        for assignment in g[1:cut]:
            if "=" not in assignment:
                raise SystemExit(f"run-batches: not VAR=VALUE: {assignment}")
            k, v = assignment.split("=", 1)
            env[k] = v
        programs.append({"name": g[0], "env": env, "cmd": g[cut + 1:]})
    return programs


def read_costs(path):
    """Seconds a test took in the main run, by its GoogleTest name."""
    costs = {}
    try:
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("---"):
                    break
                fields = line.split()
                # NAME [# GetParam() = ...] RUNS SECONDS: the parameter's
                # comment is part of ctest's name, not of GoogleTest's.
                if len(fields) >= 3:
                    try:
                        costs[fields[0]] = float(fields[-1])
                    except ValueError:
                        pass
    except OSError:
        pass
    return costs


def list_tests(program):
    env = dict(os.environ, **program["env"])
    out = subprocess.run(program["cmd"] + ["--gtest_list_tests"], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.stderr.write(out.stdout + out.stderr)
        raise SystemExit(f"run-batches: {program['name']} cannot list its tests")
    names, suite = [], None
    for line in out.stdout.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            suite = line.split()[0]
        elif suite:
            names.append(suite + line.split()[0])
    return names


def batches_of(tests, jobs):
    """(cost, names) batches: the long tests alone, the short ones grouped to
    about a long test's cost, so that there are a few batches a worker."""
    tests = sorted(tests, key=lambda t: -t[0])
    total = sum(c for c, _ in tests)
    # About four batches a worker, and never a batch worth less than a
    # few program starts.
    size = max(total / (4 * jobs), 3.0)
    out, names, cost = [], [], 0.0
    for c, n in tests:
        if c >= size:
            out.append((c, [n]))
            continue
        names.append(n)
        cost += c
        if cost >= size:
            out.append((cost, names))
            names, cost = [], 0.0
    if names:
        out.append((cost, names))
    return sorted(out, key=lambda b: -b[0])


def main():
    if len(sys.argv) < 5:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    jobs, costs_path, out_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    programs = parse_groups(sys.argv[4:])
    costs = read_costs(costs_path)
    default = statistics.median(costs.values()) if costs else 0.5
    os.makedirs(out_dir, exist_ok=True)
    work = []
    for p in programs:
        names = list_tests(p)
        if not names:
            print(f"run-batches: {p['name']} lists no tests", file=sys.stderr)
            return 1
        for cost, batch in batches_of([(costs.get(n, default), n) for n in names], jobs):
            work.append((cost, p, batch))
    work.sort(key=lambda w: -w[0])
    todo = queue.Queue()
    for k, w in enumerate(work):
        todo.put((k, w))
    failures, lock = [], threading.Lock()
    took_by_batch = []
    started = time.monotonic()

    def worker():
        while True:
            try:
                k, (cost, p, batch) = todo.get_nowait()
            except queue.Empty:
                return
            log = os.path.join(out_dir, f"{p['name']}-{k}.log")
            env = dict(os.environ, **p["env"])
            t0 = time.monotonic()
            with open(log, "w") as f:
                status = subprocess.run(p["cmd"] + ["--gtest_filter=" + ":".join(batch)], env=env, stdout=f,
                                        stderr=subprocess.STDOUT).returncode
            with lock:
                took_by_batch.append((time.monotonic() - t0, t0 - started, p["name"], k, len(batch)))
            if status != 0:
                with lock:
                    failures.append((p["name"], k, status, log))

    threads = [threading.Thread(target=worker) for _ in range(max(1, jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - started
    print(f"run-batches: {sum(len(w[2]) for w in work)} tests in {len(work)} batches on {jobs} workers, {took:.0f} s")
    # The batches that held the run longest, for whoever shortens it next.
    for seconds, at, name, k, n in sorted(took_by_batch, reverse=True)[:5]:
        print(f"run-batches:   {name} batch {k} ({n} tests) took {seconds:.0f} s from {at:.0f} s")
    for name, k, status, log in sorted(failures, key=lambda f: (f[0], f[1])):
        print(f"run-batches: {name} batch {k} failed (status {status}):", file=sys.stderr)
        with open(log, errors="replace") as f:
            sys.stderr.write("".join(f.readlines()[-80:]))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
