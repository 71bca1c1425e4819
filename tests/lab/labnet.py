"""A small network lab of namespaces for end-to-end tests.

Every host is a network namespace with one veth interface plugged into a
bridge that lives in a namespace of its own, so nothing touches the root
namespace. Multicast (SSDP, mDNS) crosses the bridge: IGMP snooping is off and
each host routes 224.0.0.0/4 to its LAN interface.

Use:
    with Lab(["host", "tv"]) as lab:
        proc = lab.popen("tv", ["gmediarender", ...])
        lab.run("host", ["ip", "addr"])
        lab.ip("tv")  -> "10.77.x.y"
"""

import os
import shutil
import subprocess
import time

SUBNET_PREFIX = "10.77"


def is_root():
    return os.geteuid() == 0


def _sh(args, check=True, **kw):
    return subprocess.run(args, check=check, capture_output=True, text=True, **kw)


class Lab:
    _count = 0

    def __init__(self, hosts, hostnames=None, unnamed=()):
        """hosts: short names; hostnames: {name: host} mapped in the /etc/hosts
        of every host but those in `unnamed`."""
        # Unique per lab: for several labs alive in one test process, and for
        # the processes of a parallel run (pytest -n), the whole pid.
        Lab._count += 1
        self.tag = "lw%d-%d" % (os.getpid(), Lab._count)
        self.net = ((os.getpid() + Lab._count) % 250) + 1
        self.hosts = list(hosts)
        self.hostnames = dict(hostnames or {})
        self.unnamed = set(unnamed)
        self.bridge_ns = self.tag + "-br"
        self.empty_ns = []
        self.procs = []

    def ns(self, host):
        return "%s-%s" % (self.tag, host)

    def ip(self, host):
        return "%s.%d.%d" % (SUBNET_PREFIX, self.net, self.hosts.index(host) + 2)

    # -- lifecycle -------------------------------------------------------
    def __enter__(self):
        try:
            self.up()
        except Exception:
            self.down()
            raise
        return self

    def __exit__(self, *exc):
        self.down()

    def up(self):
        _sh(["ip", "netns", "add", self.bridge_ns])
        b = ["ip", "-n", self.bridge_ns]
        _sh(b + ["link", "add", "br0", "type", "bridge", "mcast_snooping", "0"])
        _sh(b + ["link", "set", "br0", "up"])
        _sh(b + ["link", "set", "lo", "up"])
        for i, host in enumerate(self.hosts):
            ns = self.ns(host)
            _sh(["ip", "netns", "add", ns])
            self._write_netns_files(ns, host not in self.unnamed)
            peer = "p%d" % i
            _sh(["ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", peer,
                 "netns", self.bridge_ns])
            _sh(b + ["link", "set", peer, "master", "br0"])
            _sh(b + ["link", "set", peer, "up"])
            n = ["ip", "-n", ns]
            _sh(n + ["addr", "add", self.ip(host) + "/24", "dev", "eth0"])
            _sh(n + ["link", "set", "eth0", "up"])
            _sh(n + ["link", "set", "lo", "up"])
            _sh(n + ["route", "add", "224.0.0.0/4", "dev", "eth0"])

    def add_empty_lan(self, host):
        """Gives `host` a second interface, eth1, on a network where nothing
        answers, and moves its default and multicast routes there: the way a
        VPN, a container bridge or a second network card leaves the TVs off
        the route to the multicast groups."""
        empty = "%s-empty%d" % (self.tag, len(self.empty_ns))
        _sh(["ip", "netns", "add", empty])
        self.empty_ns.append(empty)
        gateway = "10.78.%d.1" % self.net
        n = ["ip", "-n", self.ns(host)]
        _sh(n + ["link", "add", "eth1", "type", "veth", "peer", "name", "e0", "netns", empty])
        _sh(["ip", "-n", empty, "addr", "add", gateway + "/24", "dev", "e0"])
        _sh(["ip", "-n", empty, "link", "set", "e0", "up"])
        _sh(n + ["addr", "add", "10.78.%d.2/24" % self.net, "dev", "eth1"])
        _sh(n + ["link", "set", "eth1", "up"])
        _sh(n + ["route", "del", "224.0.0.0/4", "dev", "eth0"])
        _sh(n + ["route", "add", "224.0.0.0/4", "dev", "eth1"])
        _sh(n + ["route", "add", "default", "via", gateway, "dev", "eth1"])

    def add_lan_interface(self, host, name="eth1"):
        """Gives `host` a second interface on the same LAN (as a computer on
        both Wi-Fi and cable); returns its address."""
        self.extra_ifaces = getattr(self, "extra_ifaces", 0) + 1
        address = "%s.%d.%d" % (SUBNET_PREFIX, self.net, 200 + self.extra_ifaces)
        peer = "x%d" % self.extra_ifaces
        n = ["ip", "-n", self.ns(host)]
        _sh(n + ["link", "add", name, "type", "veth", "peer", "name", peer,
                 "netns", self.bridge_ns])
        _sh(["ip", "-n", self.bridge_ns, "link", "set", peer, "master", "br0"])
        _sh(["ip", "-n", self.bridge_ns, "link", "set", peer, "up"])
        _sh(n + ["addr", "add", address + "/24", "dev", name])
        _sh(n + ["link", "set", name, "up"])
        return address

    def _write_netns_files(self, ns, with_names=True):
        d = "/etc/netns/" + ns
        os.makedirs(d, exist_ok=True)
        with open(d + "/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n")
            for name, host in (self.hostnames.items() if with_names else ()):
                f.write("%s %s\n" % (self.ip(host), name))
        with open(d + "/resolv.conf", "w") as f:
            f.write("nameserver 127.0.0.1\n")

    def trust_ca(self, host, ca_file):
        """Adds `ca_file` to the CA bundle programs in `host` see at
        /etc/ssl/certs/ca-certificates.crt (ip netns exec mounts the
        namespace's own /etc/netns/NS/ssl over /etc/ssl). Wine takes that
        bundle as the Windows root store."""
        d = "/etc/netns/%s/ssl/certs" % self.ns(host)
        os.makedirs(d, exist_ok=True)
        with open("/etc/ssl/certs/ca-certificates.crt", "rb") as f:
            bundle = f.read()
        with open(ca_file, "rb") as f:
            bundle += b"\n" + f.read()
        with open(d + "/ca-certificates.crt", "wb") as f:
            f.write(bundle)

    def down(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        deadline = time.time() + 3
        for p in self.procs:
            try:
                p.wait(timeout=max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for host in self.hosts:
            ns = self.ns(host)
            # Kill anything still running inside before the namespace goes.
            pids = _sh(["ip", "netns", "pids", ns], check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), 9)
                except (ProcessLookupError, ValueError):
                    pass
            _sh(["ip", "netns", "del", ns], check=False)
            shutil.rmtree("/etc/netns/" + ns, ignore_errors=True)
        for ns in self.empty_ns:
            _sh(["ip", "netns", "del", ns], check=False)
        _sh(["ip", "netns", "del", self.bridge_ns], check=False)

    # -- running things --------------------------------------------------
    def cmd(self, host, args):
        return ["ip", "netns", "exec", self.ns(host)] + list(args)

    def run(self, host, args, check=True, timeout=60, **kw):
        return subprocess.run(self.cmd(host, args), check=check, capture_output=True, text=True,
                              timeout=timeout, **kw)

    def popen(self, host, args, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(self.cmd(host, args), **kw)
        self.procs.append(p)
        return p


def wait_for_port(lab, host, port, timeout=10.0):
    """Waits until something listens on TCP `port` inside `host`."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        out = lab.run(host, ["ss", "-ltnH", "sport = :%d" % port], check=False).stdout
        if out.strip():
            return
        time.sleep(0.05)
    raise TimeoutError("nothing listens on %s:%d" % (host, port))


_SSDP_PROBE = r'''
import socket, sys, time, urllib.request
want, deadline = sys.argv[1], time.time() + float(sys.argv[2])
search = (b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
          b"MX: 1\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n")
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
s.settimeout(0.2)
while time.time() < deadline:
    s.sendto(search, ("239.255.255.250", 1900))
    try:
        answer = s.recvfrom(4096)[0].decode("latin-1")
    except socket.timeout:
        continue
    for line in answer.split("\n"):
        if line.lower().startswith("location:") and want in line:
            location = line.split(":", 1)[1].strip()
            try:
                urllib.request.urlopen(location, timeout=2).read()
            except OSError:
                break
            print(location)
            sys.exit(0)
sys.exit(1)
'''


def wait_for_renderer(lab, searcher, renderer, port, timeout=30.0):
    """Waits until the renderer in `renderer`, on `port`, answers an SSDP
    search sent from `searcher` and serves its description: listening on
    its port comes before a UPnP stack registers its device. Returns the
    description address."""
    wait_for_port(lab, renderer, port, timeout=timeout)
    want = "//%s:%d/" % (lab.ip(renderer), port)
    out = lab.run(searcher, ["python3", "-c", _SSDP_PROBE, want, str(timeout)], check=False,
                  timeout=timeout + 10)
    if out.returncode != 0:
        raise TimeoutError("the renderer on %s:%d does not answer searches" % (renderer, port))
    return out.stdout.strip()
