"""Stop signals end the tools by the signal itself, once they have cleaned up.

SIGINT, SIGTERM and SIGHUP reach each tool in the middle of its work: `tarnquill-send package`
while it writes, `tarnquill-receive unpack` while a book is copied out (both held with SIGSTOP
until the signal is pending, so the moment is always the same), `tarnquill-send send` while it
waits for a peer that never answers, and an idle `tarnquill-receive serve`. Each must end by that
signal (what os.WIFSIGNALED tells; a shell shows 128 + its number either way), with nothing
half-written left: no temporary folder, no hidden part, no partial file under a final name, no
record of its temporaries. `serve` ends with 0 on SIGTERM, a service's ordinary stop. A signal
ignored from the start (nohup) stays ignored. Last, a shell loop around `tarnquill-send send`
stops at the first Ctrl-C (SIGINT to the process group).

    signals.py WORK TARNQUILL-SEND TARNQUILL-RECEIVE
"""

import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

work, send, receive = sys.argv[1:4]
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
BOOK_BYTES = 100 << 20

# The children get the default action for each stop signal, whatever this runner inherited (a
# script's background job starts with SIGINT ignored, and the tools keep a signal ignored then).
for stop in STOP_SIGNALS:
    signal.signal(stop, signal.SIG_DFL)
signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)

home = os.path.join(work, "home")
env = {key: value for key, value in os.environ.items()
       if not key.startswith("XDG_") or key == "XDG_RUNTIME_DIR"}
env.pop("TMPDIR", None)
env.update(HOME=home, LC_ALL="C.UTF-8")
cache = os.path.join(home, ".cache", "tarnquill-sender", "tmp")
records = os.path.join(home, ".local", "state", "tarnquill-sender", "temporaries")

books = os.path.join(work, "Books")
os.makedirs(os.path.join(books, "More"))
# Sparse books: large to write, nothing to store.
for name in ("Book 1.epub", "Book 2.epub", os.path.join("More", "Book 3.pdf")):
    with open(os.path.join(books, name), "wb") as book:
        book.truncate(BOOK_BYTES)

failures = []


def check(condition, what):
    if condition:
        return True
    failures.append(what)
    print("FAIL: " + what, flush=True)
    return False


def wait_for(condition, seconds=20.0):
    """Whether `condition` became true within the bound, which only keeps a broken run finite."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.001)
    return condition()


def start(name, arguments, **options):
    options.setdefault("stdout", subprocess.DEVNULL)
    errors = open(os.path.join(work, name + ".err"), "wb")
    try:
        return subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stderr=errors, env=env, **options)
    finally:
        errors.close()


def stderr_of(name):
    with open(os.path.join(work, name + ".err"), errors="replace") as text:
        return text.read().strip()


def ended(process, seconds=20.0):
    try:
        return process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return "still running"


def describe(status):
    if isinstance(status, int) and status < 0:
        return "ended by " + signal.Signals(-status).name
    return "exit status %s" % status


def found(*patterns):
    return sorted(path for pattern in patterns for path in glob.glob(pattern, recursive=True))


def parts(folder):
    """Hidden parts: files on their way to their final names."""
    return found(os.path.join(folder, "**", ".*.part"), os.path.join(folder, "**", "*.part"))


def leftovers(*folders):
    """What a stopped program may have left: package folders, hidden parts, records."""
    left = found(os.path.join(cache, "VellistoAirDrop-*"), os.path.join(records, "*.owner"))
    for folder in folders:
        left += parts(folder)
    return sorted(set(left))


def signal_while_stopped(process, stop):
    """The signal arrives while the program is held, and is taken where it was held."""
    process.send_signal(signal.SIGSTOP)
    process.send_signal(stop)
    process.send_signal(signal.SIGCONT)


# A program seen at work may still finish its last piece before the signal is taken (a slow
# poll on a busy machine sees the last book's part): its work is whole then, and it rightly ends
# with 0. Such a run says nothing about the signal, so it is tried again.
ATTEMPTS = 5


def finished_first(status):
    return status == 0


def expect_end(name, status, stop):
    return check(status == -stop, "%s, %s: %s, not ended by it (%s)"
                 % (name, stop.name, describe(status), stderr_of(name)))


# --- tarnquill-send package -----------------------------------------------------------------------
out = os.path.join(work, "out")
os.makedirs(out)
for stop in STOP_SIGNALS:
    name = "package-" + stop.name
    for attempt in range(ATTEMPTS):
        process = start(name, [send, "package", books, "--output", out])
        working = wait_for(lambda: found(os.path.join(cache, "VellistoAirDrop-*")) or process.poll() is not None)
        if not check(working and process.poll() is None, "package, %s: never seen at work (%s)"
                     % (stop.name, describe(process.poll()))):
            ended(process, 0)
            status = None
            break
        signal_while_stopped(process, stop)
        status = ended(process)
        if not finished_first(status):
            break
        for written in os.listdir(out):
            os.remove(os.path.join(out, written))
    if status is None:
        continue
    ok = expect_end(name, status, stop)
    ok &= check(os.listdir(out) == [], "package, %s: the output folder has %s" % (stop.name, os.listdir(out)))
    left = leftovers(out)
    ok &= check(not left, "package, %s: left %s" % (stop.name, left))
    if ok:
        print("ok: package ends by %s, nothing left" % stop.name, flush=True)

# Under nohup SIGHUP is ignored from the start, and stays so: the package is written all the same.
process = start("package-nohup", [send, "package", books, "--output", out],
                preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
if check(wait_for(lambda: found(os.path.join(cache, "VellistoAirDrop-*")) or process.poll() is not None)
         and process.poll() is None, "package under nohup: never seen at work (%s)" % describe(process.poll())):
    signal_while_stopped(process, signal.SIGHUP)
    status = ended(process)
    written = os.path.join(out, "Books.vellistotransfer")
    if check(status == 0 and os.path.isfile(written), "package under nohup: %s after SIGHUP (%s)"
             % (describe(status), stderr_of("package-nohup"))):
        print("ok: package under nohup goes on after SIGHUP", flush=True)
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))

# --- tarnquill-receive unpack ---------------------------------------------------------------------
packaged = os.path.join(work, "packaged")
os.makedirs(packaged)
made = subprocess.run([send, "package", books, "--output", packaged], stdin=subprocess.DEVNULL,
                      capture_output=True, env=env)
package = os.path.join(packaged, "Books.vellistotransfer")
if check(made.returncode == 0 and os.path.isfile(package), "no package to unpack: %s" % made.stderr):
    for stop in STOP_SIGNALS:
        name = "unpack-" + stop.name
        library = os.path.join(work, "library-" + stop.name)
        for attempt in range(ATTEMPTS):
            process = start(name, [receive, "unpack", package, "--library", library])
            copying = wait_for(lambda: parts(library) or process.poll() is not None)
            if not check(copying and process.poll() is None, "unpack, %s: never seen at work (%s)"
                         % (stop.name, describe(process.poll()))):
                ended(process, 0)
                status = None
                break
            signal_while_stopped(process, stop)
            status = ended(process)
            if not finished_first(status):
                break
            shutil.rmtree(library)
        if status is None:
            continue
        ok = expect_end(name, status, stop)
        left = leftovers(library)
        ok &= check(not left, "unpack, %s: left %s" % (stop.name, left))
        # The books before the one cut short stay, whole; no other file is there.
        partial = [path for path in found(os.path.join(library, "**", "*"))
                   if os.path.isfile(path) and os.path.getsize(path) != BOOK_BYTES]
        ok &= check(not partial, "unpack, %s: partial files %s" % (stop.name, partial))
        if ok:
            print("ok: unpack ends by %s, nothing half-written" % stop.name, flush=True)

# --- tarnquill-receive serve ----------------------------------------------------------------------
key = os.path.join(work, "key")
with open(key, "wb") as file:
    file.write(os.urandom(32))
os.chmod(key, 0o600)
for stop in STOP_SIGNALS:
    name = "serve-" + stop.name
    process = start(name, [receive, "serve", "--library", os.path.join(work, "served"), "--key-file", key,
                           "--address", "127.0.0.1", "--port", "0"], stdout=subprocess.PIPE)
    first = process.stdout.readline()
    if not check(b'"listening"' in first, "serve, %s: no listening event (%s)" % (stop.name, stderr_of(name))):
        ended(process, 0)
        continue
    process.send_signal(stop)
    events = [json.loads(line) for line in process.stdout.read().splitlines()]
    status = ended(process)
    # SIGTERM is a service's ordinary stop.
    want = 0 if stop == signal.SIGTERM else -stop
    ok = check(status == want, "serve, %s: %s, not %s (%s)"
               % (stop.name, describe(status), describe(want), stderr_of(name)))
    ok &= check(events[-1:] == [{"event": "stopped"}], "serve, %s: events %s" % (stop.name, events))
    if ok:
        print("ok: serve stops on %s with %s" % (stop.name, describe(status)), flush=True)

# --- tarnquill-send send, to a peer that never answers --------------------------------------------
if os.environ.get("SIGNALS_KEYRING"):
    paired = subprocess.run([send, "pair"], stdin=subprocess.DEVNULL, capture_output=True, env=env)
    check(paired.returncode == 0, "no pairing key: %s" % paired.stderr)

    silent = socket.create_server(("127.0.0.1", 0))
    address = "127.0.0.1:%d" % silent.getsockname()[1]
    accepted = []

    def take_connections():
        while True:
            try:
                accepted.append(silent.accept()[0])  # and never a byte in answer
            except OSError:
                return

    threading.Thread(target=take_connections, daemon=True).start()

    for stop in STOP_SIGNALS:
        name = "send-" + stop.name
        before = len(accepted)
        process = start(name, [send, "send", books, "--to", address])
        if not check(wait_for(lambda: len(accepted) > before or process.poll() is not None)
                     and process.poll() is None,
                     "send, %s: never connected (%s)" % (stop.name, describe(process.poll()))):
            ended(process, 0)
            continue
        process.send_signal(stop)
        if expect_end(name, ended(process), stop):
            print("ok: send ends by %s while it waits for the peer" % stop.name, flush=True)

    # Ctrl-C in a terminal: SIGINT to the whole process group, the shell's included.
    before = len(accepted)
    loop = start("loop", ["bash", "-c", 'for i in 1 2 3; do "$0" send "$1" --to "$2"; done', send, books, address],
                 start_new_session=True)
    if check(wait_for(lambda: len(accepted) > before or loop.poll() is not None) and loop.poll() is None,
             "loop: the first send never connected (%s)" % describe(loop.poll())):
        os.killpg(loop.pid, signal.SIGINT)
        wait_for(lambda: loop.poll() is not None or len(accepted) > before + 1)
        again = len(accepted) > before + 1
        try:
            os.killpg(loop.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        status = ended(loop)
        ok = check(not again, "loop: went on to the next send after Ctrl-C")
        ok &= check(status == -signal.SIGINT, "loop: the shell %s, not ended by SIGINT" % describe(status))
        if ok:
            print("ok: a shell loop around send stops at Ctrl-C", flush=True)
    silent.close()
    for connection in accepted:
        connection.close()
else:
    print("skipped: send, no keyring for the pairing key")

if failures:
    print("%d failed" % len(failures))
    sys.exit(1)
print("PASS")
