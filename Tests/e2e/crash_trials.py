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

An operation this build does not offer ("isn't available in this build") is reported and skipped.

  crash_trials.py --build BUILD_DIR [--trials N] [--fault-trials N] [--files N] [--seed S]
                  [--ops pull,checkout,revert,submit,refresh]

Prints one line per operation (trials, losses) and exits 1 when any trial lost something."""
import argparse
import glob
import hashlib
import json
import os
import random
import shutil
import signal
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
        self.errors = open(os.path.join(data, "..", "server-errors.txt"), "w")
        self.proc = subprocess.Popen([binary, "--data", data], stdout=subprocess.PIPE, stderr=self.errors, text=True)
        self.address = json.loads(self.proc.stdout.readline())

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


def snapshot(root):
    """path -> SHA-256 of every file beneath the root (the hidden ones too), ignoring none."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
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


# ---- one trial ----

class Trials:
    def __init__(self, args, rng):
        self.args, self.rng = args, rng
        self.figures = {}
        self.lost = []

    def record(self, op, losses):
        trials, lost = self.figures.get(op, (0, 0))
        self.figures[op] = (trials + 1, lost + (1 if losses else 0))
        for loss in losses:
            self.lost.append(f"{op} trial {trials + 1}: {loss}")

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

    def faulted_then_completed(self, server, op, user, workspace, command, expected_files, rerun_may_fail=False):
        """Runs the command while the server misbehaves once, then again without faults to completion."""
        before = visible(snapshot(workspace))
        fault = script_fault(server, op, self.rng)
        user.run(command, workspace, check=False)
        server.clear_faults()
        losses = self.completed(user, workspace, command, before, expected_files, "the fault", rerun_may_fail)
        return [f"{loss} ({fault})" for loss in losses]

    def completed(self, user, workspace, command, before, expected_files, event, rerun_may_fail):
        """Runs the command again to completion; answers the losses against the files before the command,
        the files right after `event` and the files an uninterrupted run leaves."""
        after_kill = visible(snapshot(workspace))
        code, out, err = user.run(command, workspace, check=False)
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
        if final != expected_files:
            wrong = sorted(p for p in set(final) | set(expected_files) if final.get(p) != expected_files.get(p))
            losses.append(f"{len(wrong)} files differ from an uninterrupted run, first {wrong[:3]}")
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
    for i, path in enumerate(paths):
        shutil.rmtree(path)
        shutil.copytree(os.path.join(saved, str(i)), path, symlinks=True)


def available(user, workspace, command):
    code, out, err = user.run(command, workspace, check=False)
    return NOT_BUILT not in out + err


def change_for_submit(user, root, names, rng, tag):
    """Edits, adds, deletes and a move, as a user makes them; answers the names after."""
    names = list(names)
    for name in rng.sample(names, max(1, len(names) // 20)):
        write_file(os.path.join(root, name), rng)
    for i in range(20):
        name = f"Content/new/{tag}/n{i}.bin"
        write_file(os.path.join(root, name), rng)
        names.append(name)
    deleted = rng.sample(names, 10)
    user.run(["delete", *deleted], root, check=False)
    for name in deleted:
        names.remove(name)
        if os.path.exists(os.path.join(root, name)):
            os.remove(os.path.join(root, name))
    moved = rng.choice(names)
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
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--ops", default="pull,checkout,revert,submit,refresh")
    args = parser.parse_args()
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
                  "refresh": ["pull"]}
        for op in list(ops):
            if not available(bo, trial_ws, probes[op]):
                skipped.append(op)
                ops.remove(op)
        # Without submit the server holds no files: nothing can be pulled, checked out or reverted.
        if "submit" in skipped:
            skipped += ops
            ops = []
        names = []
        if ops:
            names = make_files(seed_ws, args.files, rng)
            ann.run(["add", "Content"], seed_ws)
            ann.run(["submit", "-m", "The first files", "Content"], seed_ws)
            bo.run(["pull"], trial_ws)

        saved = os.path.join(root, "saved")
        state = [trial_ws, bo.home + "/config"]
        if "pull" in ops:
            # The trial workspace stays at the revision it has; each trial pulls the same next one.
            names = change_for_submit(ann, seed_ws, names, rng, "pull")
            ann.run(["submit", "-m", "For the pulls", "Content"], seed_ws)
            save(state, saved)
            started = time.monotonic()
            bo.run(["pull"], trial_ws)
            budget = (time.monotonic() - started) * 1.2
            expected, expected_pending = visible(snapshot(trial_ws)), pending(bo, trial_ws)
            for i in range(args.trials + args.fault_trials):
                restore(state, saved)
                if i < args.trials:
                    losses = trials.killed_then_completed(bo, trial_ws, ["pull"], expected, budget)
                else:
                    losses = trials.faulted_then_completed(server, "pull", bo, trial_ws, ["pull"], expected)
                if pending(bo, trial_ws) != expected_pending:
                    losses.append("the pending changes differ from an uninterrupted pull's")
                trials.record("pull" if i < args.trials else "pull, outside faults", losses)

        chosen = sorted(rng.sample(sorted(visible(snapshot(trial_ws))), min(200, len(names))))
        for op in [o for o in ("checkout", "revert") if o in ops]:
            if op == "revert":
                bo.run(["checkout", *chosen], trial_ws, check=False)
                for name in chosen[::3]:
                    os.chmod(os.path.join(trial_ws, name), 0o644)
                    write_file(os.path.join(trial_ws, name), rng)
            save(state, saved)
            started = time.monotonic()
            command = [op, *chosen] if op == "checkout" else [op, "-f", *chosen]
            bo.run(command, trial_ws)
            budget = (time.monotonic() - started) * 1.2
            expected, expected_pending = visible(snapshot(trial_ws)), pending(bo, trial_ws)
            bo.run(["revert", "-f", *chosen], trial_ws, check=False)  # the server's locks back as they were
            for i in range(args.trials + args.fault_trials):
                restore(state, saved)
                if op == "revert":
                    bo.run(["checkout", *chosen], trial_ws, check=False)
                if i < args.trials:
                    losses = trials.killed_then_completed(bo, trial_ws, command, expected, budget)
                else:
                    losses = trials.faulted_then_completed(server, op, bo, trial_ws, command, expected)
                got = pending(bo, trial_ws)
                if got != expected_pending:
                    losses.append(f"the pending changes differ from an uninterrupted {op}'s ({len(got)} entries "
                                  f"against {len(expected_pending)})")
                trials.record(op if i < args.trials else f"{op}, outside faults", losses)
                bo.run(["revert", "-f", *chosen], trial_ws, check=False)

        if "submit" in ops:
            # The kill falls within the time an uninterrupted submit of a change set of this size took.
            names = change_for_submit(ann, seed_ws, names, rng, "timed")
            started = time.monotonic()
            ann.run(["submit", "-m", "Timed", "Content"], seed_ws)
            budget = (time.monotonic() - started) * 1.2
            for i in range(args.trials + args.fault_trials):
                names = change_for_submit(ann, seed_ws, names, rng, f"s{i}")
                head = latest_revisions(ann, seed_ws)[0][0]
                expected = visible(snapshot(seed_ws))
                message = f"Trial {i}"
                command = ["submit", "-m", message, "Content"]
                # When the interrupted run had committed, the run after it finds nothing left to submit.
                if i < args.trials:
                    losses = trials.killed_then_completed(ann, seed_ws, command, expected, budget, rerun_may_fail=True)
                else:
                    losses = trials.faulted_then_completed(server, "submit", ann, seed_ws, command, expected,
                                                           rerun_may_fail=True)
                now = latest_revisions(ann, seed_ws)
                if now[0] != (head + 1, message) or (len(now) > 1 and now[1][1] == message):
                    losses.append(f"the server's newest revisions are {now}, where revision {head + 1} "
                                  f"should be the one submit")
                if pending(ann, seed_ws):
                    losses.append("changes still pending after the submit ran to completion")
                trials.record("submit" if i < args.trials else "submit, outside faults", losses)
        if "refresh" in ops:
            # The service refreshes its copy of the server state when the feed tells it of a new revision;
            # it is killed at a random moment after the submit, then started again by the next command.
            bo.run(["pull"], trial_ws)
            for i in range(args.trials):
                bo.run(["daemon", "ensure"], trial_ws, service=True)
                pids = services(bo)
                names = change_for_submit(ann, seed_ws, names, rng, f"r{i}")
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
        print(f"{op}: {count} trials, {lost} with a loss")
    for loss in trials.lost:
        print(f"  {loss}")
    if trials.lost:
        print(f"crash trials: the folders are kept in {root} (seed {args.seed})")
    return 1 if trials.lost else 0


if __name__ == "__main__":
    sys.exit(main())
