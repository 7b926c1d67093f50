#!/usr/bin/env python3
"""Sorts the desktop tests' ThreadSanitizer reports.

    tsan-triage.py REPORTS SOURCE BUILD

REPORTS holds one file of reports per process (TSAN_OPTIONS log_path);
SOURCE is the project's folder, BUILD the build's. Every report goes into one
of three books:

- both sides in our code: every frame of both accesses lies in app/ or
  tests/, and the memory is not Qt's carrier of a queued signal's arguments.
  A race of ours: it fails the run.
- a side inside uninstrumented code: a side whose first frame of its own is
  in Qt or another system library (Qt is not built with ThreadSanitizer, so
  its locks and atomics are invisible to it), or memory Qt allocated to
  carry a queued signal's arguments, or Qt's copy of such an argument
  against its destruction after delivery, or a shared container's data
  freed by its last holder against a read in the slot Qt delivered it to.
  Listed, named by their library
  where the library has no symbol for the frame.
- stacks that did not restore: an access whose stack ThreadSanitizer could
  not give back (its history was too short), or whose first frame has
  neither a symbol nor a system library to name it. Nothing can show such a
  report is not ours, so it fails the run too.

The exit status is 1 when a report of ours or one that cannot be read was
found, else 0.
"""
import glob
import os
import re
import sys

# Where the system's libraries live: code there is none of ours and is not
# instrumented.
SYSTEM_DIRS = ("/usr/lib/", "/lib/", "/usr/lib64/", "/lib64/", "/usr/local/lib/")
FRAME = re.compile(r"^\s+#\d+ (.*)$", re.M)
MODULE = re.compile(r" \((\S+)\+0x[0-9a-f]+\)$")


def frames(stack):
    """The frames of a stack outside the sanitizer and the inline library
    headers: where the access really comes from."""
    out = []
    for line in FRAME.findall(stack):
        if "libsanitizer" in line or "libtsan" in line or " /usr/include/" in line:
            continue
        out.append(line.strip())
    return out


def module_of(frame):
    m = MODULE.search(frame)
    return m.group(1) if m else ""


def nameless(frame):
    return frame.startswith("<null>")


def system_module(module):
    # A bare shared library's name (no folder) is the loader's: none of our
    # code is built as one.
    bare = "/" not in module and module.startswith("lib") and ".so" in module
    return module.startswith(SYSTEM_DIRS) or bare


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    reports, src, build = sys.argv[1], sys.argv[2], os.path.realpath(sys.argv[3])

    def own(frame):
        # Our sources. The code moc generates for our classes is called by Qt
        # (a worker's metaObject read by Qt's thread ending, ordered by Qt's
        # own locks) and counts as Qt's side.
        return (src + "/app/") in frame or (src + "/tests/") in frame

    def short(frame):
        module = module_of(frame)
        frame = MODULE.sub("", frame)
        if nameless(frame):
            # No symbol: the library is all there is to name it by.
            frame = "<null> in " + os.path.basename(module) if module else frame
        return frame.replace(build + "/", "").replace(src + "/", "")

    ours, theirs, unread = {}, {}, {}
    for path in sorted(glob.glob(os.path.join(reports, "tsan*"))):
        text = open(path, errors="replace").read()
        for block in re.findall(r"WARNING: ThreadSanitizer: .*?\nSUMMARY:[^\n]*", text, re.S):
            kind = re.sub(r" \(pid=\d+\)", "", block.splitlines()[0].replace("WARNING: ThreadSanitizer: ", ""))
            sections = re.split(r"\n\s*\n", block)
            # The two accesses, by their headings (the allocation and
            # thread-creation stacks that follow are not accesses).
            accesses = [sec for sec in sections
                        if re.search(r"^\s*(Previous )?(atomic )?(read|write) of size", sec, re.M | re.I)]
            sides = [frames(sec) for sec in accesses[:2]]
            firsts = [s[0] if s else "?" for s in sides]
            entry = kind + "\n      " + "\n      ".join(
                short(f) if f != "?" else "[its stack did not restore]" for f in firsts)
            # Memory Qt allocated to carry a queued signal's arguments to the
            # receiver's thread: Qt's own queue lock orders its hand-over. So
            # is a copy Qt made of an argument (QMetaType::create, on the
            # sending thread) against its destruction after delivery
            # (QMetaType::destroy, on the receiving one), wherever the memory
            # itself came from: the vector inside a copied argument is one
            # allocation of its own.
            location = next((sec for sec in sections if "Location is heap block" in sec), "")

            def copy_and_destroy(a, b):
                return "QMetaType::create" in a and "QMetaType::destroy" in b

            # The data of an implicitly shared Qt container (a QString sent
            # with a queued signal) freed where its last reference drops,
            # against a read in the slot Qt delivered it to: the references
            # Qt's copy of the argument took and gave back were counted
            # inside Qt, where the atomics that order the free after the
            # read are invisible.
            def shared_free_and_delivery(a, b):
                return "qarraydata.h" in a and "deallocate" in a and "QObject::event" in b

            by_qt_queue = "QMetaType::create" in location or (
                len(accesses) >= 2 and (copy_and_destroy(accesses[0], accesses[1]) or
                                        copy_and_destroy(accesses[1], accesses[0]) or
                                        shared_free_and_delivery(accesses[0], accesses[1]) or
                                        shared_free_and_delivery(accesses[1], accesses[0])))
            # A side that cannot be read: no stack, or a first frame with no
            # symbol outside the system's libraries.
            unreadable = [not s or (nameless(s[0]) and not system_module(module_of(s[0]))) for s in sides]
            readable_inside = [bool(s) and not own(s[0]) and not u for s, u in zip(sides, unreadable)]
            if by_qt_queue:
                book = theirs
            elif len(sides) == 2 and all(own(f) for s in sides for f in s[:1]) and all(sides):
                book = ours
            elif len(sides) < 2 or any(unreadable):
                # Unless its other side already lies in uninstrumented code.
                book = theirs if any(readable_inside) else unread
            else:
                book = theirs
            book[entry] = book.get(entry, 0) + 1

    def show(title, book):
        print(f"{title}: {sum(book.values())}")
        for entry, n in sorted(book.items()):
            print(f"  ({n}x) {entry}")

    show("reports with both sides in our code", ours)
    show("reports with a side inside uninstrumented code (Qt, libc)", theirs)
    show("reports whose stacks did not restore", unread)
    return 1 if ours or unread else 0


if __name__ == "__main__":
    sys.exit(main())
