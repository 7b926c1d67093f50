#!/usr/bin/env python3
"""A stand-in for a GoogleTest program, for the batch runner's own tests:
it lists its tests and runs those its --gtest_filter names, printing
GoogleTest's progress lines. FAKE_HANG names a test that never ends (it
starts a child that never ends either, whose pid goes to FAKE_CHILD_PID);
FAKE_HANG_AFTER=1 makes the program hang once its tests are done; FAKE_FAIL
names a test that fails."""
import os
import subprocess
import sys
import time

TESTS = ["Fake.Quick", "Fake.Hangs", "Fake.Other"]

args = sys.argv[1:]
if "--gtest_list_tests" in args:
    print("Fake.")
    for t in TESTS:
        print("  " + t.split(".")[1])
    sys.exit(0)
wanted = TESTS
for a in args:
    if a.startswith("--gtest_filter="):
        wanted = [t for t in a.split("=", 1)[1].split(":") if t in TESTS]
failed = False
for t in wanted:
    print(f"[ RUN      ] {t}", flush=True)
    if t == os.environ.get("FAKE_HANG"):
        child = subprocess.Popen(["sleep", "1000"])
        with open(os.environ["FAKE_CHILD_PID"], "w") as f:
            f.write(str(child.pid))
        time.sleep(1000)
    if t == os.environ.get("FAKE_FAIL"):
        print(f"[  FAILED  ] {t} (0 ms)", flush=True)
        failed = True
        continue
    print(f"[       OK ] {t} (0 ms)", flush=True)
if os.environ.get("FAKE_HANG_AFTER") == "1":
    time.sleep(1000)
sys.exit(1 if failed else 0)
