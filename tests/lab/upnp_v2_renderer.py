"""A version-2 UPnP MediaRenderer for lab tests, behaving as newer TVs do.

    upnp_v2_renderer.py IP HTTP_PORT

- Announces itself as MediaRenderer:2 with AVTransport:2, and answers an
  M-SEARCH for MediaRenderer:1 or :2 (a higher version answers searches for
  lower ones) from port 1900 after a random delay of up to MX seconds.
- The announced address redirects to the description, which starts with a
  <!DOCTYPE root> and gives its control address relative to itself, without
  URLBase.
- Accepts only calls made with the AVTransport:2 type (SOAPACTION and the
  action's namespace); answers GetTransportInfo with an attributed
  CurrentTransportState; NO_MEDIA_PRESENT before anything was set.
- HEADs the address given to SetAVTransportURI before it answers (716 when
  that fails); refuses Play when playing and Pause when paused (or when there
  is nothing to pause) with UPnP error 701; Play fetches the first bytes.

Prints one JSON line per event ({"ready": port} first).
"""

import html
import json
import random
import re
import socket
import struct
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

AVT2 = "urn:schemas-upnp-org:service:AVTransport:2"
UDN = "uuid:6c1e7f3a-0000-4000-8000-lumewaylab02"
SEARCHED = ("ssdp:all", "upnp:rootdevice", "urn:schemas-upnp-org:device:MediaRenderer:1",
            "urn:schemas-upnp-org:device:MediaRenderer:2")

DESCRIPTION = """<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE root>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <device>
    <deviceType>urn:schemas-upnp-org:device:MediaRenderer:2</deviceType>
    <friendlyName>Lab TV 2</friendlyName>
    <manufacturer>Lab</manufacturer>
    <modelName>Renderer Two</modelName>
    <UDN>%s</UDN>
    <serviceList>
      <service>
        <serviceType>urn:schemas-upnp-org:service:ConnectionManager:2</serviceType>
        <serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>
        <controlURL>ConnectionManager/control</controlURL>
      </service>
      <service>
        <serviceType>%s</serviceType>
        <serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>
        <SCPDURL>AVTransport/scpd.xml</SCPDURL>
        <controlURL>AVTransport/control</controlURL>
        <eventSubURL>AVTransport/event</eventSubURL>
      </service>
    </serviceList>
  </device>
</root>
""" % (UDN, AVT2)

lock = threading.Lock()
state = {"transport": "NO_MEDIA_PRESENT", "uri": None}


def event(obj):
    with lock:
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


def answer(action, inner=""):
    return 200, envelope('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>'
                         % (action, AVT2, inner, action))


def fetch_start(uri):
    try:
        req = urllib.request.Request(uri, headers={"Range": "bytes=0-1023"})
        with urllib.request.urlopen(req, timeout=5) as res:
            res.read(1024)
            event({"event": "fetch", "status": res.status})
    except Exception as e:  # noqa: BLE001 - a lab peer reports and carries on
        event({"event": "fetch", "error": str(e)})


def soap(action, body):
    with lock:
        now = state["transport"]
    if action == "GetTransportInfo":
        return answer(action, '<CurrentTransportState xmlns:dt="urn:schemas-microsoft-com:'
                              'datatypes" dt:dt="string">%s</CurrentTransportState>'
                              '<CurrentTransportStatus>OK</CurrentTransportStatus>'
                              '<CurrentSpeed>1</CurrentSpeed>' % now)
    if action == "SetAVTransportURI":
        m = re.search(r"<CurrentURI>(.*?)</CurrentURI>", body, re.S)
        uri = html.unescape(m.group(1)) if m else ""
        try:
            req = urllib.request.Request(uri, method="HEAD")
            with urllib.request.urlopen(req, timeout=5) as res:
                event({"event": "head", "status": res.status,
                       "type": res.headers.get("Content-Type"),
                       "length": res.headers.get("Content-Length")})
        except Exception as e:  # noqa: BLE001
            event({"event": "head", "error": str(e)})
            return upnp_error(716, "Resource not found")
        with lock:
            state["uri"] = uri
            state["transport"] = "STOPPED"
        return answer(action)
    if action == "Play":
        if now in ("PLAYING", "NO_MEDIA_PRESENT", "TRANSITIONING"):
            return upnp_error(701, "Transition not available")
        with lock:
            state["transport"] = "TRANSITIONING"
            uri = state["uri"]

        def started():
            fetch_start(uri)
            with lock:
                if state["transport"] == "TRANSITIONING":
                    state["transport"] = "PLAYING"
        threading.Thread(target=started, daemon=True).start()
        return answer(action)
    if action == "Pause":
        if now != "PLAYING":
            return upnp_error(701, "Transition not available")
        with lock:
            state["transport"] = "PAUSED_PLAYBACK"
        return answer(action)
    if action == "Stop":
        if now == "NO_MEDIA_PRESENT":
            return upnp_error(701, "Transition not available")
        with lock:
            state["transport"] = "STOPPED"
        return answer(action)
    return upnp_error(401, "Invalid Action")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        data = body.encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", 'text/xml; charset="utf-8"')
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/rd.xml":
            self.reply(302, "", [("Location", "/dev/desc.xml")])
        elif self.path == "/dev/desc.xml":
            self.reply(200, DESCRIPTION)
        else:
            self.reply(404, "")

    def do_POST(self):
        length = min(int(self.headers.get("Content-Length", "0")), 1 << 20)
        body = self.rfile.read(length).decode("utf-8", "replace")
        if self.path != "/dev/AVTransport/control":
            self.reply(404, "")
            return
        m = re.fullmatch(r'"([^"#]*)#(\w+)"', self.headers.get("SOAPACTION", ""))
        service, action = (m.group(1), m.group(2)) if m else ("", "")
        event({"event": "soap", "action": action, "service": service})
        if service != AVT2 or ('xmlns:u="%s"' % AVT2) not in body:
            status, text = upnp_error(401, "Invalid Action")
        else:
            status, text = soap(action, body)
        self.reply(status, text)


def ssdp(ip, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 1900))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(ip)))
    send_lock = threading.Lock()

    def respond(to, st, delay):
        time.sleep(delay)
        text = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
                "LOCATION: http://%s:%d/rd.xml\r\nSERVER: Linux/6 UPnP/1.0 LabTV/2\r\n"
                "ST: %s\r\nUSN: %s::%s\r\n\r\n" % (ip, port, st, UDN, st))
        with send_lock:
            sock.sendto(text.encode(), to)
        event({"event": "ssdp_answer", "to": "%s:%d" % to, "delay": round(delay, 3)})

    while True:
        data, sender = sock.recvfrom(4096)
        text = data.decode("utf-8", "replace")
        if not text.startswith("M-SEARCH"):
            continue
        headers = {}
        for line in text.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().upper()] = value.strip()
        st = headers.get("ST", "")
        if st not in SEARCHED:
            continue
        try:
            mx = max(1, min(int(headers.get("MX", "1")), 5))
        except ValueError:
            continue
        threading.Thread(target=respond, args=(sender, st, random.uniform(0, mx)),
                         daemon=True).start()


def main():
    ip, port = sys.argv[1], int(sys.argv[2])
    server = ThreadingHTTPServer((ip, port), Handler)
    threading.Thread(target=ssdp, args=(ip, port), daemon=True).start()
    event({"ready": port})
    server.serve_forever()


if __name__ == "__main__":
    main()
