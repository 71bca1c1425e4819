"""Announces Google Cast services with python3-zeroconf, for lab tests.

Run inside a lab namespace with Debian's python3:
    cast_announcer.py IP SERVICES_JSON
SERVICES_JSON is a list of {"instance", "port", "server", "txt": {key: value}}.
Prints "ready" once every service is registered, then serves until stdin
closes or the process is terminated.
"""

import json
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

CAST_TYPE = "_googlecast._tcp.local."


def main():
    ip, services = sys.argv[1], json.loads(sys.argv[2])
    zc = Zeroconf(interfaces=[ip], ip_version=IPVersion.V4Only)
    try:
        for s in services:
            info = ServiceInfo(
                CAST_TYPE,
                "%s.%s" % (s["instance"], CAST_TYPE),
                addresses=[socket.inet_aton(ip)],
                port=s["port"],
                properties=s["txt"],
                server=s["server"],
            )
            zc.register_service(info)
        print("ready", flush=True)
        sys.stdin.read()
    finally:
        zc.close()


if __name__ == "__main__":
    main()
