"""What the lab's UPnP renderers share: JSON events on stdout, SOAP envelopes
and faults, an HTTP handler that reads a SOAP call, the SSDP socket and the
M-SEARCHes it hears, and the main loop. Each renderer keeps its own description,
state and checks; it runs as a script, so this module is found beside it."""

import json
import re
import socket
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 1 << 20

_out = threading.Lock()


def event(obj):
    with _out:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def envelope(inner):
    return ('<?xml version="1.0" encoding="utf-8"?>'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>%s'
            '</s:Body></s:Envelope>' % inner)


def upnp_error(code, text):
    return 500, envelope('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError'
                         '</faultstring><detail><UPnPError xmlns="urn:schemas-upnp-org:'
                         'control-1-0"><errorCode>%d</errorCode><errorDescription>%s'
                         '</errorDescription></UPnPError></detail></s:Fault>' % (code, text))


def answer(service, action, inner=""):
    return 200, envelope('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>'
                         % (action, service, inner, action))


class SoapHandler(BaseHTTPRequestHandler):
    """A renderer's HTTP side; subclasses write do_GET and do_POST."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", 'text/xml; charset="utf-8"')
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_call(self):
        """The POST's body (at most MAX_BODY bytes) and the service and action
        its SOAPACTION names (empty strings when that is malformed)."""
        length = min(int(self.headers.get("Content-Length", "0")), MAX_BODY)
        body = self.rfile.read(length).decode("utf-8", "replace")
        m = re.fullmatch(r'"([^"#]*)#(\w+)"', self.headers.get("SOAPACTION", ""))
        service, action = (m.group(1), m.group(2)) if m else ("", "")
        return body, service, action


def ssdp_socket(ip):
    """A socket on port 1900 that has joined the SSDP group on ip's interface."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 1900))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(ip)))
    return sock


def m_search_headers(data):
    """The headers of an M-SEARCH datagram, names in upper case; None for
    anything else."""
    text = data.decode("utf-8", "replace")
    if not text.startswith("M-SEARCH"):
        return None
    headers = {}
    for line in text.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().upper()] = value.strip()
    return headers


def m_searches(sock, searched):
    """(sender, ST, headers) of each M-SEARCH that sock receives for one of
    the targets in `searched`, forever."""
    while True:
        data, sender = sock.recvfrom(4096)
        headers = m_search_headers(data)
        if headers is None:
            continue
        st = headers.get("ST", "")
        if st in searched:
            yield sender, st, headers


def serve(handler, ssdp):
    """main() of a renderer run as `NAME.py IP HTTP_PORT`: the HTTP server,
    ssdp(ip, port) on a thread, then {"ready": port}."""
    ip, port = sys.argv[1], int(sys.argv[2])
    server = ThreadingHTTPServer((ip, port), handler)
    threading.Thread(target=ssdp, args=(ip, port), daemon=True).start()
    event({"ready": port})
    server.serve_forever()
