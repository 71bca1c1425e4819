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
import random
import re
import threading
import time
import urllib.request

from renderer_kit import SoapHandler, answer, event, m_searches, serve, ssdp_socket, upnp_error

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
        return answer(AVT2, action, '<CurrentTransportState xmlns:dt="urn:schemas-microsoft-com:'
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
        return answer(AVT2, action)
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
        return answer(AVT2, action)
    if action == "Pause":
        if now != "PLAYING":
            return upnp_error(701, "Transition not available")
        with lock:
            state["transport"] = "PAUSED_PLAYBACK"
        return answer(AVT2, action)
    if action == "Stop":
        if now == "NO_MEDIA_PRESENT":
            return upnp_error(701, "Transition not available")
        with lock:
            state["transport"] = "STOPPED"
        return answer(AVT2, action)
    return upnp_error(401, "Invalid Action")


class Handler(SoapHandler):
    def do_GET(self):
        if self.path == "/rd.xml":
            self.reply(302, "", [("Location", "/dev/desc.xml")])
        elif self.path == "/dev/desc.xml":
            self.reply(200, DESCRIPTION)
        else:
            self.reply(404, "")

    def do_POST(self):
        body, service, action = self.read_call()
        if self.path != "/dev/AVTransport/control":
            self.reply(404, "")
            return
        event({"event": "soap", "action": action, "service": service})
        if service != AVT2 or ('xmlns:u="%s"' % AVT2) not in body:
            status, text = upnp_error(401, "Invalid Action")
        else:
            status, text = soap(action, body)
        self.reply(status, text)


def ssdp(ip, port):
    sock = ssdp_socket(ip)
    send_lock = threading.Lock()

    def respond(to, st, delay):
        time.sleep(delay)
        text = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
                "LOCATION: http://%s:%d/rd.xml\r\nSERVER: Linux/6 UPnP/1.0 LabTV/2\r\n"
                "ST: %s\r\nUSN: %s::%s\r\n\r\n" % (ip, port, st, UDN, st))
        with send_lock:
            sock.sendto(text.encode(), to)
        event({"event": "ssdp_answer", "to": "%s:%d" % to, "delay": round(delay, 3)})

    for sender, st, headers in m_searches(sock, SEARCHED):
        try:
            mx = max(1, min(int(headers.get("MX", "1")), 5))
        except ValueError:
            continue
        threading.Thread(target=respond, args=(sender, st, random.uniform(0, mx)),
                         daemon=True).start()


if __name__ == "__main__":
    serve(Handler, ssdp)
