#!/usr/bin/env python3
"""Crash trials: the real `norvane --no-daemon` against norvane-testserver, killed with SIGKILL at a random
moment of a pull, a check-out, a revert and a submit, then run again to completion. After every trial:

- every workspace file seen after the kill is its content before the command or after the completed run,
  never a mixture or a truncation, and the completed run ends where an uninterrupted run ends;
- the pending changes (`status --json`) are those an uninterrupted run leaves, each path once;
- state.db passes SQLite's integrity check;
- no temporary file (".*.tmp", ".*.norvane-part") is left once the command has run again;
- a submit adds exactly one revision on the server.

The background service (`norvane daemon serve`) is killed too, at a random moment of the refresh a new
revision sets off; the next command starts it again, and state.db, the temporaries and the workspace
files are checked the same way.

Faults from the outside too: with --fault-trials N, each of pull, check-out, revert and submit runs N more
times while the test server cuts a connection (before the answer or after its head), answers an error,
delays or stalls an answer, or corrupts or cuts a pack; then the faults are lifted, the command runs again
to completion, and the same checks hold.

Kills of the background service in the middle of an operation: with --service-trials N, each of pull,
check-out, revert, submit and move runs N more times through the service, which is killed with SIGKILL
mid-operation; the next command starts it again, runs the operation again, and the same checks hold.

Kills of the test server mid-transfer: with --server-trials N, each of pull and submit runs N more times
while the test server is killed with SIGKILL and started again on the same ports and data; the command
goes on or fails, runs again to completion, and the same checks hold.

A kill falls after a delay drawn from the seeded generator within the time an uninterrupted run took, or,
every other trial of the service and the test server, once the test server holds one request of the
operation (a route it calls, the k-th of that route's requests, both drawn from an uninterrupted run's
record), so the operation is provably mid-flight. The trial workspace holds local edits (files checked out
and changed, files added) that no operation of the trials may touch; each trial checks they are intact.

An operation this build does not offer ("isn't available in this build") is reported and skipped.

  crash_trials.py --build BUILD_DIR [--trials N] [--fault-trials N] [--service-trials N] [--server-trials N]
                  [--files N] [--seed S] [--ops pull,checkout,revert,move,submit,refresh] [--progress]

Prints one line per operation (trials, losses) and exits 1 when any trial lost something."""
import argparse
import glob
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

NOT_BUILT = "isn't available in this build"
PASSWORDS = {"ann": "ann-password-1", "bo": "bo-password-1"}


def find_binary(build, name):
    found = [p for p in glob.glob(os.path.join(build, "**", name), recursive=True) if os.path.isfile(p) and os.access(p, os.X_OK)]
    if not found:
        sys.exit(f"crash trials: no {name} under {build}")
    return found[0]


class Server:
    def __init__(self, binary, data):
        # Its error output is kept beside its data, for a trial run that finds it gone.
        os.makedirs(data, exist_ok=True)
        self.binary, self.data = binary, data
        self.errors = open(os.path.join(data, "..", "server-errors.txt"), "a")
        self.start([])

    def start(self, ports):
        for attempt in range(50):
            self.proc = subprocess.Popen([self.binary, "--data", self.data, *ports], stdout=subprocess.PIPE,
                                         stderr=self.errors, text=True)
            line = self.proc.stdout.readline()
            if line:
                self.address = json.loads(line)
                return
            # A port the killed server held may not be free again yet.
            self.proc.wait(timeout=30)
            time.sleep(0.1)
        raise RuntimeError(f"the test server does not start again on {ports}")

    def kill_and_restart(self):
        """SIGKILL, then the server again on the same ports and data, as a studio's server comes back."""
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)
        port = lambda url: url.rsplit(":", 1)[1]
        ports = [port(self.address["http"]), port(self.address["storage"])]
        # Held until the server listens again, so that the other trials' connections and servers don't
        # take one meanwhile (the server's listeners, like these, take SO_REUSEADDR).
        held = []
        for number in ports:
            holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                holder.bind(("127.0.0.1", int(number)))
                held.append(holder)
            except OSError:
                holder.close()
        try:
            self.start(["--http-port", ports[0], "--storage-port", ports[1]])
        finally:
            for holder in held:
                holder.close()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)

    def control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.address["http"] + path, data=data, method=method,
                                         headers={"X-Control-Token": self.address["controlToken"],
                                                  "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as answer:
            text = answer.read()
        return json.loads(text) if text else None

    def clear_faults(self):
        self.control("DELETE", "/_control/faults")
        self.control("DELETE", "/_control/files/faults")


# The routes each operation calls, for the outside faults.
PROJECT = "/api/projects/{project}"
FAULT_ROUTES = {
    "pull": [("GET", PROJECT + "/tree"), ("POST", PROJECT + "/contents/manifests"), ("POST", PROJECT + "/chunks/fetch")],
    "checkout": [("POST", PROJECT + "/checkout"), ("GET", PROJECT + "/locks"), ("POST", PROJECT + "/chunks/fetch")],
    "revert": [("POST", PROJECT + "/release"), ("POST", PROJECT + "/contents/manifests"),
               ("POST", PROJECT + "/chunks/fetch")],
    "submit": [("POST", PROJECT + "/submits"), ("POST", PROJECT + "/submits/{submit}/changes"),
               ("POST", PROJECT + "/chunks/missing"), ("POST", PROJECT + "/chunks"),
               ("POST", PROJECT + "/submits/{submit}/check"), ("POST", PROJECT + "/submits/{submit}/commit")],
}


def script_fault(server, op, rng):
    """Scripts one random outside fault for the operation; answers its description."""
    method, path = rng.choice(FAULT_ROUTES[op])
    kind = rng.choice(["cut", "cut after head", "error", "delay", "stall", "corrupt pack", "cut pack"])
    if kind in ("corrupt pack", "cut pack"):
        body = {"corrupt": 1} if kind == "corrupt pack" else {"cutAfter": rng.randrange(64, 65536)}
        server.control("POST", "/_control/files/faults", body)
        return kind
    fault = {"method": method, "path": path, "skip": rng.randrange(0, 3)}
    fault |= {"cut": {"drop": "before"}, "cut after head": {"drop": "head"},
              "error": {"status": rng.choice([500, 502, 503]), "error": "Injected failure."},
              "delay": {"delayMs": rng.randrange(100, 1500)}, "stall": {"stallAfter": rng.randrange(0, 2048)}}[kind]
    fault_id = server.control("POST", "/_control/faults", fault)["id"]
    if kind == "stall":
        # Released after a moment: the stalled answer's connection then closes.
        def release():
            try:
                server.control("POST", f"/_control/faults/{fault_id}/release")
            except OSError:
                pass  # the fault was never reached and is gone with the clean-up
        threading.Timer(rng.uniform(0.2, 1.5), release).start()
    return f"{kind} on {method} {path}"


class User:
    def __init__(self, norvane, home, handle):
        self.norvane, self.home, self.handle = norvane, home, handle
        self.local_edits = {}  # path -> SHA-256 of the edits in the workspace that every trial must keep
        os.makedirs(home, exist_ok=True)

    def env(self, extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("NORVANE_")}
        env["NORVANE_CONFIG_DIR"] = os.path.join(self.home, "config")
        env["NORVANE_PASSWORD"] = PASSWORDS[self.handle]
        return env | extra

    def start(self, args, cwd, extra=None, service=False):
        # Output goes to files, not pipes: a service the command starts may keep its streams open.
        args = args if service else [*args, "--no-daemon"]
        out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        proc = subprocess.Popen([self.norvane, *args], cwd=cwd, env=self.env(extra or {}), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err)
        proc.outputs = (out, err)
        return proc

    @staticmethod
    def finish(proc, timeout=600):
        proc.wait(timeout=timeout)
        texts = []
        for f in proc.outputs:
            f.seek(0)
            texts.append(f.read().decode(errors="replace"))
            f.close()
        return texts

    def run(self, args, cwd, check=True, extra=None, service=False):
        proc = self.start(args, cwd, extra, service)
        out, err = self.finish(proc)
        if check and proc.returncode != 0:
            raise RuntimeError(f"norvane {' '.join(args)} ({self.handle}): code {proc.returncode}\n{out}\n{err}")
        return proc.returncode, out, err

    def answer(self, args, cwd):
        _, out, _ = self.run([*args, "--json"], cwd)
        return json.loads(out.strip().splitlines()[-1])["data"]


# ---- the workspace ----

def write_file(path, rng):
    # Mostly small files, some middling, a few of megabytes.
    r = rng.random()
    size = rng.randrange(0, 4096) if r < 0.7 else rng.randrange(4096, 262144) if r < 0.99 else rng.randrange(1, 3) << 20
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(rng.randbytes(size))


def make_files(root, count, rng):
    names = []
    for i in range(count):
        name = f"Content/d{i % 37}/s{i % 5}/f{i}.bin"
        write_file(os.path.join(root, name), rng)
        names.append(name)
    return names


# (device, inode) -> ((size, mtime, ctime), SHA-256): a file whose status is as it was when it was hashed
# holds the same bytes (any write moves its ctime, which no program can set back).
_digests = {}


def digest_of(path):
    before = os.stat(path)
    signature = (before.st_size, before.st_mtime_ns, before.st_ctime_ns)
    key = (before.st_dev, before.st_ino)
    if key in _digests and _digests[key][0] == signature:
        return _digests[key][1]
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    after = os.stat(path)
    if (after.st_size, after.st_mtime_ns, after.st_ctime_ns) == signature:
        _digests[key] = (signature, digest)
    return digest


def snapshot(root):
    """path -> SHA-256 of every file beneath the root (the hidden ones too), ignoring none."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            files[os.path.relpath(path, root)] = digest_of(path)
    return files


def temporaries(*roots):
    left = []
    for root in roots:
        for folder, _, names in os.walk(root):
            left += [os.path.join(folder, n) for n in names
                     if n.startswith(".") and (n.endswith(".tmp") or n.endswith(".norvane-part"))]
    return left


def visible(files):
    return {p: h for p, h in files.items() if not os.path.basename(p).startswith(".")}


def pending(user, workspace):
    return sorted((e["path"], e["status"], json.dumps(e.get("detail"), sort_keys=True))
                  for e in user.answer(["status"], workspace))


def pending_difference(got, expected):
    """The first entries only one of two `pending` answers holds, for a loss line."""
    extra, missing = sorted(set(got) - set(expected)), sorted(set(expected) - set(got))
    return f"here only {extra[:2]}, there only {missing[:2]}"


def state_databases(user):
    return glob.glob(os.path.join(user.home, "config", "**", "state.db"), recursive=True)


def database_losses(user):
    losses = []
    for db in state_databases(user):
        try:
            with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
                if c.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
                    losses.append(f"{db} fails its integrity check")
        except sqlite3.Error as e:
            losses.append(f"{db} does not open: {e}")
    return losses


def services(user):
    """The pids of the user's background service (`norvane daemon serve` with the user's settings folder)."""
    config = ("NORVANE_CONFIG_DIR=" + os.path.join(user.home, "config")).encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if b"daemon\0serve\0" in b"\0".join(args) and config in env:
            found.append(int(pid))
    return found


# ---- where a kill falls ----

# Requests that are not the operation's own: the service's change feed and the control surface.
NOT_THE_OPERATIONS = ("/api/changes", "/_control")


class Timing:
    """An uninterrupted run of an operation: how long it took and which requests it made, route by route."""

    def __init__(self, budget, requests):
        self.budget = budget
        self.requests = requests  # [(listener, method, route, count)]

    @staticmethod
    def measure(server, run):
        server.control("DELETE", "/_control/requests")
        started = time.monotonic()
        run()
        budget = (time.monotonic() - started) * 1.2
        counts = {}
        for r in server.control("GET", "/_control/requests")["requests"]:
            if r["route"] and not r["route"].startswith(NOT_THE_OPERATIONS):
                key = (r["listener"], r["method"], r["route"])
                counts[key] = counts.get(key, 0) + 1
        return Timing(budget, [(*key, n) for key, n in sorted(counts.items())])

    def kill_point(self, server, rng):
        """Where the next kill falls: a seeded random delay within the run's time or, every other time, once
        the test server holds the k-th request of one of the operation's routes (scripted before the command
        starts). Answers a function that waits for the point, given the command's process, and names it."""
        if not self.requests or rng.random() < 0.5:
            delay = rng.uniform(0, self.budget)

            def after_delay(proc):
                time.sleep(delay)
                return f"after {delay:.3f} s"
            return after_delay
        listener, method, route, count = rng.choice(self.requests)
        skip = rng.randrange(count)
        fault = server.control("POST", "/_control/faults", {"listener": listener, "method": method, "path": route,
                                                             "skip": skip, "hold": True})["id"]
        linger = rng.uniform(0, 0.05)

        def holding(proc):
            while proc.poll() is None and any(f["id"] == fault for f in server.control("GET", "/_control/faults")["faults"]):
                time.sleep(0.005)
            # The held request's neighbours go on a moment longer.
            time.sleep(linger)
            reached = "" if proc.poll() is None else ", after the command had ended"
            return f"holding {method} {route} number {skip + 1}{reached}"
        return holding


# ---- one trial ----

class Trials:
    def __init__(self, args, rng):
        self.args, self.rng = args, rng
        self.figures = {}
        self.lost = []
        self.points = {}  # op -> {kind of kill point: trials}
        self.point = None  # the kind of the last trial's kill point, when it had one

    def note_point(self, proc, description):
        """Notes where the kill fell, just before it: holding a request, after a delay, or after the end."""
        self.point = "after the end" if proc.poll() is not None else \
            "holding a request" if description.startswith("holding") else "after a delay"

    def record(self, op, losses):
        trials, lost = self.figures.get(op, (0, 0))
        self.figures[op] = (trials + 1, lost + (1 if losses else 0))
        for loss in losses:
            self.lost.append(f"{op} trial {trials + 1}: {loss}")
        if self.point:
            kinds = self.points.setdefault(op, {})
            kinds[self.point] = kinds.get(self.point, 0) + 1
            self.point = None
        if self.args.progress:
            print(f"{op}: {trials + 1} trials, {self.figures[op][1]} with a loss", *losses, sep="\n  ", flush=True)

    def killed_then_completed(self, user, workspace, command, expected_files, budget, rerun_may_fail=False):
        """Runs the command, kills it after a random part of `budget` seconds, runs it again to completion.
        Answers the losses against the files before the command and the files an uninterrupted run leaves."""
        before = visible(snapshot(workspace))
        proc = user.start(command, workspace)
        time.sleep(self.rng.uniform(0, budget))
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
        User.finish(proc)
        return self.completed(user, workspace, command, before, expected_files, "the kill", rerun_may_fail)

    def service_killed_then_completed(self, server, user, workspace, command, expected_files, timing,
                                      rerun_may_fail=False):
        """Runs the command through the background service and kills the service mid-operation; the command
        run again starts a new service and completes."""
        user.run(["daemon", "ensure"], workspace, service=True)
        before = visible(snapshot(workspace))
        pids = services(user)
        wait = timing.kill_point(server, self.rng)
        proc = user.start(command, workspace, service=True)
        point = wait(proc)
        self.note_point(proc, point)
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        server.clear_faults()  # a held request goes on without its caller
        User.finish(proc)
        losses = [] if pids else ["no service was found to kill"]
        losses += self.completed(user, workspace, command, before, expected_files, "the kill", rerun_may_fail,
                                 service=True)
        return [f"{loss} (killed {point})" for loss in losses]

    def server_killed_then_completed(self, server, user, workspace, command, expected_files, timing,
                                     rerun_may_fail=False):
        """Runs the command and kills the test server mid-transfer, then starts it again on the same ports and
        data; the command goes on or fails, and runs again to completion."""
        before = visible(snapshot(workspace))
        wait = timing.kill_point(server, self.rng)
        proc = user.start(command, workspace)
        point = wait(proc)
        self.note_point(proc, point)
        server.kill_and_restart()
        User.finish(proc)
        losses = self.completed(user, workspace, command, before, expected_files, "the server's kill", rerun_may_fail)
        return [f"{loss} (killed {point})" for loss in losses]

    def faulted_then_completed(self, server, op, user, workspace, command, expected_files, rerun_may_fail=False):
        """Runs the command while the server misbehaves once, then again without faults to completion."""
        before = visible(snapshot(workspace))
        fault = script_fault(server, op, self.rng)
        user.run(command, workspace, check=False)
        server.clear_faults()
        losses = self.completed(user, workspace, command, before, expected_files, "the fault", rerun_may_fail)
        return [f"{loss} ({fault})" for loss in losses]

    def completed(self, user, workspace, command, before, expected_files, event, rerun_may_fail, service=False):
        """Runs the command again to completion; answers the losses against the files before the command,
        the files right after `event` and the files an uninterrupted run leaves."""
        after_kill = visible(snapshot(workspace))
        code, out, err = user.run(command, workspace, check=False, service=service)
        if service:
            user.run(["daemon", "stop"], workspace, check=False, service=True)
        losses = []
        if code != 0 and not rerun_may_fail:
            losses.append(f"the run after {event} failed with code {code}: {err.strip() or out.strip()}")
        for path, digest in after_kill.items():
            if digest != before.get(path) and digest != expected_files.get(path):
                losses.append(f"{path} after {event} is neither its old nor its new content")
        for path in set(before) & set(expected_files):
            if path not in after_kill:
                losses.append(f"{path} was missing after {event}")
        final = visible(snapshot(workspace))
        for path, digest in user.local_edits.items():
            if final.get(path) != digest:
                losses.append(f"the local edit {path} is {'gone' if path not in final else 'changed'}")
        if final != expected_files:
            wrong = sorted(p for p in set(final) | set(expected_files) if final.get(p) != expected_files.get(p))
            losses.append(f"{len(wrong)} files differ from an uninterrupted run, first {wrong[:3]}; the run "
                          f"after {event} ended with code {code}: {(err.strip() or out.strip())[:300]}")
        left = temporaries(workspace, os.path.join(user.home, "config"))
        if left:
            losses.append(f"{len(left)} temporary files left, first {left[:3]}")
        losses += database_losses(user)
        return losses


def save(paths, into):
    shutil.rmtree(into, ignore_errors=True)
    for i, path in enumerate(paths):
        os.makedirs(path, exist_ok=True)
        shutil.copytree(path, os.path.join(into, str(i)), symlinks=True)


def restore(paths, saved):
    """Each folder as it was saved: bytes, modes and times. A file already so is left in place; the rest are
    copied again, and whatever the saved folder lacks is removed."""
    for i, path in enumerate(paths):
        sync_tree(os.path.join(saved, str(i)), path)


def sync_tree(source, target):
    os.makedirs(target, exist_ok=True)
    wanted = set(os.listdir(source))
    for name in os.listdir(target):
        there = os.path.join(target, name)
        if name not in wanted or os.path.isdir(there) != os.path.isdir(os.path.join(source, name)) or \
                os.path.islink(there) or os.path.islink(os.path.join(source, name)):
            if os.path.isdir(there) and not os.path.islink(there):
                shutil.rmtree(there)
            else:
                os.remove(there)
    for name in wanted:
        src, dst = os.path.join(source, name), os.path.join(target, name)
        if os.path.islink(src):
            os.symlink(os.readlink(src), dst)
        elif os.path.isdir(src):
            sync_tree(src, dst)
            shutil.copystat(src, dst)
        else:
            if os.path.exists(dst):
                a, b = os.stat(src), os.stat(dst)
                if (a.st_mode, a.st_mtime_ns) == (b.st_mode, b.st_mtime_ns) and digest_of(src) == digest_of(dst):
                    continue
                os.remove(dst)
            shutil.copy2(src, dst)


def available(user, workspace, command):
    code, out, err = user.run(command, workspace, check=False)
    return NOT_BUILT not in out + err


def change_for_submit(user, root, names, rng, tag, spare=()):
    """Edits, adds, deletes and a move, as a user makes them, of files other than `spare`; answers the names
    after."""
    names = list(names)
    changeable = [n for n in names if n not in spare]
    for name in rng.sample(changeable, max(1, len(changeable) // 20)):
        write_file(os.path.join(root, name), rng)
    for i in range(20):
        name = f"Content/new/{tag}/n{i}.bin"
        write_file(os.path.join(root, name), rng)
        names.append(name)
    deleted = rng.sample([n for n in names if n not in spare], 10)
    user.run(["delete", *deleted], root, check=False)
    for name in deleted:
        names.remove(name)
        if os.path.exists(os.path.join(root, name)):
            os.remove(os.path.join(root, name))
    moved = rng.choice([n for n in names if n not in spare])
    to = f"Content/moved/{tag}/{os.path.basename(moved)}"
    os.makedirs(os.path.dirname(os.path.join(root, to)), exist_ok=True)
    user.run(["move", moved, to], root, check=False)
    if os.path.exists(os.path.join(root, moved)):
        os.rename(os.path.join(root, moved), os.path.join(root, to))
        user.run(["move", "--recorded", moved, to], root, check=False)
    names[names.index(moved)] = to
    user.run(["add", "Content"], root)
    return names


def latest_revisions(user, workspace):
    """(number, description) of the newest two revisions."""
    return [(r["number"], r["description"]) for r in user.answer(["log", "-n", "2"], workspace)["revisions"]]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--trials", type=int, default=10)
    parser.add_argument("--fault-trials", type=int, default=0)
    parser.add_argument("--service-trials", type=int, default=0)
    parser.add_argument("--server-trials", type=int, default=0)
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--progress", action="store_true", help="a line after every trial")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--ops", default="pull,checkout,revert,move,submit,refresh")
    args = parser.parse_args()
    # Stopped from outside, the trials still end their test server and services.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    rng = random.Random(args.seed)
    norvane = find_binary(args.build, "norvane")
    root = tempfile.mkdtemp(prefix="norvane-trials-")
    server = Server(find_binary(args.build, "norvane-testserver"), os.path.join(root, "server"))
    trials = Trials(args, rng)
    skipped, users = [], []
    try:
        ann = User(norvane, os.path.join(root, "ann"), "ann")
        bo = User(norvane, os.path.join(root, "bo"), "bo")
        users += [ann, bo]
        ann.run(["setup", server.address["http"], server.address["setupCode"], "--user", "@ann"], ann.home)
        ann.run(["addproject", "Moon"], ann.home)
        ann.run(["assignmember", "@ann", "Moon"], ann.home)
        ann.run(["adduser", "@bo"], ann.home, extra={"NORVANE_NEW_PASSWORD": PASSWORDS["bo"]})
        ann.run(["assignmember", "@bo", "Moon"], ann.home)
        bo.run(["login", "--server", server.address["http"], "--user", "@bo"], bo.home)
        seed_ws, trial_ws = os.path.join(ann.home, "Moon"), os.path.join(bo.home, "Moon")
        ann.run(["link", "Moon", seed_ws], ann.home)
        bo.run(["link", "Moon", trial_ws], bo.home)
        for ws in (seed_ws, trial_ws):
            os.makedirs(ws, exist_ok=True)

        ops = args.ops.split(",")
        # Before any file exists, so that a built command changes nothing.
        probes = {"pull": ["pull"], "checkout": ["checkout"], "revert": ["revert"], "submit": ["submit", "-m", "probe"],
                  "move": ["move", "Content/nothing", "Content/elsewhere"], "refresh": ["pull"]}
        for op in list(ops):
            if not available(bo, trial_ws, probes[op]):
                skipped.append(op)
                ops.remove(op)
        # Without submit the server holds no files: nothing can be pulled, checked out or reverted.
        if "submit" in skipped:
            skipped += ops
            ops = []
        names, spare = [], []
        if ops:
            names = make_files(seed_ws, args.files, rng)
            ann.run(["add", "Content"], seed_ws)
            ann.run(["submit", "-m", "The first files", "Content"], seed_ws)
            bo.run(["pull"], trial_ws)
            # bo's own work in progress, which no trial may touch: files checked out and changed, files added.
            spare = sorted(rng.sample(names, 3))
            bo.run(["checkout", *spare], trial_ws)
            for name in spare:
                write_file(os.path.join(trial_ws, name), rng)
            for i in range(3):
                write_file(os.path.join(trial_ws, f"Content/bo-local/b{i}.bin"), rng)
            bo.run(["add", "Content/bo-local"], trial_ws)
            bo.local_edits = {p: h for p, h in visible(snapshot(trial_ws)).items()
                              if p in spare or p.startswith("Content/bo-local/")}
        modes = [("kill", args.trials), ("fault", args.fault_trials), ("service", args.service_trials),
                 ("server", args.server_trials)]

        def plan(op):
            """The trials of an operation in turn: kills of the command, outside faults, kills of the service,
            kills of the test server (of pull and submit, the operations that carry contents in bulk). A move
            asks nothing of the server and runs the same steps with or without the service: its trials are
            the service's kills."""
            return [(mode, i) for mode, count in modes for i in range(count)
                    if mode in ("kill", "fault", "service") or op in ("pull", "submit")
                    if mode == "service" or op != "move"
                    if mode != "fault" or op in FAULT_ROUTES]

        def label(op, mode):
            return {"kill": op, "fault": f"{op}, outside faults", "service": f"{op}, service killed",
                    "server": f"{op}, test server killed"}[mode]

        def timed(user, workspace, command, service=False):
            """An uninterrupted run, timed and its requests recorded; through the service, started before it and
            stopped after, when asked."""
            if service:
                user.run(["daemon", "ensure"], workspace, service=True)
            timing = Timing.measure(server, lambda: user.run(command, workspace, service=service))
            if service:
                user.run(["daemon", "stop"], workspace, check=False, service=True)
            return timing

        def trial(mode, op, user, workspace, command, expected, timings, rerun_may_fail=False):
            if mode == "kill":
                return trials.killed_then_completed(user, workspace, command, expected, timings["kill"].budget,
                                                    rerun_may_fail)
            if mode == "fault":
                return trials.faulted_then_completed(server, op, user, workspace, command, expected, rerun_may_fail)
            if mode == "service":
                return trials.service_killed_then_completed(server, user, workspace, command, expected,
                                                            timings["service"], rerun_may_fail)
            return trials.server_killed_then_completed(server, user, workspace, command, expected, timings["kill"],
                                                       rerun_may_fail)

        saved = os.path.join(root, "saved")
        state = [trial_ws, bo.home + "/config"]
        if "pull" in ops:
            # The trial workspace stays at the revision it has; each trial pulls the same next one.
            names = change_for_submit(ann, seed_ws, names, rng, "pull", spare)
            ann.run(["submit", "-m", "For the pulls", "Content"], seed_ws)
            save(state, saved)
            timings = {"kill": timed(bo, trial_ws, ["pull"])}
            expected, expected_pending = visible(snapshot(trial_ws)), pending(bo, trial_ws)
            restore(state, saved)
            timings["service"] = timed(bo, trial_ws, ["pull"], service=True)
            for mode, i in plan("pull"):
                restore(state, saved)
                losses = trial(mode, "pull", bo, trial_ws, ["pull"], expected, timings)
                if pending(bo, trial_ws) != expected_pending:
                    losses.append(f"the pending changes differ from an uninterrupted pull's: "
                                  f"{pending_difference(pending(bo, trial_ws), expected_pending)}")
                trials.record(label("pull", mode), losses)

        unedited = sorted(p for p in visible(snapshot(trial_ws)) if p not in bo.local_edits)
        chosen = sorted(rng.sample(unedited, min(200, len(unedited))))
        for op in [o for o in ("checkout", "revert") if o in ops]:
            if op == "revert":
                bo.run(["checkout", *chosen], trial_ws, check=False)
                for name in chosen[::3]:
                    os.chmod(os.path.join(trial_ws, name), 0o644)
                    write_file(os.path.join(trial_ws, name), rng)
            save(state, saved)
            command = [op, *chosen] if op == "checkout" else [op, "-f", *chosen]
            timings = {"kill": timed(bo, trial_ws, command)}
            expected, expected_pending = visible(snapshot(trial_ws)), pending(bo, trial_ws)

            def reset():
                bo.run(["revert", "-f", *chosen], trial_ws, check=False)  # the server's locks back as they were
                restore(state, saved)
                if op == "revert":
                    bo.run(["checkout", *chosen], trial_ws, check=False)
            reset()
            timings["service"] = timed(bo, trial_ws, command, service=True)
            for mode, i in plan(op):
                reset()
                losses = trial(mode, op, bo, trial_ws, command, expected, timings)
                got = pending(bo, trial_ws)
                if got != expected_pending:
                    losses.append(f"the pending changes differ from an uninterrupted {op}'s ({len(got)} entries "
                                  f"against {len(expected_pending)}): {pending_difference(got, expected_pending)}")
                trials.record(label(op, mode), losses)
            bo.run(["revert", "-f", *chosen], trial_ws, check=False)

        if "move" in ops:
            # Folders of checked-in files moved into another: the disk moves and the recorded ones.
            folders = sorted({os.path.dirname(os.path.dirname(p)) for p in chosen} -
                             {os.path.dirname(os.path.dirname(p)) for p in bo.local_edits})[:6]
            command = ["move", *folders, "Content/moved-here"]
            os.makedirs(os.path.join(trial_ws, "Content/moved-here"), exist_ok=True)
            save(state, saved)
            timings = {"kill": timed(bo, trial_ws, command)}
            expected, expected_pending = visible(snapshot(trial_ws)), pending(bo, trial_ws)
            restore(state, saved)
            timings["service"] = timed(bo, trial_ws, command, service=True)
            for mode, i in plan("move"):
                restore(state, saved)
                # A move whose first run finished finds nothing left to move.
                losses = trial(mode, "move", bo, trial_ws, command, expected, timings, rerun_may_fail=True)
                got = pending(bo, trial_ws)
                if got != expected_pending:
                    losses.append(f"the pending changes differ from an uninterrupted move's ({len(got)} entries "
                                  f"against {len(expected_pending)}): {pending_difference(got, expected_pending)}")
                trials.record(label("move", mode), losses)
            restore(state, saved)

        if "submit" in ops:
            # The kill falls within the time an uninterrupted submit of a change set of this size took.
            names = change_for_submit(ann, seed_ws, names, rng, "timed", spare)
            timings = {"kill": timed(ann, seed_ws, ["submit", "-m", "Timed", "Content"])}
            names = change_for_submit(ann, seed_ws, names, rng, "timed-service", spare)
            timings["service"] = timed(ann, seed_ws, ["submit", "-m", "Timed through the service", "Content"],
                                       service=True)
            for n, (mode, i) in enumerate(plan("submit")):
                names = change_for_submit(ann, seed_ws, names, rng, f"s{n}", spare)
                head = latest_revisions(ann, seed_ws)[0][0]
                expected = visible(snapshot(seed_ws))
                message = f"Trial {n}"
                command = ["submit", "-m", message, "Content"]
                # When the interrupted run had committed, the run after it finds nothing left to submit.
                losses = trial(mode, "submit", ann, seed_ws, command, expected, timings, rerun_may_fail=True)
                now = latest_revisions(ann, seed_ws)
                if now[0] != (head + 1, message) or (len(now) > 1 and now[1][1] == message):
                    losses.append(f"the server's newest revisions are {now}, where revision {head + 1} "
                                  f"should be the one submit")
                # bo's own check-outs show in ann's status as held by another.
                left = [e for e in pending(ann, seed_ws) if not (e[1] == "lockedByOther" and e[0] in bo.local_edits)]
                if left:
                    losses.append(f"{len(left)} changes still pending after the submit ran to completion, "
                                  f"first {left[:3]}")
                trials.record(label("submit", mode), losses)
        if "refresh" in ops:
            # The service refreshes its copy of the server state when the feed tells it of a new revision;
            # it is killed at a random moment after the submit, then started again by the next command.
            bo.run(["pull"], trial_ws)
            for i in range(args.trials):
                bo.run(["daemon", "ensure"], trial_ws, service=True)
                pids = services(bo)
                names = change_for_submit(ann, seed_ws, names, rng, f"r{i}", spare)
                before = visible(snapshot(trial_ws))
                ann.run(["submit", "-m", f"Refresh {i}", "Content"], seed_ws)
                time.sleep(rng.uniform(0, 2.0))
                for pid in pids:
                    os.kill(pid, signal.SIGKILL)
                losses = [] if pids else ["no service was found to kill"]
                code, out, err = bo.run(["status", "--json"], trial_ws, check=False, service=True)
                if code != 0:
                    losses.append(f"status through the service started again failed: {err.strip() or out.strip()}")
                else:
                    paths = [e["path"] for e in json.loads(out.strip().splitlines()[-1])["data"]]
                    if len(paths) != len(set(paths)):
                        losses.append("status names a path twice")
                if visible(snapshot(trial_ws)) != before:
                    losses.append("the refresh changed workspace files")
                bo.run(["daemon", "stop"], trial_ws, check=False, service=True)
                left = temporaries(trial_ws, os.path.join(bo.home, "config"))
                if left:
                    losses.append(f"{len(left)} temporary files left, first {left[:3]}")
                losses += database_losses(bo)
                trials.record("refresh", losses)
                bo.run(["pull"], trial_ws, check=False)
    except RuntimeError as e:
        gone = server.proc.poll()
        trials.lost.append(f"a step of the set-up or between trials failed: {e}" +
                           (f" (the test server had ended with {gone})" if gone is not None else ""))
    finally:
        for user in users:
            for pid in services(user):
                os.kill(pid, signal.SIGKILL)
        server.stop()
        if not trials.lost:
            shutil.rmtree(root, ignore_errors=True)

    for op in skipped:
        print(f"{op}: not in this build, no trials")
    for op, (count, lost) in trials.figures.items():
        points = ", ".join(f"{n} {kind}" for kind, n in sorted(trials.points.get(op, {}).items()))
        print(f"{op}: {count} trials, {lost} with a loss" + (f" (kills: {points})" if points else ""))
    for loss in trials.lost:
        print(f"  {loss}")
    if trials.lost:
        print(f"crash trials: the folders are kept in {root} (seed {args.seed})")
    return 1 if trials.lost else 0


if __name__ == "__main__":
    sys.exit(main())
