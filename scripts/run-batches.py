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

No batch can hold the run: a test that has run longer than its bound (the
larger of RUN_BATCHES_TEST_TIMEOUT, default 300 s as ctest's, and ten times
what it cost in the main run, since a sanitized build is slower), or a
batch that shows no progress for that long between its tests, has its whole
process group ended, and the batch counts as failed, naming the test that
hung. The tests' own progress lines are read for it, so the batch runs with
--gtest_brief=0 whatever the group asked.
The batch's own --gtest_filter comes last on its command line, so it is the
one GoogleTest takes; the sharding variables are never used, since the tests
that start their program again as a child would pass them on to it.
"""
import os
import queue
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

RUN_LINE = re.compile(r"^\[ RUN      \] (\S+)")
END_LINE = re.compile(r"^\[ +(OK|FAILED|SKIPPED) +\] (\S+)")


def test_timeout():
    try:
        return max(1.0, float(os.environ.get("RUN_BATCHES_TEST_TIMEOUT", "300")))
    except ValueError:
        return 300.0


def run_batch(cmd, env, log, bound_of):
    """Runs one batch into the file `log`, watching its progress lines: the
    exit status, or None and the reason when it was ended for a hang.
    `bound_of(name)` is the seconds test `name` may take (None: between
    tests)."""
    with open(log, "w") as f:
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        state = {"test": None, "since": time.monotonic(), "last": None}
        lock = threading.Lock()

        def read():
            for raw in iter(proc.stdout.readline, b""):
                f.write(raw.decode(errors="replace"))
                f.flush()
                line = raw.decode(errors="replace")
                run, end = RUN_LINE.match(line), END_LINE.match(line)
                with lock:
                    if run:
                        state["test"], state["since"] = run.group(1), time.monotonic()
                    elif end and end.group(2) == state["test"]:
                        state["last"], state["test"], state["since"] = state["test"], None, time.monotonic()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        hung = None
        while True:
            try:
                status = proc.wait(timeout=1.0)
                break
            except subprocess.TimeoutExpired:
                pass
            with lock:
                test, since, last = state["test"], state["since"], state["last"]
            bound = bound_of(test)
            ran = time.monotonic() - since
            if ran > bound:
                if test:
                    hung = f"timed out: {test} ran {ran:.0f} s, past its bound of {bound:.0f} s"
                else:
                    after = f"after {last}" if last else "before its first test"
                    hung = f"timed out: no progress for {ran:.0f} s {after}"
                # The batch and every process it started (the tests start the
                # program again as a child).
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
                break
        reader.join(timeout=10)
        if hung:
            f.write(f"\nrun-batches: {hung}\n")
        return (None, hung) if hung else (status, None)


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
    limit = test_timeout()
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

            def bound_of(test):
                if test is None:
                    return limit
                return max(limit, 10.0 * costs.get(test, 0.0))

            status, hung = run_batch(p["cmd"] + ["--gtest_brief=0", "--gtest_filter=" + ":".join(batch)], env, log,
                                     bound_of)
            with lock:
                took_by_batch.append((time.monotonic() - t0, t0 - started, p["name"], k, len(batch)))
            if hung or status != 0:
                with lock:
                    failures.append((p["name"], k, hung or f"status {status}", log))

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
    for name, k, why, log in sorted(failures, key=lambda f: (f[0], f[1])):
        print(f"run-batches: {name} batch {k} failed ({why}):", file=sys.stderr)
        with open(log, errors="replace") as f:
            sys.stderr.write("".join(f.readlines()[-80:]))
    # The hung batches once more at the very end, where a reader of a long
    # log looks first.
    for name, k, why, _ in sorted(failures, key=lambda f: (f[0], f[1])):
        if why.startswith("timed out"):
            print(f"run-batches: {name} batch {k} {why}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
