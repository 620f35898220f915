#!/usr/bin/env python3
"""The crash and hostile-start audit of the whole run, on the real Update.exe.

Not part of the test command (it takes a quarter of an hour); run it by hand,
as root, in a network namespace of its own (it uses the fixed dev ports):

    unshare -n -p -f --mount-proc bash -c 'ip link set lo up; python3 tests/e2e/run_audit.py'

It needs a dev build (build/, or --build FOLDER; --updater names another
Update.exe built with that build's settings). Each part prints its figures:

  install, push   Update.exe installs a newer version (download) or a pushed
                  executable; a watcher on the install folder sends SIGKILL or
                  SIGTERM the moment a stage of the install is seen (a work
                  file created, the commit's rename, the settings save...).
                  Right after the signal: is Quorvel.exe whole, and does the
                  recorded version match it? After a SIGKILL the updater runs
                  once more to its end: is the real previous version still
                  prev?
  racing          two Update.exe started 0-30 ms apart: exactly one may run.
  links           links named like the work files, planted before the start
                  and while the run waits for the server, point outside the
                  folder: is anything outside written or made executable?

The window goes to SDL's offscreen driver; no display is needed.
"""

import argparse
import ctypes
import os
import random
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.join(ROOT, "build")  # --build: another build folder, say of an older checkout
BIN = os.path.join(BUILD, "bin")
UPDATER = os.path.join(BIN, "Update.exe")  # --updater: another Update.exe, same build settings
VERBOSE = False
ENV = dict(os.environ, SDL_VIDEODRIVER="offscreen", no_proxy="127.0.0.1,localhost")

IN_CLOSE_WRITE = 0x008
IN_MOVED_TO = 0x080
IN_CREATE = 0x100
IN_DELETE = 0x200

OLD_VERSION = (1, 2, 3)
NEW_VERSION = (1, 2, 4)

# (stage, event, file name, occurrence): the signal goes when the
# occurrence-th such event is seen. config.cfg is also written at start-up,
# hence the second occurrence for the end-of-run save.
INSTALL_STAGES = [
    ("package file written", IN_CLOSE_WRITE, "1.2.4.BIN", 1),
    ("staging file created", IN_CREATE, "Quorvel.exe.tmp", 1),
    ("staging file written", IN_CLOSE_WRITE, "Quorvel.exe.tmp", 1),
    ("prev.pending linked", IN_CREATE, "prev.pending", 1),
    ("commit (rename over Quorvel.exe)", IN_MOVED_TO, "Quorvel.exe", 1),
    ("prev retired", IN_MOVED_TO, "prev", 1),
    ("package file removed", IN_DELETE, "1.2.4.BIN", 1),
    ("settings save begun", IN_CREATE, "config.cfg.tmp", 2),
    ("settings saved", IN_MOVED_TO, "config.cfg", 2),
]
PUSH_STAGES = [
    ("pushed file created", IN_CREATE, "0.0.0.BIN", 1),
    ("pushed file staged", IN_MOVED_TO, "Quorvel.exe.tmp", 1),
    ("prev.pending linked", IN_CREATE, "prev.pending", 1),
    ("commit (rename over Quorvel.exe)", IN_MOVED_TO, "Quorvel.exe", 1),
    ("prev retired", IN_MOVED_TO, "prev", 1),
    ("settings save begun", IN_CREATE, "config.cfg.tmp", 2),
    ("settings saved", IN_MOVED_TO, "config.cfg", 2),
]


class Watcher:
    """inotify on one folder, through the C library."""

    def __init__(self, folder):
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, folder.encode(), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def events(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return []
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return []
        found, at = [], 0
        while at + 16 <= len(data):
            _, mask, _, length = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + length].split(b"\0", 1)[0].decode()
            found.append((mask, name))
            at += 16 + length
        return found

    def close(self):
        os.close(self.fd)


def make_executable_bytes(size, seed):
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += bytes(rng.getrandbits(8) for _ in range(256)) if rng.random() < 0.3 else bytes([rng.randrange(4)]) * 512
    return bytes(out[:size])


def settings_plain(version):
    block = bytearray(2048)
    struct.pack_into("<III", block, 28, version[2], version[0], version[1])
    struct.pack_into("<I", block, 48, 9)
    return bytes(block)


def recorded_version(install):
    out = subprocess.run([os.path.join(BIN, "quorvel-settings"), "show", os.path.join(install, "config.cfg")],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("version: "):
            return tuple(int(x) for x in line[9:].split("."))
    return None


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


class Services:
    def __init__(self, work, new_app):
        self.work = work
        self.procs = []
        objects = os.path.join(work, "objects", "update-en-1", "1")
        os.makedirs(objects)
        app = os.path.join(work, "new.exe")
        with open(app, "wb") as f:
            f.write(new_app)
        subprocess.run([os.path.join(BIN, "quorvel-pack"), "pack", app, os.path.join(objects, "2.4.BIN")], check=True)
        ready = os.path.join(work, "oss.ready")
        self.procs.append(subprocess.Popen(
            [os.path.join(BIN, "quorvel-oss-server"), "--root", os.path.join(work, "objects"),
             "--port", "9443:update-en-1", "--port", "9444:tandrel-update-1",
             "--pki", os.path.join(BUILD, "test-pki"),
             "--secret-file", os.path.join(BUILD, "dev-secrets", "oss-secret"),
             "--ready-file", ready], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for _ in range(100):
            if os.path.exists(ready) and os.path.getsize(ready) > 0:
                break
            time.sleep(0.1)
        self.app = app
        self.server = None

    def update_server(self, *arguments):
        self.stop_update_server()
        self.server = subprocess.Popen(
            [os.path.join(BIN, "quorvel-update-server"), "--bind", "127.0.0.1",
             "--database", os.path.join(self.work, "hellos.db")] + list(arguments),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    def stop_update_server(self):
        if self.server is not None:
            self.server.send_signal(signal.SIGKILL)
            self.server.wait()
            self.server = None

    def close(self):
        self.stop_update_server()
        for proc in self.procs:
            proc.send_signal(signal.SIGKILL)
            proc.wait()


def prepare_install(install, old_app, older_app):
    shutil.rmtree(install, ignore_errors=True)
    os.makedirs(install)
    with open(os.path.join(install, "Quorvel.exe"), "wb") as f:
        f.write(old_app)
    with open(os.path.join(install, "prev"), "wb") as f:
        f.write(older_app)
    plain = os.path.join(install, "..", "settings.bin")
    with open(plain, "wb") as f:
        f.write(settings_plain(OLD_VERSION))
    subprocess.run([os.path.join(BIN, "quorvel-settings"), "encrypt", plain, os.path.join(install, "config.cfg")],
                   check=True)


def launch(install):
    return subprocess.Popen([UPDATER], cwd=install, env=ENV,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def work_files(install):
    return [n for n in os.listdir(install) if ".BIN" in n or n.endswith(".tmp") or n == "prev.pending"]


def run_to_end(install, new_app, pushed):
    """Runs the updater until the new version is in place and recorded."""
    proc = launch(install)
    deadline = time.time() + 40
    done = False
    while time.time() < deadline and proc.poll() is None:
        if read(os.path.join(install, "Quorvel.exe")) == new_app and not work_files(install) and \
                (pushed or recorded_version(install) == NEW_VERSION):
            done = True
            time.sleep(1.0)  # the worker's save after a push
            break
        time.sleep(0.2)
    proc.send_signal(signal.SIGTERM)
    proc.wait()
    return done


def install_part(services, work, stages, pushed, rounds, old_app, older_app, new_app):
    install = os.path.join(work, "install")
    if pushed:
        services.update_server("--push", services.app)
    else:
        services.update_server("--version", "1.2.4", "--size", "100")
    print(("push" if pushed else "install") + ": %d rounds per stage and signal" % rounds)
    print("  %-34s %-7s %8s %8s %10s %12s" % ("stage", "signal", "reached", "exit 0", "consistent", "prev kept"))
    totals = {}
    for stage, event, name, occurrence in stages:
        for signame, signum in (("KILL", signal.SIGKILL), ("TERM", signal.SIGTERM)):
            reached = exit0 = consistent = kept = 0
            for _ in range(rounds):
                prepare_install(install, old_app, older_app)
                watcher = Watcher(install)
                proc = launch(install)
                seen = 0
                hit = False
                deadline = time.time() + 40
                while proc.poll() is None and time.time() < deadline and not hit:
                    for mask, found in watcher.events(0.2):
                        if found == name and mask & event:
                            seen += 1
                            if seen == occurrence:
                                proc.send_signal(signum)
                                hit = True
                                break
                watcher.close()
                if not hit:
                    proc.send_signal(signal.SIGKILL)
                    proc.wait()
                    continue
                reached += 1
                code = proc.wait()
                exit0 += code == 0
                app = read(os.path.join(install, "Quorvel.exe"))
                version = recorded_version(install)
                if pushed:
                    ok = app in (old_app, new_app)
                else:
                    ok = (app == old_app and version == OLD_VERSION) or (app == new_app and version == NEW_VERSION)
                consistent += ok
                # The next run, to its end: the real previous version must survive.
                if run_to_end(install, new_app, pushed):
                    kept += read(os.path.join(install, "prev")) == old_app and \
                        not os.path.exists(os.path.join(install, "0.0.0.BIN"))
                if VERBOSE:
                    prev = read(os.path.join(install, "prev"))
                    print("    %s %s: exit %d, app %s, version %s; after the next run: prev %s, folder %s" % (
                        stage, signame, code, "old" if app == old_app else "new" if app == new_app else "broken",
                        version, {old_app: "old", new_app: "new", older_app: "older"}.get(prev, "other"),
                        sorted(os.listdir(install))))
            print("  %-34s %-7s %5d/%-2d %5d/%-2d %7d/%-2d %9d/%-2d" % (
                stage, signame, reached, rounds, exit0, reached, consistent, reached, kept, reached))
            key = signame
            t = totals.setdefault(key, [0, 0, 0, 0])
            for i, v in enumerate((reached, exit0, consistent, kept)):
                t[i] += v
    for key, (reached, exit0, consistent, kept) in totals.items():
        print("  all stages, %s: %d signalled, %d exit 0, %d consistent at once, %d kept prev after the next run"
              % (key, reached, exit0, consistent, kept))


def racing_part(work, trials):
    install = os.path.join(work, "racing")
    shutil.rmtree(install, ignore_errors=True)
    os.makedirs(install)
    exactly_one = both = neither = 0
    bad_exit = 0
    for _ in range(trials):
        gap = random.uniform(0, 0.030)
        first = launch(install)
        time.sleep(gap)
        second = launch(install)
        time.sleep(2.5)
        running = [p for p in (first, second) if p.poll() is None]
        if len(running) == 1:
            exactly_one += 1
        elif len(running) == 2:
            both += 1
        else:
            neither += 1
        for p in (first, second):
            p.send_signal(signal.SIGTERM)
            bad_exit += p.wait() != 0
    print("racing: %d pairs started 0-30 ms apart: %d exactly one ran, %d both ran, %d neither; %d exits not 0"
          % (trials, exactly_one, both, neither, bad_exit))


def links_part(services, work, rounds, old_app, older_app, new_app):
    install = os.path.join(work, "links")
    outside = os.path.join(work, "outside")
    names = ["0.0.0.BIN", "Quorvel.exe.tmp", "config.cfg.tmp", "prev.pending", "1.2.4.BIN"]
    written = executable = completed = 0
    links_left = {}
    for round_number in range(rounds):
        pushed = round_number % 2 == 0
        prepare_install(install, old_app, older_app)
        shutil.rmtree(outside, ignore_errors=True)
        os.makedirs(outside)

        def plant():
            for name in names:
                victim = os.path.join(outside, name)
                with open(victim, "wb") as f:
                    f.write(b"precious")
                os.chmod(victim, 0o644)
                target = os.path.join(install, name)
                if os.path.lexists(target):
                    os.remove(target)
                os.symlink(victim, target)

        services.stop_update_server()
        plant()
        proc = launch(install)
        time.sleep(2.0)  # started, cleaned up, waiting for the server
        plant()
        if pushed:
            services.update_server("--push", services.app)
        else:
            services.update_server("--version", "1.2.4", "--size", "100")
        deadline = time.time() + 30
        while time.time() < deadline and read(os.path.join(install, "Quorvel.exe")) != new_app:
            time.sleep(0.2)
        time.sleep(1.0)
        proc.send_signal(signal.SIGTERM)
        proc.wait()
        completed += read(os.path.join(install, "Quorvel.exe")) == new_app
        for name in names:
            victim = os.path.join(outside, name)
            written += read(victim) != b"precious"
            executable += (os.stat(victim).st_mode & 0o111) != 0
        for n in os.listdir(install):
            if os.path.islink(os.path.join(install, n)):
                links_left[n] = links_left.get(n, 0) + 1
    print("links: %d runs (push and download in turn), %d planted links each: %d updates completed, "
          "%d targets written, %d made executable, links left in the folder: %s"
          % (rounds, len(names) * 2, completed, written, executable, links_left or "none"))


def main():
    global BUILD, BIN, UPDATER, VERBOSE
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5, help="rounds per stage and signal")
    parser.add_argument("--racing", type=int, default=60, help="pairs of racing starts")
    parser.add_argument("--links", type=int, default=10, help="runs with planted links")
    parser.add_argument("--parts", default="install,push,racing,links")
    parser.add_argument("--build", default=BUILD, help="the dev build folder to audit")
    parser.add_argument("--updater", help="the Update.exe to audit (default: the build's); "
                        "it must be built with the build's object-store secret and CA")
    parser.add_argument("--verbose", action="store_true", help="one line per round")
    args = parser.parse_args()
    VERBOSE = args.verbose
    BUILD = os.path.abspath(args.build)
    BIN = os.path.join(BUILD, "bin")
    UPDATER = os.path.abspath(args.updater) if args.updater else os.path.join(BIN, "Update.exe")
    parts = args.parts.split(",")
    old_app = make_executable_bytes(3 << 20, 1)
    new_app = make_executable_bytes(5 << 20, 2)
    older_app = make_executable_bytes(1 << 20, 3)
    work = tempfile.mkdtemp(prefix="quorvel-audit-")
    services = Services(work, new_app)
    try:
        if "install" in parts:
            install_part(services, work, INSTALL_STAGES, False, args.rounds, old_app, older_app, new_app)
        if "push" in parts:
            install_part(services, work, PUSH_STAGES, True, args.rounds, old_app, older_app, new_app)
        if "racing" in parts:
            services.stop_update_server()
            racing_part(work, args.racing)
        if "links" in parts:
            links_part(services, work, args.links, old_app, older_app, new_app)
    finally:
        services.close()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
