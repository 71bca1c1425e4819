#!/usr/bin/python3
"""Runs the benchmarks against a release build and writes bench/RESULTS.md.

Every figure is measured next to its baseline in the same session, the two
interleaved repetition by repetition, because the machine is shared and noisy:
the ratio is the figure to read, the absolute times are only shown.
"""
import argparse
import contextlib
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import relay  # noqa: E402  (the proxy benchmarks)
import seek  # noqa: E402  (seeks near and far, in network namespaces)
from rows import Row, table  # noqa: E402
RUN_LIMIT_S = 300  # no single benchmark process may run longer than this


def sh(argv, timeout=RUN_LIMIT_S, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=timeout, **kw).stdout


def parse_pairs(line):
    return {k: float(v) for k, v in (p.split("=", 1) for p in line.split() if "=" in p)
            if re.fullmatch(r"-?[0-9.]+", v)}


def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kb = int(f.readline().split()[1])
    return {
        "nproc": str(os.cpu_count()),
        "CPU": cpu,
        "memory": "{:.1f} GiB".format(mem_kb / 1024 / 1024),
        "kernel": platform.release(),
        "load average at start": " ".join("{:.2f}".format(x) for x in os.getloadavg()),
    }


def host_env(data_dir):
    env = dict(os.environ)
    env.update({"LUMEWAY_DATA_DIR": data_dir, "LUMEWAY_UPDATE_URL": "",
                "LUMEWAY_SERVER": "http://127.0.0.1:9"})
    env.pop("SSL_CERT_FILE", None)
    return env


class Bench:
    def __init__(self, build, reps, before=None, before_proxy=None):
        self.build, self.reps = build, reps
        self.driver = os.path.join(build, "bench", "bench_channel")
        self.floor = os.path.join(build, "bench", "bench_floor")
        self.host = os.path.join(build, "lumeway-host")
        # Hosts measured against the same baselines: this build, and optionally
        # an earlier binary for before/after figures in one session.
        self.hosts = {"lumeway-host": self.host}
        if before:
            self.hosts["host before"] = before
        # LAN proxies measured in the relay benchmarks (hosts started with
        # --lan-proxy): this build's, and optionally an earlier build's.
        self.proxies = {"lumeway proxy": self.host}
        if before_proxy:
            self.proxies["proxy before"] = before_proxy
        self.tmp = tempfile.mkdtemp(prefix="lumeway-bench-")
        self.env = host_env(os.path.join(self.tmp, "data"))
        os.makedirs(self.env["LUMEWAY_DATA_DIR"])

    def channel(self, *args, timeout=RUN_LIMIT_S):
        out = sh([self.driver, *map(str, args)], env=self.env, timeout=timeout)
        return [parse_pairs(line) for line in out.splitlines() if line.strip()]

    # 1. Cold start
    def cold_start(self):
        progs = {"floor": [self.floor], "floor linked": [self.floor + "_linked"]}
        progs.update({k: [v] for k, v in self.hosts.items()})
        # A used installation: its state (made by the first request that reads
        # it) exists, so no start pays for making the installation id.
        self.channel("burst", 1, self.host)
        for argv in progs.values():  # page cache warm
            self.channel("cold", 2, *argv)
        wall = {k: [] for k in progs}
        cpu = {k: [] for k in progs}
        for _ in range(self.reps["cold"]):
            for key, argv in progs.items():
                for r in self.channel("cold", 1, *argv):
                    wall[key].append(r["us"])
                    cpu[key].append(r["cpu_us"])
        rows = []
        for what, data in (("wall time", wall), ("CPU time", cpu)):
            ms = dict(scale=1e-3, fmt="{:.2f}")
            floor = Row("1. cold start %s: floor (C, one frame)" % what, "ms", data["floor"],
                        short="floor", **ms)
            rows += [floor, Row("1. cold start %s: floor loading the host's shared libraries" % what,
                                "ms", data["floor linked"], floor, **ms)]
            for name in self.hosts:
                rows.append(Row("1. cold start %s: %s" % (what, name), "ms", data[name], floor,
                                "<= 1.5x", **ms))
        return rows

    # 2. Request overhead
    def requests(self):
        names = list(self.hosts)
        pipe = {k: [] for k in ["floor"] + names}
        burst = {k: [] for k in ["floor"] + names}
        threads = {k: [] for k in names}
        hwm = {k: [] for k in names}
        self.lost_replies = 0
        for _ in range(self.reps["requests"]):
            pipe["floor"] += [r["us"] for r in self.channel("pipeline", 10000, self.floor, "loop")]
            burst["floor"] += [r["us"] for r in self.channel("burst", 1000, self.floor, "loop")]
            for name, path in self.hosts.items():
                res = self.channel("pipeline", 10000, path)[0]
                pipe[name].append(res["us"])
                self.lost_replies += 10000 - int(min(res["distinct_ids"], res["ok"]))
                res = self.channel("burst", 1000, path)[0]
                burst[name].append(res["us"])
                self.lost_replies += 1000 - int(min(res["distinct_ids"], res["ok"]))
                threads[name].append(res["peak_threads"])
                hwm[name].append(res["hwm_kb"])
        f1 = Row("2. 10,000 pipelined ping: floor loop", "ms", pipe["floor"], scale=1e-3,
                 short="floor loop")
        f2 = Row("2. 1,000 settings at once: floor loop", "ms", burst["floor"], scale=1e-3,
                 short="floor loop")
        rows = [f1]
        rows += [Row("2. 10,000 pipelined ping: " + n, "ms", pipe[n], f1, scale=1e-3) for n in names]
        rows.append(f2)
        rows += [Row("2. 1,000 settings at once: " + n, "ms", burst[n], f2, scale=1e-3) for n in names]
        for n in names:
            rows.append(Row("2. 1,000 settings at once: peak threads (sampled), " + n, "threads",
                            threads[n], fmt="{:.0f}"))
            rows.append(Row("2. 1,000 settings at once: peak RSS, " + n, "MB", hwm[n],
                            scale=1 / 1024, fmt="{:.2f}"))
        return rows

    # 4. Memory (idle and after a device listing)
    def memory(self, netns):
        rows = []
        mb = dict(scale=1 / 1024, fmt="{:.2f}")
        for name, path in self.hosts.items():
            self.channel("mem", path)  # state file made: memory as at every later start
            idle = {"hwm": [], "anon": [], "pss": []}
            for _ in range(self.reps["memory"]):
                r = self.channel("mem", path)[0]
                for k in idle:
                    idle[k].append(r[k + "_kb"])
            rows += [
                Row("4. idle after ping: peak RSS, " + name, "MB", idle["hwm"], goal="< 8", **mb),
                Row("4. idle after ping: anonymous (private) RSS, " + name, "MB", idle["anon"], **mb),
                Row("4. idle after ping: PSS (shared pages split), " + name, "MB", idle["pss"], **mb),
            ]
            if netns is None:
                continue
            dev = []
            for _ in range(self.reps["memory"]):
                r = self.channel("mem", "devices", "ip", "netns", "exec", netns, path)
                dev.append(r[1]["hwm_kb"])
            rows.append(Row("4. after devices (empty namespace): peak RSS, " + name, "MB", dev,
                            goal="< 8", **mb))
        return rows


@contextlib.contextmanager
def empty_netns():
    if os.geteuid() != 0 or not shutil.which("ip"):
        yield None
        return
    name = "lwbench%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", name], check=True, timeout=30)
    try:
        # Loopback with a multicast route: the searches are sent and wait
        # their full time, as on a network without devices.
        subprocess.run(["ip", "-n", name, "link", "set", "lo", "up", "multicast", "on"], check=True,
                       timeout=30)
        subprocess.run(["ip", "-n", name, "route", "add", "224.0.0.0/4", "dev", "lo"], check=True,
                       timeout=30)
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name], timeout=30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build-bench"))
    ap.add_argument("--quick", action="store_true", help="fewer repetitions")
    ap.add_argument("--only", default="1,2,3,4,5,6", help="comma-separated benchmark numbers")
    ap.add_argument("--out", default=os.path.join(HERE, "RESULTS.md"))
    ap.add_argument("--before", help="an earlier lumeway-host binary to measure alongside")
    ap.add_argument("--before-proxy", help="an earlier lumeway-host (one with --lan-proxy) whose proxy to measure alongside")
    args = ap.parse_args()
    reps = {"cold": 30, "requests": 5, "memory": 3, "relay": 5}
    if args.quick:
        reps = {"cold": 8, "requests": 2, "memory": 1, "relay": 2}
    only = set(args.only.split(","))
    desc = machine()
    try:
        desc["lumeway commit"] = sh(["git", "-C", HERE, "rev-parse", "--short", "HEAD"]).strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    if args.before:
        desc["host before"] = args.before
    if args.before_proxy:
        desc["proxy before"] = args.before_proxy
    bench = Bench(args.build, reps, args.before, args.before_proxy)
    rows, notes = [], []
    started = time.time()
    try:
        if "1" in only:
            rows += bench.cold_start()
        if "2" in only:
            rows += bench.requests()
            notes.append("replies lost or not ok in benchmark 2: %d" % bench.lost_replies)
        if "3" in only:
            rows += relay.run(bench)
        if "4" in only:
            with empty_netns() as ns:
                if ns is None:
                    notes.append("the namespace figure needs root and iproute2; skipped")
                rows += bench.memory(ns)
            rows += relay.memory(bench)
        if "5" in only:
            rows += relay.run_tls(bench)
        if "6" in only:
            seek_rows, seek_notes = seek.run(bench)
            rows += seek_rows
            notes += seek_notes
    finally:
        relay.stop(bench)
        shutil.rmtree(bench.tmp, ignore_errors=True)
    desc["load average at end"] = " ".join("{:.2f}".format(x) for x in os.getloadavg())
    desc["wall time of the run"] = "{:.0f} s".format(time.time() - started)
    text = table(rows)
    print(text)
    for n in notes:
        print(n)
    with open(args.out, "w") as f:
        f.write("# Benchmark results\n\n")
        f.write("Written by `bash bench/run.sh`; see bench/README.md for what each figure means.\n\n")
        for k, v in desc.items():
            f.write("- %s: %s\n" % (k, v))
        f.write("\n" + text + "\n\n")
        for r in rows:
            if r.note:
                f.write("- %s: %s\n" % (r.name, r.note))
        for n in notes:
            f.write("- %s\n" % n)


if __name__ == "__main__":
    main()
