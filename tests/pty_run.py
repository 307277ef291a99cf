#!/usr/bin/env python3
"""Runs a command in a pseudo-terminal of its own, as a user at a terminal would, and stops it.

    pty_run.py [--after TEXT | --after-file GLOB] [--wait S]
               [--signal ctrl-c|int-group|term|hup|kill] [--no-terminal] [--limit S] -- COMMAND...

The command is the terminal's foreground process group; with --no-terminal it is a session of
its own with no terminal (as a script or a supervisor starts it), its output into a file (which,
unlike a pipe, never fails a writer once this has ended).
Once TEXT has shown in its output (or a file matching GLOB exists, or at once) and S more
seconds have passed, it is stopped:
ctrl-c types Ctrl+C on the terminal (SIGINT to the whole foreground group, as the terminal
driver sends it), int-group sends SIGINT to the command's process group (`kill -INT -- -PGID`),
term sends SIGTERM and kill SIGKILL to the command's own process alone (as a process manager or
the OOM killer does). Without --signal it runs to its end. After --limit seconds (default 120)
the group gets SIGTERM, and 15 s later SIGKILL.

Prints the command's output, then one line "pty_run: status N after S s" (N the exit status,
S the seconds from the stop to the end; from the start when nothing was sent), and exits 0;
exits 1 when the limit was reached. hup closes the terminal, as closing its window does: SIGHUP,
and the command's output has nowhere to go (what it writes after is not shown).
"""
import glob
import os
import pty
import select
import signal
import sys
import tempfile
import time


def main(argv):
    after, after_file, wait, how, limit, terminal = None, None, 0.0, None, 120.0, True
    while argv and argv[0] != "--":
        if argv[0] == "--no-terminal":
            terminal = False
            argv = argv[1:]
            continue
        flag, value = argv[0], argv[1]
        argv = argv[2:]
        if flag == "--after":
            after = value.encode()
        elif flag == "--after-file":
            after_file = value
        elif flag == "--wait":
            wait = float(value)
        elif flag == "--signal":
            how = value
        elif flag == "--limit":
            limit = float(value)
        else:
            sys.exit(f"pty_run: unknown option {flag}")
    command = argv[1:]
    if terminal:
        pid, master = pty.fork()
    else:
        writer = tempfile.TemporaryFile()
        master, read_at = writer.fileno(), 0
        pid = os.fork()
    if pid == 0:
        try:
            if not terminal:
                # As a script's shell starts a command in the background: SIGINT ignored.
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                os.setsid()
                null = os.open(os.devnull, os.O_RDONLY)
                os.dup2(null, 0)
                os.dup2(master, 1)
                os.dup2(master, 2)
            os.execvp(command[0], command)
        finally:
            os._exit(127)

    def read():
        nonlocal read_at
        if terminal:
            ready, _, _ = select.select([master], [], [], 0.05)
            if not ready:
                return b""
            try:
                return os.read(master, 65536)
            except OSError:
                return b""
        data = os.pread(master, 65536, read_at)
        read_at += len(data)
        if not data:
            time.sleep(0.05)
        return data

    start = time.monotonic()
    seen = b""
    armed = start if after is None and after_file is None else None
    sent = None
    status = None
    out = sys.stdout.buffer
    while status is None:
        now = time.monotonic()
        if now - start > limit:
            # SIGTERM first, so that the run can stop what it started outside the group.
            os.killpg(pid, signal.SIGTERM)
            for _ in range(150):
                if os.waitpid(pid, os.WNOHANG)[0]:
                    break
                time.sleep(0.1)
            else:
                os.killpg(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            out.write(b"\npty_run: the command ran past its limit and was killed\n")
            return 1
        if armed is None and (after in seen if after else glob.glob(after_file)):
            armed = now
        if how and sent is None and armed is not None and now - armed >= wait:
            if how == "ctrl-c":
                os.write(master, b"\x03")
            elif how == "int-group":
                os.killpg(pid, signal.SIGINT)
            elif how == "hup":
                # Read from then on: a pipe that nothing writes.
                os.close(master)
                master, _ = os.pipe()
            else:
                os.kill(pid, signal.SIGKILL if how == "kill" else signal.SIGTERM)
            sent = now
        data = read()
        if data:
            out.write(data)
            out.flush()
            seen = (seen + data)[-65536:]
        done, code = os.waitpid(pid, os.WNOHANG)
        if done:
            status = os.waitstatus_to_exitcode(code)
    # What is still buffered in the terminal.
    while True:
        data = read() or read()
        if not data:
            break
        out.write(data)
    took = time.monotonic() - (sent if sent is not None else start)
    out.write(f"\npty_run: status {status} after {took:.2f} s\n".encode())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
