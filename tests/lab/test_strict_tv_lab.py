"""End to end: a renderer as strict as the big-brand TVs (strict_tv_renderer.py),
found, described and played through the host and its proxy.

Three namespaces on one bridge: "tv" runs the strict renderer, "origin" the X
syndication and video hosts (nginx with a test CA), "host" the real host.
The video has its index (moov) at the end, so the TV must read the end of
the file and seek with byte ranges through the proxy.
"""

import json
import os
import subprocess
import sys

import labnet
import origin as origin_mod
from conftest import host_binary
from hostchannel import Host
from test_dlna_lab import _need

HERE = os.path.dirname(os.path.abspath(__file__))
RENDERER = os.path.join(HERE, "strict_tv_renderer.py")
RENDERER_PORT = 9197
POST = "1790000000000000029"
FEATURES = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"

# Run in the host's namespace: asks the TV for its sink list, then offers it
# addresses and metadata that it must refuse.
STRICTNESS_PROBE = r"""
import html, json, re, sys, urllib.error, urllib.request
control, proxied, direct, features = sys.argv[1:5]
AVT = "urn:schemas-upnp-org:service:AVTransport:1"
CM = "urn:schemas-upnp-org:service:ConnectionManager:1"

def call(url, service, action, args):
    body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/'
            'envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="%s"><InstanceID>0</InstanceID>%s</u:%s></s:Body></s:Envelope>'
            % (action, service, args, action))
    req = urllib.request.Request(url, body.encode(), {
        "Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": '"%s#%s"' % (service, action)})
    try:
        with urllib.request.urlopen(req, timeout=10) as res:
            return res.status, res.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()

def didl(url, info):
    return ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" '
            'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/"><item id="0" parentID="-1" '
            'restricted="1"><dc:title>t</dc:title><upnp:class>object.item.videoItem</upnp:class>'
            '<res protocolInfo="http-get:*:video/mp4:%s">%s</res></item></DIDL-Lite>'
            % (info, html.escape(url)))

out = {}
status, text = call(control.replace("AVTransport1", "ConnectionManager1"), CM,
                    "GetProtocolInfo", "")
out["sink"] = html.unescape(re.search(r"<Sink>(.*?)</Sink>", text, re.S).group(1))
offers = {"plain fourth field": (proxied, "*"),
          "unknown profile": (proxied, "DLNA.ORG_PN=MPEG_TS_HD_NA;" + features),
          "no DLNA headers": (direct, features),
          "ours": (proxied, features)}
for name, (url, info) in offers.items():
    args = ("<CurrentURI>%s</CurrentURI><CurrentURIMetaData>%s</CurrentURIMetaData>"
            % (html.escape(url), html.escape(didl(url, info))))
    status, text = call(control, AVT, "SetAVTransportURI", args)
    code = re.search(r"<errorCode>(\d+)</errorCode>", text)
    out[name] = [status, code.group(1) if code else None]
print(json.dumps(out))
"""


def read_events(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.startswith("{")]


def make_mp4_index_at_end(path):
    # Without +faststart ffmpeg writes the moov box after the media data.
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=duration=4:size=320x180:rate=25", "-pix_fmt", "yuv420p",
                    "-c:v", "libx264", "-preset", "ultrafast", path], check=True, timeout=60)


def test_strict_tv_plays_a_post_through_the_proxy(tmp_path):
    _need("nginx", "openssl", "ffmpeg")
    names = {origin_mod.SYNDICATION_HOST: "origin", origin_mod.VIDEO_HOST: "origin"}
    with labnet.Lab(["host", "origin", "tv"], hostnames=names) as lab:
        origin = origin_mod.Origin(lab, "origin", str(tmp_path / "origin"))
        os.makedirs(os.path.join(origin.root, "v", "720"), exist_ok=True)
        clip = os.path.join(origin.root, "v", "720", "tail.mp4")
        make_mp4_index_at_end(clip)
        length = os.path.getsize(clip)
        origin.add_syndication(POST, json.dumps({
            "text": "Strict", "mediaDetails": [{"type": "video", "video_info": {"variants": [
                {"content_type": "application/x-mpegURL",
                 "url": "https://video.twimg.com/v/720/pl.m3u8"},
                {"bitrate": 832000, "content_type": "video/mp4",
                 "url": "https://video.twimg.com/v/720/tail.mp4"}]}}]}))
        origin.start()
        events_path = str(tmp_path / "tv.jsonl")
        lab.popen("tv", [sys.executable, RENDERER, lab.ip("tv"), str(RENDERER_PORT)],
                  stdout=open(events_path, "w"), stderr=subprocess.STDOUT)
        labnet.wait_for_port(lab, "tv", RENDERER_PORT)
        location = "http://%s:%d/dmr/SamsungMRDesc.xml" % (lab.ip("tv"), RENDERER_PORT)

        host = Host(host_binary(), prefix_cmd=lab.cmd("host", []),
                    env={"SSL_CERT_FILE": origin.ca})
        try:
            # Listed although its description has a byte-order mark and bytes after </root>.
            devices = host.request({"type": "devices", "id": 1}, timeout=30)
            assert [(d["location"], d["name"], d["kind"]) for d in devices["devices"]] == [
                (location, "[TV] Lab Strict", "DLNA")], devices
            reply = host.request({"type": "cast", "url": "https://x.com/lab/status/" + POST,
                                  "location": location, "id": 2}, timeout=60)
            assert reply == {"ok": True, "tv": "[TV] Lab Strict", "id": 2}, (
                reply, read_events(events_path))
            status = host.request({"type": "status", "location": location, "id": 3})
            assert status["state"] == "PLAYING", status
            # Cast again: the proxy now knows the length and the DIDL names it.
            reply = host.request({"type": "cast", "url": "https://x.com/lab/status/" + POST,
                                  "location": location, "id": 4}, timeout=60)
            assert reply["ok"] is True, (reply, read_events(events_path))
        finally:
            host.kill()

        got = read_events(events_path)
        assert not [e for e in got if e.get("event") in ("refused", "playback_failed")], got
        assert [e for e in got if e.get("event") == "head"] == 2 * [
            {"event": "head", "status": 200, "type": "video/mp4", "length": str(length),
             "features": FEATURES}], got
        index = [e for e in got if e.get("event") == "index"]
        assert len(index) == 2 and index[0]["total"] == length, got
        assert index[0]["boxes"][-1] == "moov" and index[0]["moov_at"] > index[0]["mdat_at"]
        seeks = [e for e in got if e.get("event") == "seek"]
        assert len(seeks) == 2 and seeks[0]["bytes"] > 0, got
        set_uri = [e for e in got if e.get("event") == "set_uri"]
        assert [e["size"] for e in set_uri] == [None, str(length)], set_uri

        # Every request reached the origin through the proxy, Range unchanged;
        # the TV's time seek did not.
        log = [line for line in origin.log_lines() if "/v/720/tail.mp4" in line]
        assert len(log) >= 5, log
        assert "npt=" not in "\n".join(log)

        # The TV is as strict as it claims: what the host used to send is refused.
        assert set_uri[0]["uri"].startswith("http://%s:" % lab.ip("host"))
        control = "http://%s:%d/dmr/upnp/control/AVTransport1" % (lab.ip("tv"), RENDERER_PORT)
        direct = "http://%s/v/720/tail.mp4" % origin_mod.VIDEO_HOST
        out = lab.run("host", [sys.executable, "-c", STRICTNESS_PROBE, control,
                               set_uri[0]["uri"], direct, FEATURES], timeout=60).stdout
        result = json.loads(out)
        assert "DLNA.ORG_PN=AVC_MP4_MP_HD_720p_AAC" in result["sink"]
        assert result["plain fourth field"] == [500, "716"], result
        assert result["unknown profile"] == [500, "716"], result
        assert result["no DLNA headers"] == [500, "716"], result
        assert result["ours"][0] == 200, result
