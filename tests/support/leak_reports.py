#!/usr/bin/env python3
"""Takes out of LeakSanitizer's reports the leaks that are Python's, not ours.

The interpreter keeps its objects until the process ends and frees none at exit. The records
pybind11 gives it while a module is set up are suppressed by their `PyInit_` frame
(tests/support/lsan.supp), but the interpreter's own allocations cannot be: a suppression matches
a stack when any one of its frames matches, and every stack that Python calls into has frames of
the interpreter, so a leak in one of our extension modules would be hidden with them. This
script judges each leak by its whole stack instead:

- a leak whose frames, past the allocator's own, all lie in the interpreter (the `python3.N`
  program or `libpython3.N`), the first of them at least, the others perhaps in no module (the
  interpreter keeps no frame pointers, so the unwinder can read a stray address past it), is the
  interpreter's: dropped (a `PyInit_` frame also marks module setup, should a report hold one);
- every other leak stays, as does everything in a report that is not a leak (an ASan or UBSan
  error).

Each report file named (or each file of each folder named) is rewritten with what stays, and
removed when nothing stays. Prints one line per file it changed.
"""

import os
import re
import sys

LEAK = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:")
FRAME = re.compile(r"^\s+#\d+ 0x[0-9a-f]+ (?:in (?P<function>.+?) )?(?P<where>.*)$")
INTERPRETER = re.compile(r"\((?:[^()]*/)?(?:python3\.\d+|libpython3\.\d+[^()+]*)\+0x[0-9a-f]+\)$")


def frames_of(record):
    for line in record[1:]:
        m = FRAME.match(line)
        if m:
            yield m.group("function") or "", m.group("where")


def is_allocator(function, where):
    return "libsanitizer/" in where or "/libasan.so" in where


def is_python_own(record):
    frames = list(frames_of(record))
    if any(function.startswith("PyInit_") for function, _ in frames):
        return True
    past_allocator = [w.strip() for f, w in frames if not is_allocator(f, w)]
    # The interpreter keeps no frame pointers: past its first frame the unwinder may read a
    # return address that lies in no module. Those are no frames of ours either.
    return (
        bool(past_allocator)
        and INTERPRETER.search(past_allocator[0]) is not None
        and all(INTERPRETER.search(w) or w == "(<unknown module>)" for w in past_allocator[1:])
    )


def filtered(text):
    """The report without Python's own leaks, or None when nothing of it stays."""
    lines = text.split("\n")
    out, record = [], None
    kept_leaks = dropped = 0
    kept_bytes = kept_objects = 0
    other = False

    def close():
        nonlocal record, kept_leaks, dropped, kept_bytes, kept_objects
        if record is None:
            return
        if is_python_own(record):
            dropped += 1
        else:
            kept_leaks += 1
            m = LEAK.match(record[0])
            kept_bytes += int(m.group(2))
            kept_objects += int(m.group(3))
            out.extend(record)
            out.append("")
        record = None

    for line in lines:
        if LEAK.match(line):
            close()
            record = [line]
        elif record is not None and line.strip():
            record.append(line)
        elif record is not None:
            close()
        elif line.startswith("SUMMARY: AddressSanitizer:") and "leaked in" in line:
            out.append(f"SUMMARY: AddressSanitizer: {kept_bytes} byte(s) leaked in {kept_objects} allocation(s).")
        else:
            if line.strip() and "LeakSanitizer: detected memory leaks" not in line and not set(line) <= {"="}:
                other = True
            out.append(line)
    close()
    if not kept_leaks and not other:
        return None
    return "\n".join(out), dropped


def main(paths):
    files = []
    for path in paths:
        if os.path.isdir(path):
            files += [os.path.join(path, name) for name in sorted(os.listdir(path))]
        else:
            files.append(path)
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if "detected memory leaks" not in text:
            continue
        result = filtered(text)
        if result is None:
            os.remove(path)
            print(f"leak_reports: {os.path.basename(path)}: only Python's own leaks, removed")
            continue
        new_text, dropped = result
        if dropped:
            with open(path, "w", encoding="utf-8") as f:
                f.write(new_text)
            print(f"leak_reports: {os.path.basename(path)}: {dropped} of Python's own leak(s) taken out")


if __name__ == "__main__":
    main(sys.argv[1:])
