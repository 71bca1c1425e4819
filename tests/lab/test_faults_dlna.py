"""DLNA renderers that misbehave, met through the real host binary.

Every renderer is a loopback server ("http://127.0.0.1:<port>/desc.xml") that
breaks in one way: it vanishes after its description was read, hangs, drips,
sends an entity bomb or an external entity, or answers with 50 MB. One host
process asks them all for their status at once; each gets its own error
reply within the host's time-outs (8 s for a description, 10 s for a SOAP
request, both on the whole exchange), memory stays bounded, nothing is ever
fetched on an entity's behalf, and the host is back to idle afterwards.
"""

import threading
import time

import pytest

from faultkit import (RawHttpServer, ServingHost, description, figures, http_answer,
                      send_quietly, settle_memory, transport_info)

FIFTY_MB = 50 * 1024 * 1024
UNREACHABLE = ("cannot reach the selected TV (is it on and in the same network?)",
               "device_unreachable")


def bomb_doctype():
    entities = ['<!ENTITY a0 "lol">'] + [
        '<!ENTITY a%d "%s">' % (i, ("&a%d;" % (i - 1)) * 10) for i in range(1, 10)]
    return "<!DOCTYPE root [%s]>" % "".join(entities)


def stream_body(sock, total, first=b"", stop=None):
    """Sends `first` then filler up to `total` bytes, until the peer leaves."""
    if not send_quietly(sock, first):
        return 0
    sent = len(first)
    piece = b"x" * 65536
    while sent < total and not (stop and stop.is_set()):
        if not send_quietly(sock, piece[:min(len(piece), total - sent)]):
            break
        sent += len(piece)
    return sent


class FaultyRenderers:
    """One loopback server per fault, plus a server that entities would hit."""

    def __init__(self):
        self.stop = threading.Event()
        self.leak = RawHttpServer(lambda req, sock: sock.sendall(http_answer(200, "leaked")))
        self.sent = {}
        leak_url = self.leak.url("/leak")
        self.cases = {
            # name: (description doctype or None for a custom description, SOAP behaviour)
            "gone": self._renderer(soap="unused", on_description=self._vanish),
            "hang": self._renderer(soap="hang"),
            "soap_drip": self._renderer(soap="drip"),
            "soap_huge": self._renderer(soap="huge"),
            "soap_huge_chunked": self._renderer(soap="huge_chunked"),
            "soap_huge_error": self._renderer(soap="huge_error"),
            "soap_garbage": self._renderer(soap="garbage"),
            "bomb": self._renderer(doctype=bomb_doctype(), name_text="&a9;"),
            "xxe_entity": self._renderer(
                doctype='<!DOCTYPE root [<!ENTITY e SYSTEM "%s">]>' % leak_url, name_text="&e;"),
            "xxe_file": self._renderer(
                doctype='<!DOCTYPE root [<!ENTITY e SYSTEM "file:///etc/hostname">]>',
                name_text="&e;"),
            "xxe_parameter": self._renderer(
                doctype='<!DOCTYPE root [<!ENTITY %% p SYSTEM "%s"> %%p;]>' % leak_url),
            "xxe_dtd": self._renderer(doctype='<!DOCTYPE root SYSTEM "%s">' % leak_url),
            "desc_huge": self._renderer(description_mode="huge"),
            "desc_drip": self._renderer(description_mode="drip"),
        }

    def location(self, case):
        return self.cases[case].url("/desc.xml")

    def close(self):
        self.stop.set()
        for server in list(self.cases.values()) + [self.leak]:
            server.close()

    # -- behaviours -------------------------------------------------------
    def _vanish(self, server):
        # Gone for good as its description leaves: nobody answers at its address.
        server.close()

    def _drip(self, sock, head, body):
        if not send_quietly(sock, head):
            return
        for i in range(len(body)):
            if self.stop.wait(0.5) or not send_quietly(sock, body[i:i + 1]):
                return

    def _renderer(self, soap="ok", doctype="", name_text=None, description_mode="ok",
                  on_description=None):
        holder = {}

        def handler(req, sock):
            server = holder["server"]
            if req.method == "GET":
                if on_description:
                    on_description(server)
                self._describe(server, sock, doctype, name_text, description_mode)
                return
            self._answer_soap(server, req, sock, soap)

        holder["server"] = RawHttpServer(handler)
        return holder["server"]

    def _describe(self, server, sock, doctype, name_text, mode):
        text = description(doctype=doctype, name_text=name_text).encode()
        if mode == "huge":
            head = ("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                    % FIFTY_MB).encode()
            self.sent["desc_huge"] = stream_body(sock, FIFTY_MB, head + text[:-7], self.stop)
        elif mode == "drip":
            self._drip(sock, b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d"
                       b"\r\n\r\n" % len(text), text)
        else:
            sock.sendall(http_answer(200, text))

    def _answer_soap(self, server, req, sock, soap):
        if soap == "hang":
            self.stop.wait(60)
        elif soap == "drip":
            body = transport_info("PLAYING").encode()
            self._drip(sock, b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body), body)
        elif soap == "huge":
            head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % FIFTY_MB
            first = head + transport_info("PLAYING").encode()
            self.sent[server.port] = stream_body(sock, FIFTY_MB, first, self.stop)
        elif soap == "huge_chunked":
            if not send_quietly(sock, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"):
                return
            chunk = b"10000\r\n" + b"y" * 0x10000 + b"\r\n"
            sent = 0
            while sent < FIFTY_MB and not self.stop.is_set() and send_quietly(sock, chunk):
                sent += 0x10000
            self.sent[server.port] = sent
        elif soap == "huge_error":
            head = b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: %d\r\n\r\n" % FIFTY_MB
            first = head + (b"<s:Envelope><s:Body><s:Fault><detail><UPnPError>"
                            b"<errorCode>718</errorCode><errorDescription>Invalid InstanceID"
                            b"</errorDescription></UPnPError></detail>")
            self.sent[server.port] = stream_body(sock, FIFTY_MB, first, self.stop)
        elif soap == "garbage":
            sock.sendall(http_answer(200, bytes(range(256)) * 64))
        else:
            sock.sendall(http_answer(200, transport_info("STOPPED")))


EXPECTED = {
    # The renderer vanished: the SOAP request finds nobody (a failure of the
    # HTTP client, passed on without a code).
    "gone": (None, None),
    "hang": (None, None),
    "soap_drip": (None, None),
    "soap_huge": ("GetTransportInfo: answer is larger than 1 MiB", None),
    "soap_huge_chunked": ("GetTransportInfo: answer is larger than 1 MiB", None),
    "soap_huge_error": ("GetTransportInfo: UPnP error 718 Invalid InstanceID", "playback_failed"),
    "bomb": UNREACHABLE,
    "xxe_entity": UNREACHABLE,
    "xxe_file": UNREACHABLE,
    "xxe_parameter": UNREACHABLE,
    "xxe_dtd": UNREACHABLE,
    "desc_huge": UNREACHABLE,
    "desc_drip": UNREACHABLE,
}


@pytest.fixture()
def renderers():
    r = FaultyRenderers()
    try:
        yield r
    finally:
        r.close()


def test_misbehaving_renderers_get_error_replies_in_bounded_time_and_memory(renderers):
    with ServingHost() as host:
        assert host.request({"type": "ping", "id": 0})["ok"]
        idle_threads, idle_mb = host.idle_threads(), host.rss_mb()

        started = time.time()
        for case in renderers.cases:
            host.send({"type": "status", "location": renderers.location(case), "id": case})
        # Descriptions are read one at a time under the registry's lock (8 s
        # at most each), SOAP requests side by side (10 s at most each).
        replies = host.replies(len(renderers.cases), timeout=90)
        elapsed = time.time() - started

        for case, (error, code) in EXPECTED.items():
            reply = replies[case]
            assert reply["ok"] is False and reply["code"] == code, (case, reply)
            if error:
                assert reply["error"] == error, (case, reply)
            else:
                assert reply["error"], (case, reply)
        # Bytes that are no SOAP answer hold no state word.
        assert replies["soap_garbage"]["ok"] is True
        assert replies["soap_garbage"]["state"] == "UNKNOWN"

        # Nothing was fetched on behalf of an entity, and the bomb did not
        # grow the process: descriptions with a document type are refused.
        assert renderers.leak.hits == []
        assert host.peak_mb() < idle_mb + 64 or host.sanitized(), host.peak_mb()
        # 50 MB answers were cut at their limit, not read to the end.
        assert all(sent < 16 * 1024 * 1024 for sent in renderers.sent.values()), renderers.sent

        # The vanished renderer stays unreachable; the host serves on.
        again = host.request({"type": "status", "location": renderers.location("gone"),
                              "id": "again"}, timeout=30)
        assert again["ok"] is False and again["id"] == "again"
        assert host.request({"type": "ping", "id": "end"})["ok"]

        renderers.close()
        host.wait_threads(idle_threads)
        settle_memory(host, idle_mb, 32, "after the DLNA faults")
        host.assert_clean()
        figures(dlna_faults=len(renderers.cases), dlna_fault_seconds=round(elapsed, 1),
                peak_mb=round(host.peak_mb(), 1), idle_mb=round(idle_mb, 1))
