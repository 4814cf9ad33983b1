#!/usr/bin/python3
"""wine-output.py MARK: copies its standard input to its standard output as it comes, until
MARK comes (not copied) or the input ends. cmake/wine-run.sh writes MARK once the program has
ended: what the program left running may hold the input open, but not this copy's output."""
import os
import sys


def main() -> int:
    mark = sys.argv[1].encode()
    held = b""  # the end of what came that could be the start of the mark
    while True:
        data = os.read(0, 65536)
        if not data:
            break
        held += data
        found = held.find(mark)
        if found >= 0:
            write(held[:found])
            return 0
        # Only what may begin the mark waits for more: a program that answers line by line
        # must have its whole line copied before it writes the next.
        keep = next((k for k in range(min(len(mark) - 1, len(held)), 0, -1) if held.endswith(mark[:k])), 0)
        write(held[:len(held) - keep])
        held = held[len(held) - keep:]
    write(held)
    return 0


def write(data: bytes) -> None:
    while data:
        data = data[os.write(1, data):]


if __name__ == "__main__":
    sys.exit(main())
