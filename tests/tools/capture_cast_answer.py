"""Captures real python3-zeroconf answers to the Cast query as DNS fixtures.

Run as root with Debian's python3 from the repository root:
    /usr/bin/python3 tests/tools/capture_cast_answer.py tests/devices/fixtures
It builds a namespace lab, announces Cast services from one namespace and
sends the 40-byte Cast query from an ephemeral port in another; every answer
datagram is written as <out>/zeroconf_<case>.bin.
"""

import json
import os
import select
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lab"))

import labnet  # noqa: E402

QUERY = bytes.fromhex(
    "000000000001000000000000"
    "0b5f676f6f676c6563617374045f746370056c6f63616c00"
    "000c0001")

CASES = {
    # One receiver with the usual TXT keys.
    "one_receiver": [
        {"instance": "Chromecast-Ultra-4f1c2a", "port": 8009, "server": "4f1c2a.local.",
         "txt": {"id": "4f1c2a9e0d7b4c1f8a3e6b5d2c1f0e9a", "cd": "0A1B2C3D4E5F", "rm": "",
                 "ve": "05", "md": "Chromecast Ultra", "ic": "/setup/icon.png",
                 "fn": "Living Room TV", "ca": "201221", "st": "0", "bs": "FA8FCA3B5C1D",
                 "nf": "1", "rs": ""}},
    ],
    # Two receivers on one responder: an audio-only one (even "ca") with a
    # non-ASCII name, and one without "fn".
    "two_receivers": [
        {"instance": "Google-Nest-Mini-77aa", "port": 8009, "server": "77aa.local.",
         "txt": {"id": "77aa", "md": "Google Nest Mini", "fn": "K\u00fcche", "ca": "199172"}},
        {"instance": "Office-Display-19b0", "port": 8010, "server": "19b0.local.",
         "txt": {"id": "19b0", "md": "Google Nest Hub", "ca": "233477"}},
    ],
}


def capture(lab, case, services, out_dir):
    announcer = lab.popen("tv", ["/usr/bin/python3", os.path.join(HERE, "..", "lab",
                                                                   "cast_announcer.py"),
                                 lab.ip("tv"), json.dumps(services)],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert announcer.stdout.readline().strip() == b"ready"
        probe = (
            "import socket,select,sys,time\n"
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
            "s.setsockopt(socket.IPPROTO_IP,socket.IP_MULTICAST_TTL,255)\n"
            "s.sendto(bytes.fromhex(sys.argv[1]),('224.0.0.251',5353))\n"
            "end=time.time()+2\n"
            "while time.time()<end:\n"
            "  r,_,_=select.select([s],[],[],max(0,end-time.time()))\n"
            "  if r: sys.stdout.write(s.recv(9000).hex()+'\\n')\n")
        out = lab.run("host", ["/usr/bin/python3", "-c", probe, QUERY.hex()]).stdout.split()
        assert out, "no answer for %s" % case
        for i, hexdata in enumerate(out):
            suffix = "" if len(out) == 1 else "_%d" % i
            path = os.path.join(out_dir, "zeroconf_%s%s.bin" % (case, suffix))
            with open(path, "wb") as f:
                f.write(bytes.fromhex(hexdata))
            print("wrote", path, len(hexdata) // 2, "bytes")
    finally:
        announcer.stdin.close()
        announcer.wait(timeout=10)


def main():
    out_dir = sys.argv[1]
    with labnet.Lab(["host", "tv"]) as lab:
        for case, services in CASES.items():
            capture(lab, case, services, out_dir)
            time.sleep(1.1)  # zeroconf ignores a repeated identical query within 1 s


if __name__ == "__main__":
    main()
