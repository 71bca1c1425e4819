"""A MediaRenderer for lab tests that is as strict as the big-brand TVs.

    strict_tv_renderer.py IP HTTP_PORT

What it does, as public reports tell of Samsung's and LG's TVs:

- Answers an M-SEARCH for MediaRenderer:1 (or ssdp:all, upnp:rootdevice)
  from port 1900. Its description starts with a UTF-8 byte-order mark,
  carries the TV's own extension namespaces and has bytes after </root>.
- Answers ConnectionManager's GetProtocolInfo with a TV's sink list: MP4 with
  a few named profiles, and the other formats a TV plays.
- SetAVTransportURI is refused with UPnP error 716 unless
  - the DIDL's res protocolInfo is http-get, names DLNA.ORG_OP and
    DLNA.ORG_FLAGS, and names no DLNA.ORG_PN that its sink list lacks;
  - a HEAD of the address (asking getcontentFeatures.dlna.org) is answered
    200 with a length, transferMode.dlna.org: Streaming and a
    contentFeatures.dlna.org;
  - a GET without Range (with a TimeSeekRange.dlna.org, as some TVs send) is
    answered 200, not 206, with the same length and the same DLNA headers.
- Play then reads the file as a player does when the index is at the end:
  the box heads from the start with byte ranges, the moov box at the end,
  then a seek into the middle of mdat. Each answer must be a 206 with the
  right Content-Range and the DLNA headers; the state becomes PLAYING once
  the seek has data, STOPPED when any of it fails.

Prints one JSON line per event ({"ready": port} first).
"""

import html
import http.client
import re
import struct
import threading
import urllib.parse
import xml.etree.ElementTree as ET

from renderer_kit import SoapHandler, answer, event, m_searches, serve, ssdp_socket, upnp_error

AVT = "urn:schemas-upnp-org:service:AVTransport:1"
CM = "urn:schemas-upnp-org:service:ConnectionManager:1"
UDN = "uuid:0b3b1a5e-0000-4000-8000-lumewaystrict"
SEARCHED = ("ssdp:all", "upnp:rootdevice", "urn:schemas-upnp-org:device:MediaRenderer:1")
NAME = "[TV] Lab Strict"

SINK = ",".join([
    "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_HD_720p_AAC",
    "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_SD_AAC_MULT5",
    "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520",
    "http-get:*:video/mp4:*",
    "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC",
    "http-get:*:video/x-matroska:*",
    "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3",
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG",
])
SINK_PROFILES = set(re.findall(r"DLNA\.ORG_PN=(\w+)", SINK))

DESCRIPTION = ("\ufeff" + """<?xml version="1.0" encoding="utf-8"?>
<root xmlns="urn:schemas-upnp-org:device-1-0" xmlns:dlna="urn:schemas-dlna-org:device-1-0" \
xmlns:sec="http://www.sec.co.kr/dlna">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <device>
    <deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>
    <dlna:X_DLNADOC>DMR-1.50</dlna:X_DLNADOC>
    <friendlyName>%s</friendlyName>
    <manufacturer>Lab Electronics</manufacturer>
    <modelName>UE55STRICT</modelName>
    <sec:ProductCap>Y2018,WebURIPlayable,SeekTRACK_NR,NavigateInPause</sec:ProductCap>
    <UDN>%s</UDN>
    <serviceList>
      <service>
        <serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>
        <serviceId>urn:upnp-org:serviceId:RenderingControl</serviceId>
        <controlURL>/dmr/upnp/control/RenderingControl1</controlURL>
      </service>
      <service>
        <serviceType>%s</serviceType>
        <serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>
        <controlURL>/dmr/upnp/control/ConnectionManager1</controlURL>
      </service>
      <service>
        <serviceType>%s</serviceType>
        <serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>
        <controlURL>/dmr/upnp/control/AVTransport1</controlURL>
      </service>
    </serviceList>
  </device>
</root>
""" % (NAME, UDN, CM, AVT)).encode("utf-8") + b"\r\n\x00\x00"

CONTROL = {"/dmr/upnp/control/AVTransport1": AVT, "/dmr/upnp/control/ConnectionManager1": CM}
MAX_BOXES = 64
MAX_MOOV = 8 << 20

lock = threading.Lock()
state = {"transport": "NO_MEDIA_PRESENT", "uri": None, "length": None}


class Refused(Exception):
    pass


def argument(body, name):
    m = re.search(r"<%s>(.*?)</%s>" % (name, name), body, re.S)
    return html.unescape(m.group(1)) if m else ""


# -- what the TV checks --------------------------------------------------------

def check_didl(metadata):
    if not metadata:
        raise Refused("no metadata")
    try:
        root = ET.fromstring(metadata)
    except ET.ParseError as e:
        raise Refused("metadata is not XML: %s" % e)
    res = root.find(".//{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}res")
    if res is None:
        raise Refused("no res")
    fields = res.get("protocolInfo", "").split(":", 3)
    if len(fields) != 4 or fields[0] != "http-get":
        raise Refused("protocolInfo %r" % res.get("protocolInfo"))
    params = dict(p.partition("=")[::2] for p in fields[3].split(";") if p)
    if "DLNA.ORG_OP" not in params or "DLNA.ORG_FLAGS" not in params:
        raise Refused("protocolInfo without DLNA.ORG_OP and DLNA.ORG_FLAGS: %r" % fields[3])
    profile = params.get("DLNA.ORG_PN")
    if profile is not None and profile not in SINK_PROFILES:
        raise Refused("profile %s is not in the sink list" % profile)
    return res.get("size")


def request(uri, method, headers):
    parts = urllib.parse.urlsplit(uri)
    if parts.scheme != "http":
        raise Refused("not an http address")
    conn = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=5)
    target = parts.path + ("?" + parts.query if parts.query else "")
    conn.request(method, target, headers=headers)
    return conn, conn.getresponse()


def check_dlna_headers(res, what):
    if (res.getheader("transferMode.dlna.org") or "").lower() != "streaming":
        raise Refused("%s without transferMode.dlna.org: Streaming" % what)
    features = res.getheader("contentFeatures.dlna.org")
    if not features or "DLNA.ORG_OP=" not in features:
        raise Refused("%s without contentFeatures.dlna.org" % what)
    return features


def check_address(uri):
    """The HEAD and the plain GET a strict TV makes before it takes an address."""
    asks = {"getcontentFeatures.dlna.org": "1", "transferMode.dlna.org": "Streaming",
            "User-Agent": "DLNADOC/1.50 SEC_HHP_[TV] Lab Strict/1.0 UPnP/1.0"}
    conn, res = request(uri, "HEAD", asks)
    res.read()
    conn.close()
    if res.status != 200 or not res.getheader("Content-Length"):
        raise Refused("HEAD answered %d, length %r" % (res.status, res.getheader("Content-Length")))
    features = check_dlna_headers(res, "HEAD")
    head = {"event": "head", "status": res.status, "type": res.getheader("Content-Type"),
            "length": res.getheader("Content-Length"), "features": features}
    conn, res = request(uri, "GET", dict(asks, **{"TimeSeekRange.dlna.org": "npt=0-"}))
    try:
        if res.status != 200:
            raise Refused("GET without Range answered %d" % res.status)
        check_dlna_headers(res, "GET")
        if res.getheader("Content-Length") != head["length"]:
            raise Refused("GET length %r, HEAD length %r"
                          % (res.getheader("Content-Length"), head["length"]))
        if res.getheader("Content-Type") != head["type"]:
            raise Refused("GET type %r, HEAD type %r" % (res.getheader("Content-Type"), head["type"]))
        res.read(4096)
    finally:
        conn.close()
    event(head)
    event({"event": "get", "status": 200})
    return int(head["length"])


# -- playing: the index at the end, then a seek ---------------------------------

def ranged(uri, first, last, total, limit=MAX_MOOV):
    headers = {"Range": "bytes=%d-%s" % (first, "" if last is None else last)}
    conn, res = request(uri, "GET", headers)
    try:
        end = total - 1 if last is None else last
        expected = "bytes %d-%d/%d" % (first, end, total)
        if res.status != 206 or res.getheader("Content-Range") != expected:
            raise Refused("range %s answered %d %r" % (headers["Range"], res.status,
                                                       res.getheader("Content-Range")))
        check_dlna_headers(res, "ranged GET")
        return res.read(min(end - first + 1, limit))
    finally:
        conn.close()


def play(uri, total):
    boxes = []
    offset = 0
    while offset + 8 <= total and len(boxes) < MAX_BOXES:
        head = ranged(uri, offset, min(offset + 15, total - 1), total)
        size, kind = struct.unpack(">I4s", head[:8])
        if size == 1:
            size = struct.unpack(">Q", head[8:16])[0]
        elif size == 0:
            size = total - offset
        if size < 8:
            raise Refused("box of %d bytes at %d" % (size, offset))
        boxes.append((kind.decode("latin-1"), offset, size))
        offset += size
    kinds = [b[0] for b in boxes]
    if "moov" not in kinds or "mdat" not in kinds:
        raise Refused("boxes %r" % kinds)
    _, moov_at, moov_size = boxes[kinds.index("moov")]
    moov = ranged(uri, moov_at, moov_at + moov_size - 1, total)
    if moov[4:8] != b"moov":
        raise Refused("no moov where the box head said")
    _, mdat_at, mdat_size = boxes[kinds.index("mdat")]
    event({"event": "index", "boxes": kinds, "moov_at": moov_at, "mdat_at": mdat_at,
           "total": total})
    seek_to = mdat_at + mdat_size // 2
    data = ranged(uri, seek_to, None, total, limit=256 << 10)
    event({"event": "seek", "from": seek_to, "bytes": len(data)})


def start_playing(uri, total):
    try:
        play(uri, total)
        outcome = "PLAYING"
    except (Refused, OSError, http.client.HTTPException, struct.error) as e:
        event({"event": "playback_failed", "why": str(e)})
        outcome = "STOPPED"
    with lock:
        if state["transport"] == "TRANSITIONING":
            state["transport"] = outcome


def soap(service, action, body):
    with lock:
        now = state["transport"]
    if service == CM:
        if action == "GetProtocolInfo":
            return answer(CM, action, "<Source></Source><Sink>%s</Sink>" % html.escape(SINK))
        return upnp_error(401, "Invalid Action")
    if action == "GetTransportInfo":
        return answer(AVT, action, "<CurrentTransportState>%s</CurrentTransportState>"
                                   "<CurrentTransportStatus>OK</CurrentTransportStatus>"
                                   "<CurrentSpeed>1</CurrentSpeed>" % now)
    if action == "SetAVTransportURI":
        uri = argument(body, "CurrentURI")
        try:
            size = check_didl(argument(body, "CurrentURIMetaData"))
            length = check_address(uri)
        except (Refused, OSError, http.client.HTTPException) as e:
            event({"event": "refused", "why": str(e)})
            return upnp_error(716, "Resource not found")
        event({"event": "set_uri", "uri": uri, "size": size})
        with lock:
            state.update(uri=uri, length=length, transport="STOPPED")
        return answer(AVT, action)
    if action == "Play":
        with lock:
            if state["uri"] is None:
                return upnp_error(701, "Transition not available")
            state["transport"] = "TRANSITIONING"
            uri, length = state["uri"], state["length"]
        threading.Thread(target=start_playing, args=(uri, length), daemon=True).start()
        return answer(AVT, action)
    if action in ("Pause", "Stop"):
        with lock:
            if state["uri"] is not None:
                state["transport"] = "PAUSED_PLAYBACK" if action == "Pause" else "STOPPED"
        return answer(AVT, action)
    return upnp_error(401, "Invalid Action")


class Handler(SoapHandler):
    def do_GET(self):
        if self.path == "/dmr/SamsungMRDesc.xml":
            self.reply(200, DESCRIPTION)
        else:
            self.reply(404, b"")

    def do_POST(self):
        body, named, action = self.read_call()
        service = CONTROL.get(self.path)
        if service is None or not action or named != service:
            self.reply(404, b"")
            return
        event({"event": "soap", "action": action})
        status, text = soap(service, action, body)
        self.reply(status, text)


def ssdp(ip, port):
    sock = ssdp_socket(ip)
    for sender, st, _ in m_searches(sock, SEARCHED):
        reply = ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
                 "LOCATION: http://%s:%d/dmr/SamsungMRDesc.xml\r\n"
                 "SERVER: SHP, UPnP/1.0, Samsung UPnP SDK/1.0\r\n"
                 "ST: %s\r\nUSN: %s::%s\r\n\r\n" % (ip, port, st, UDN, st))
        sock.sendto(reply.encode(), sender)


if __name__ == "__main__":
    serve(Handler, ssdp)
