#!/usr/bin/env python3
"""Runs crau-unpack under a pseudo-terminal over an archive whose extraction
lasts long enough for the status line to show, and checks that the status
line shows while a partition is extracted, naming it, that it fits the
terminal's row, and that once the run is over the terminal shows exactly the lines of a
run without a terminal, with the same exit status and the same files. Then
suspends the terminal's output (as Ctrl-S does) while the status line shows,
with standard output in a file, and checks that the run still ends in time,
with the right files and output, and leaves nothing garbled on the terminal.

Usage: terminal_progress_test.py PATH_TO_CRAU_UNPACK
"""

import fcntl
import hashlib
import os
import random
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time

CHUNK = 8 << 20  # stored bytes that every operation of the archive reuses
BLOCK = 4096
COLUMNS = 100
# Each partition should take at least this long to extract, well past the
# delay before the status line first shows: the line is drawn as output is
# written, and the end of a partition's time (the image digest catching up)
# writes nothing, so a partition timed at twice the delay may still show no
# line.
WANTED_SECONDS = 1.5
MAX_OPS = 128  # 1 GiB of image per partition

STATUS = re.compile(r"\r([^\r\n\x1b]*)\x1b\[K")


# Protobuf wire format, enough for the manifest.
def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def int_field(number, value):
    return varint(number << 3) + varint(value)


def bytes_field(number, data):
    return varint(number << 3 | 2) + varint(len(data)) + data


def write_archive(path, ops, chunk, failing=True):
    """Partition "A" of `ops` REPLACE operations that all store `chunk`, with
    the right image digest, then, if `failing`, partition "B", the same but
    for a wrong image digest, so that the run fails once B is written."""
    stored_digest = hashlib.sha256(chunk).digest()
    image = hashlib.sha256()
    for _ in range(ops):
        image.update(chunk)
    blocks = len(chunk) // BLOCK

    def partition(name, image_digest):
        operations = b""
        for i in range(ops):
            extent = int_field(1, i * blocks) + int_field(2, blocks)
            operations += bytes_field(
                8,
                int_field(1, 0)  # REPLACE
                + int_field(2, 0)
                + int_field(3, len(chunk))
                + bytes_field(6, extent)
                + bytes_field(8, stored_digest),
            )
        info = int_field(1, ops * len(chunk)) + bytes_field(2, image_digest)
        return bytes_field(
            13, bytes_field(1, name.encode()) + bytes_field(7, info) + operations
        )

    manifest = partition("A", image.digest())
    if failing:
        manifest += partition("B", bytes(32))
    header = b"CrAU" + struct.pack(">QQI", 2, len(manifest), 0)
    with open(path, "wb") as out:
        out.write(header + manifest + chunk)


def read_terminal(master):
    data = bytearray()
    while True:
        try:
            got = os.read(master, 1 << 16)
        except OSError:  # EIO once the child's side is closed
            break
        if not got:
            break
        data += got
    return bytes(data)


def run(tool, args, cwd, out_terminal, err_terminal):
    """Returns (status, seconds, bytes from the terminal, bytes from the
    pipe). Streams that are not on the terminal share one pipe."""
    master = slave = None
    if out_terminal or err_terminal:
        master, slave = os.openpty()
        size = struct.pack("HHHH", 40, COLUMNS, 0, 0)
        fcntl.ioctl(slave, termios.TIOCSWINSZ, size)
    stdout = slave if out_terminal else subprocess.PIPE
    if err_terminal:
        stderr = slave
    else:
        stderr = subprocess.STDOUT if not out_terminal else subprocess.PIPE
    begin = time.monotonic()
    child = subprocess.Popen(
        [tool] + args,
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        stdout=stdout,
        stderr=stderr,
        start_new_session=True,
    )
    terminal = b""
    if slave is not None:
        os.close(slave)
        terminal = read_terminal(master)
        os.close(master)
    piped = b""
    pipe = child.stdout if child.stdout is not None else child.stderr
    if pipe is not None:
        piped = pipe.read()
        pipe.close()
    status = child.wait()
    return status, time.monotonic() - begin, terminal, piped


def run_suspended(tool, args, cwd, limit):
    """Runs with standard error on a terminal and standard output in a file;
    suspends the terminal's output once a status line shows and keeps it so
    for up to `limit` seconds, then resumes it. Returns (status or None when
    the run had not ended by then, bytes from the terminal, standard
    output)."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, COLUMNS, 0, 0))
    out_path = os.path.join(cwd, "..", "suspended-stdout")
    with open(out_path, "wb") as out:
        child = subprocess.Popen(
            [tool] + args,
            cwd=cwd,
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=slave,
            start_new_session=True,
        )
    terminal = bytearray()
    give_up = time.monotonic() + limit
    while b"\x1b[K" not in terminal and child.poll() is None:
        if time.monotonic() > give_up:
            break
        if select.select([master], [], [], 0.02)[0]:
            terminal += os.read(master, 1 << 16)
    termios.tcflow(slave, termios.TCOOFF)
    try:
        status = child.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        status = None
    termios.tcflow(slave, termios.TCOON)
    if status is None:
        child.kill()
        child.wait()
    os.close(slave)
    terminal += read_terminal(master)
    os.close(master)
    with open(out_path, "rb") as out:
        stdout = out.read()
    os.remove(out_path)
    return status, bytes(terminal), stdout


def screen(text):
    """The rows that `text` leaves on a terminal that knows carriage return,
    line feed and erase to end of row, and nothing else; each character one
    cell. The last row is the one the cursor ends on."""
    rows = [[]]
    row = col = 0
    i = 0
    while i < len(text):
        c = text[i]
        if text.startswith("\x1b[K", i):
            del rows[row][col:]
            i += 3
            continue
        if c == "\r":
            col = 0
        elif c == "\n":
            row += 1
            if row == len(rows):
                rows.append([])
        elif c < " " or c == "\x7f":
            raise AssertionError(f"unexpected {c!r} at {i}: {text[i:i + 20]!r}")
        else:
            line = rows[row]
            line.extend(" " * (col - len(line)))
            if col < len(line):
                line[col] = c
            else:
                line.append(c)
            col += 1
        i += 1
    return ["".join(r) for r in rows]


def columns_of(text):
    # As the tool counts: every character beyond ASCII as two columns.
    return sum(1 if ord(c) < 0x80 else 2 for c in text)


def image_sizes(directory):
    return {
        name: os.path.getsize(os.path.join(directory, name))
        for name in sorted(os.listdir(directory))
    }


failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def main():
    tool = os.path.abspath(sys.argv[1])
    chunk = random.Random(7).randbytes(CHUNK)
    with tempfile.TemporaryDirectory(prefix="crau-terminal-") as root:
        archive = os.path.join(root, "update.bin")

        def fresh_dir(name):
            path = os.path.join(root, name)
            shutil.rmtree(path, ignore_errors=True)
            os.mkdir(path)
            return path

        # The run without a terminal; run again over a larger archive when
        # this machine extracts a partition too fast for the status line.
        ops = 32
        for attempt in range(2):
            write_archive(archive, ops, chunk)
            piped_dir = fresh_dir("piped")
            piped_status, seconds, _, piped = run(
                tool, [archive], piped_dir, False, False
            )
            per_partition = seconds / 2
            if attempt == 1 or per_partition >= WANTED_SECONDS or ops >= MAX_OPS:
                break
            shutil.rmtree(piped_dir)
            ops = min(MAX_OPS, int(ops * 1.3 * WANTED_SECONDS / per_partition) + 1)
        piped_text = piped.decode()
        piped_sizes = image_sizes(piped_dir)
        shutil.rmtree(piped_dir)
        check(piped_status == 1, f"run without a terminal: status {piped_status}")
        check(
            "\r" not in piped_text and "\x1b" not in piped_text,
            f"run without a terminal wrote controls: {piped_text!r}",
        )
        check(
            piped_sizes == {"A.img": ops * CHUNK, "B.img": ops * CHUNK},
            f"run without a terminal left {piped_sizes}",
        )
        # What the same bytes would show on a terminal, which starts each
        # line break with a carriage return.
        expected_rows = screen(piped_text.replace("\n", "\r\n"))

        # Both streams on the terminal: status lines that name the partition
        # whose turn it is, none left behind.
        work = fresh_dir("terminal")
        status, _, terminal, _ = run(tool, [archive], work, True, True)
        check(status == piped_status, f"on a terminal: status {status}")
        check(
            image_sizes(work) == piped_sizes,
            f"on a terminal: left {image_sizes(work)}",
        )
        shutil.rmtree(work)
        text = terminal.decode()
        before_b, _, after_b = text.partition("正在提取B……")
        # A's turn may be short, as B is worked on beside it; B's lasts, as
        # what fails ahead of its turn is done again at its turn.
        for name, part in (("A", before_b), ("B", after_b)):
            shown = [s for s in STATUS.findall(part) if s]
            if name == "B":
                check(
                    shown,
                    f"no status line while {name} was extracted"
                    f" ({per_partition:.2f} s without a terminal): {part!r}",
                )
            if shown:
                check(
                    all(s.startswith(name + "  ") and "已写入" in s for s in shown),
                    f"status lines for {name}: {shown!r}",
                )
                wide = [s for s in shown if columns_of(s) >= COLUMNS]
                check(not wide, f"status lines wider than the terminal: {wide!r}")
        rows = screen(text)
        check(
            rows == expected_rows,
            f"terminal shows {rows!r}, expected {expected_rows!r}",
        )

        # Standard output alone on the terminal: no status line anywhere,
        # standard error just the diagnostic.
        work = fresh_dir("stdout-terminal")
        status, _, terminal, err = run(tool, [archive], work, True, False)
        shutil.rmtree(work)
        text = terminal.decode().replace("\r\n", "\n")
        check(status == piped_status, f"stdout on a terminal: status {status}")
        check(
            "\r" not in text and "\x1b" not in text and b"\r" not in err,
            f"stdout on a terminal: controls in {text!r} / {err!r}",
        )
        check(
            text + err.decode() == piped_text,
            f"stdout on a terminal: {text!r} then {err!r}, expected {piped_text!r}",
        )

        # Output suspended while the status line shows: the status line must
        # not hold the run, which ends as it would without a terminal.
        write_archive(archive, ops, chunk, failing=False)
        work = fresh_dir("piped-ok")
        _, seconds_ok, _, piped_ok = run(tool, [archive], work, False, False)
        shutil.rmtree(work)
        work = fresh_dir("suspended")
        limit = 3 * seconds_ok + 5
        status, terminal, out = run_suspended(tool, [archive], work, limit)
        check(
            status == 0,
            f"suspended terminal: status {status} (None: still running after"
            f" {limit:.1f} s, {seconds_ok:.2f} s without a terminal)",
        )
        check(
            STATUS.search(terminal.decode(errors="replace")),
            f"suspended terminal: no status line before the suspension: {terminal!r}",
        )
        check(
            image_sizes(work) == {"A.img": ops * CHUNK},
            f"suspended terminal: left {image_sizes(work)}",
        )
        check(out == piped_ok, f"suspended terminal: stdout {out!r}, expected {piped_ok!r}")
        # Every escape sequence finished; at most the last status line left
        # standing, when its erase found the terminal still suspended.
        rows = screen(terminal.decode())
        check(
            len(rows) == 1 and (rows[0] == "" or rows[0].startswith("A  ")),
            f"suspended terminal shows {rows!r}",
        )

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"ok: {ops} operations of {CHUNK >> 20} MiB per partition, "
              f"{per_partition:.2f} s each without a terminal")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
