#!/usr/bin/env python3
"""How often a close request in Update.exe's first moments kills it.

Starts Update.exe many times, each in a fresh folder of its own, sends it
SIGTERM after a random delay between 0 and --max-delay-ms milliseconds, and
counts the runs that the signal killed (a kill by SIGTERM) against those that
caught it and ended with an exit code. Before the process has installed its
handler the signal's default action kills it; the share of kills is the
width of that window against the delay range.

The tries run --parallel at a time, which is also the load. Update.exe's
single-instance rule sees every process on the machine, so run it in a
process namespace of its own, where it meets only its own tries:

    unshare -p -f --mount-proc python3 bench/early_close_window.py build/bin/Update.exe

No display is needed: a run the signal does not reach in time ends by itself
(no window to open). The seed is printed, so a run can be repeated.
"""
import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time


def one_try(program, delay_ms):
    """Runs the program once, signals it after delay_ms; True when killed."""
    with tempfile.TemporaryDirectory(prefix="early-close-") as folder:
        environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        child = subprocess.Popen([program], cwd=folder, env=environment,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        time.sleep(delay_ms / 1000.0)
        try:
            child.send_signal(signal.SIGTERM)
        except ProcessLookupError:
            pass
        code = child.wait(timeout=60)
        return code == -signal.SIGTERM


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program", help="the Update.exe to start")
    parser.add_argument("--tries", type=int, default=400)
    parser.add_argument("--parallel", type=int, default=8)
    parser.add_argument("--max-delay-ms", type=float, default=100.0)
    parser.add_argument("--seed", type=int, default=None)
    options = parser.parse_args()
    seed = options.seed if options.seed is not None else random.randrange(1 << 30)
    generator = random.Random(seed)
    delays = [generator.uniform(0.0, options.max_delay_ms) for _ in range(options.tries)]

    lock = threading.Lock()
    killed_delays = []
    next_try = [0]

    def worker():
        while True:
            with lock:
                if next_try[0] >= len(delays):
                    return
                delay = delays[next_try[0]]
                next_try[0] += 1
            if one_try(options.program, delay):
                with lock:
                    killed_delays.append(delay)

    started = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(options.parallel)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seconds = time.monotonic() - started

    kills = len(killed_delays)
    print(f"seed {seed}: {options.tries} tries, SIGTERM at 0-{options.max_delay_ms:g} ms, "
          f"{options.parallel} at a time, {seconds:.1f} s; load average {os.getloadavg()[0]:.1f}")
    print(f"killed by the signal: {kills} of {options.tries} ({100.0 * kills / options.tries:.1f} %)")
    if kills:
        print(f"latest delay that killed: {max(killed_delays):.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
