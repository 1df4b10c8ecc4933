"""What blobule-explore costs the machine while it runs and while it is paused, under Xvfb.

    python3 -m blobule.paused_cpu EXPLORE [SECONDS [ARGUMENTS...]]

starts a virtual X server of its own and the explorer on it with the world ARGUMENTS (by default
the 4K world of the benchmarks), lets it run, shows the graph and the threads panel (G, T), and
sums the CPU time of every thread of the explorer over SECONDS (default 5) running, then over
SECONDS paused (Space): the time each thread ran, from /proc, to the nanosecond, and how often its
threads woke. Prints one line each, and exits 0; 2 with the reason on stderr when the server, the
explorer or its window cannot be had.
"""

import glob
import os
import subprocess
import sys
import tempfile
import time

WORLD_4K = "3840 2160 11 0.01 0.01 1 0.5 30 8 20000".split()
WINDOW_NAME = "^Blobule explorer$"


class MeasureError(Exception):
    pass


def threads_figures(pid: int):
    """CPU nanoseconds and wakeups summed over the threads of pid, and how many threads."""
    cpu_ns = wakeups = threads = 0
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(f"{task}/schedstat") as f:
                cpu_ns += int(f.read().split()[0])
            with open(f"{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        wakeups += int(line.split()[1])
            threads += 1
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return cpu_ns, wakeups, threads


def over(pid: int, seconds: float):
    """CPU milliseconds a second, wakeups a second and the threads, over the next seconds."""
    cpu0, wake0, _ = threads_figures(pid)
    t0 = time.monotonic()
    time.sleep(seconds)
    cpu1, wake1, threads = threads_figures(pid)
    elapsed = time.monotonic() - t0
    return (cpu1 - cpu0) / 1e6 / elapsed, (wake1 - wake0) / elapsed, threads


def x_start(folder: str):
    read, write = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x720x24", "-nolisten", "tcp"],
        pass_fds=(write,), stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(folder, "xvfb.log"), "w"))
    os.close(write)
    number = b""
    deadline = time.monotonic() + 10
    os.set_blocking(read, False)
    while not number.endswith(b"\n") and time.monotonic() < deadline and server.poll() is None:
        try:
            number += os.read(read, 16)
        except BlockingIOError:
            time.sleep(0.05)
    os.close(read)
    if not number.strip().isdigit():
        server.kill()
        server.wait()
        raise MeasureError("Xvfb did not start")
    return server, ":" + number.strip().decode()


def keys(env, window: str, *names: str) -> None:
    for name in names:
        subprocess.run(["xdotool", "key", "--window", window, name], env=env, check=False,
                       timeout=10)
        time.sleep(0.3)


def measure(explore: str, seconds: float, world) -> str:
    with tempfile.TemporaryDirectory() as folder:
        server, display = x_start(folder)
        env = dict(os.environ, DISPLAY=display)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("SDL_VIDEODRIVER", None)
        program = None
        try:
            program = subprocess.Popen([explore, "--save-dir", folder] + list(world), env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            found = subprocess.run(["xdotool", "search", "--sync", "--name", WINDOW_NAME],
                                   env=env, capture_output=True, text=True, timeout=30)
            window = found.stdout.split()[0] if found.stdout.split() else ""
            if program.poll() is not None or not window:
                said = program.stderr.read().decode(errors="replace").strip() if \
                    program.poll() is not None else "no window"
                raise MeasureError(f"the explorer did not open its window: {said}")
            time.sleep(2)
            keys(env, window, "g", "t")
            time.sleep(1)
            running = over(program.pid, seconds)
            keys(env, window, "space")
            time.sleep(1)
            paused = over(program.pid, seconds)
            keys(env, window, "q")
            program.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise MeasureError("the explorer did not answer in time") from None
        finally:
            if program is not None and program.poll() is None:
                program.kill()
                program.wait()
            server.kill()
            server.wait()
    lines = [f"blobule-explore {' '.join(world)}, Xvfb 1280x720, graph and threads panel shown, "
             f"{seconds:g} s each"]
    for name, (cpu_ms, wakeups, threads) in (("running", running), ("paused", paused)):
        lines.append(f"{name}: {cpu_ms:.1f} ms of CPU a second ({cpu_ms / 10:.2f}% of a core), "
                     f"{wakeups:.1f} wakeups a second, {threads} threads")
    return "\n".join(lines)


def main(argv) -> int:
    if not argv:
        print("usage: python3 -m blobule.paused_cpu EXPLORE [SECONDS [ARGUMENTS...]]",
              file=sys.stderr)
        return 2
    try:
        seconds = float(argv[1]) if len(argv) > 1 else 5.0
        if not 0 < seconds <= 600:
            raise ValueError
    except ValueError:
        print(f"SECONDS is a number from 0 to 600, not {argv[1]}", file=sys.stderr)
        return 2
    try:
        print(measure(argv[0], seconds, argv[2:] or WORLD_4K))
    except (MeasureError, OSError) as e:
        print(e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
