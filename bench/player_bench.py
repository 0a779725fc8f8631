#!/usr/bin/env python3
"""pavi play beside sox's play on a PulseAudio null sink of the bench's own.

  player_bench.py PAVI DIR [ROUNDS [SECONDS [CORE]]]

Writes into DIR a 3-minute 44.1 kHz stereo 16-bit WAV of pink noise, its FLAC
and a 20-minute FLAC; starts a PulseAudio daemon with a null sink (as the
tests do: its socket, state and ALSA's default device in DIR); then, ROUNDS
times (5), plays the first SECONDS (8) of each file with each player in turn,
the order changing each round, each player pinned to CORE (3). Per play: the
player's CPU (user + system, from its rusage), the daemon's CPU meanwhile
(from /proc), the player's peak resident memory, and the time from its launch
to the first frame that is not silence on the sink's monitor (recorded by
parec, whose delay both share). Prints the medians of the ratios
pavi / sox of each round's pair.
"""
import os
import signal
import statistics
import struct
import subprocess
import sys
import threading
import time


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_files(folder):
    wav = os.path.join(folder, "three_minutes.wav")
    flac = os.path.join(folder, "three_minutes.flac")
    long_flac = os.path.join(folder, "twenty_minutes.flac")
    if not os.path.exists(wav):
        run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "180", "pinknoise",
             "gain", "-6"])
    if not os.path.exists(flac):
        run(["flac", "-s", "-f", "-o", flac, wav])
    if not os.path.exists(long_flac):
        run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", long_flac, "synth", "1200",
             "pinknoise", "gain", "-6"])
    return [("3-minute WAV", wav), ("3-minute FLAC", flac), ("20-minute FLAC", long_flac)]


def jiffies(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class sound_server:
    def __init__(self, folder):
        runtime = os.path.join(folder, "runtime")
        os.makedirs(runtime, exist_ok=True)
        os.chmod(runtime, 0o700)
        socket = os.path.join(folder, "native")
        with open(os.path.join(folder, "client.conf"), "w") as conf:
            conf.write("autospawn = no\n")
        with open(os.path.join(folder, ".asoundrc"), "w") as alsa:
            alsa.write('pcm.!default {\n  type pulse\n  server "unix:%s"\n}\n' % socket)
        env = os.environ
        env.update(PULSE_RUNTIME_PATH=runtime, XDG_RUNTIME_DIR=runtime, PULSE_STATE_PATH=folder,
                   XDG_CONFIG_HOME=folder, PULSE_CLIENTCONFIG=os.path.join(folder, "client.conf"),
                   PULSE_SERVER="unix:" + socket, HOME=folder,
                   ALSA_CONFIG_PATH=os.path.join(folder, ".asoundrc"),
                   DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(folder, "no-bus"))
        env.pop("DISPLAY", None)
        self.daemon = subprocess.Popen(
            ["taskset", "-c", "4", "pulseaudio", "--daemonize=no", "-n", "--use-pid-file=no",
             "--exit-idle-time=-1", "--high-priority=no", "--realtime=no", "--log-target=stderr",
             "--log-level=error",
             "--load=module-null-sink sink_name=bench norewinds=1 format=float32le rate=44100 "
             "channels=2",
             "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        for _ in range(500):
            if subprocess.run(["pactl", "info"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.01)
        else:
            sys.exit("the sound server did not start")
        self.recorder = subprocess.Popen(
            ["taskset", "-c", "4", "parec", "--device=bench.monitor", "--raw",
             "--format=float32le", "--rate=44100", "--channels=2", "--latency-msec=5"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.heard_at = None
        self.listening = False
        self.peak_file = os.path.join(folder, "peak")
        threading.Thread(target=self.listen, daemon=True).start()

    def listen(self):
        while True:
            block = self.recorder.stdout.read1(4096)
            if not block:
                return
            now = time.monotonic()
            if self.listening and self.heard_at is None:
                values = struct.unpack("<%df" % (len(block) // 4), block[: len(block) // 4 * 4])
                if any(v != 0.0 for v in values):
                    self.heard_at = now

    def stop(self):
        self.recorder.kill()
        os.killpg(self.daemon.pid, signal.SIGTERM)
        self.daemon.wait()


def thread_switches(pid, names):
    """The voluntary context switches of the threads named `names` in the
    processes below `pid`, by name."""
    found = {}
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as children:
                for child in children.read().split():
                    found.update(thread_switches(int(child), names))
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                name = comm.read().strip()
            if name in names:
                with open(f"/proc/{pid}/task/{task}/status") as status:
                    for line in status:
                        if line.startswith("voluntary_ctxt_switches:"):
                            found[name] = found.get(name, 0) + int(line.split()[1])
    except OSError:
        pass
    return found


def play(server, command, core):
    server.heard_at = None
    server.listening = True
    server_before = jiffies(server.daemon.pid)
    began = time.monotonic()
    # GNU time forks the player afresh: its peak memory is the player's own,
    # not the bench's that a child of this process starts as.
    child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", server.peak_file, "taskset",
                              "-c", str(core)] + command, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The wake-ups of the engine's threads, looked at until the player ends.
    switches = {}
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid:
            break
        for name, count in thread_switches(child.pid, ("pavi-stream", "pavi-service")).items():
            switches[name] = max(count, switches.get(name, 0))
        time.sleep(0.25)
    ended = time.monotonic()
    server.listening = False
    if status != 0:
        sys.exit("failed: " + " ".join(command))
    heard = (server.heard_at - began) if server.heard_at else float("nan")
    with open(server.peak_file) as peak:
        peak_kb = float(peak.read().split()[-1])
    return {"cpu": usage.ru_utime + usage.ru_stime,
            "server": jiffies(server.daemon.pid) - server_before,
            "rss": peak_kb / 1024.0, "first": heard, "wall": ended - began,
            "wakes": {name: count / (ended - began) for name, count in switches.items()}}


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    pavi, folder = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    seconds = sys.argv[4] if len(sys.argv) > 4 else "8"
    core = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    os.makedirs(folder, exist_ok=True)
    files = make_files(folder)
    server = sound_server(folder)
    try:
        print("pavi play / sox play, %s rounds of %s s each, on core %d; medians of the ratios "
              "of each round's pair [lowest-highest]" % (rounds, seconds, core))
        for label, path in files:
            players = {"pavi": [pavi, "play", "-q", "--duration", seconds, path],
                       "sox": ["play", "-q", path, "trim", "0", seconds]}
            runs = {name: [] for name in players}
            names = list(players)
            for r in range(rounds):
                for name in names[r % 2:] + names[: r % 2]:
                    runs[name].append(play(server, players[name], core))
            print(label)
            for figure, unit in [("cpu", "s"), ("server", "s"), ("rss", "MB"), ("first", "s")]:
                ratios = [p[figure] / s[figure] for p, s in zip(runs["pavi"], runs["sox"])]
                pavi_median = statistics.median(p[figure] for p in runs["pavi"])
                sox_median = statistics.median(s[figure] for s in runs["sox"])
                print("  %-7s pavi %8.3f %s  sox %8.3f %s  pavi/sox %.3f [%.3f-%.3f]"
                      % (figure, pavi_median, unit, sox_median, unit, statistics.median(ratios),
                         min(ratios), max(ratios)))
            for name in ("pavi-stream", "pavi-service"):
                rates = [p["wakes"][name] for p in runs["pavi"] if name in p["wakes"]]
                if rates:
                    print("  %s wakes %.1f a second" % (name, statistics.median(rates)))
            both = [(p["cpu"] + p["server"]) / (s["cpu"] + s["server"])
                    for p, s in zip(runs["pavi"], runs["sox"])]
            print("  client and server CPU, pavi/sox %.3f [%.3f-%.3f]"
                  % (statistics.median(both), min(both), max(both)))
    finally:
        server.stop()


main()
