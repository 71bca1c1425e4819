"""Load on the browser channel, through the real host binary.

1000 "status" requests are sent at once to a loopback renderer that holds
every answer until all 1000 SOAP requests have arrived, so all of them are in
flight in the host together (one worker thread each). Meanwhile the host still
answers a "ping" at once. Then every reply arrives, matched by id, and the
host's threads and memory return to their idle level; a second round shows
that nothing grows from round to round.
"""

import threading
import time

from faultkit import (RawHttpServer, ServingHost, description, figures, http_answer,
                      settle_memory, transport_info)

IN_FLIGHT = 1000


class HoldingRenderer:
    """Answers GetTransportInfo once `count` of them wait, or after holding
    one for 8 s (the host gives up after 10 s: a slow sanitizer build may not
    reach the count in time)."""

    HOLD_SECONDS = 8

    def __init__(self):
        self.count = 1
        self.lock = threading.Lock()
        self.waiting = 0
        self.most_waiting = 0
        self.release = threading.Event()
        self.server = RawHttpServer(self._handle, backlog=2048)
        self.location = self.server.url("/desc.xml")

    def start_round(self, count):
        with self.lock:
            self.count = count
            self.waiting = 0
            self.most_waiting = 0
            self.release.clear()

    def _handle(self, req, sock):
        if req.method == "GET":
            sock.sendall(http_answer(200, description()))
            return
        if req.soap_action() != "GetTransportInfo":
            # A status also asks for the position: held are the state requests.
            sock.sendall(http_answer(200, transport_info("PLAYING")))
            return
        with self.lock:
            self.waiting += 1
            self.most_waiting = max(self.most_waiting, self.waiting)
            if self.waiting >= self.count:
                self.release.set()
        self.release.wait(self.HOLD_SECONDS)
        sock.sendall(http_answer(200, transport_info("PLAYING")))

    def close(self):
        self.release.set()
        self.server.close()


def one_round(host, renderer, label):
    renderer.start_round(IN_FLIGHT)
    for i in range(IN_FLIGHT):
        host.send({"type": "status", "location": renderer.location, "id": "%s-%d" % (label, i)})
    # The main thread only reads and starts workers: a ping is not held up.
    host.send({"type": "ping", "id": label + "-ping"})

    def collect():
        return host.replies(IN_FLIGHT + 1, timeout=120)

    started = time.time()
    replies, peak = host.peak_threads_during(collect)
    elapsed = time.time() - started
    order = list(replies)
    assert order.index(label + "-ping") < IN_FLIGHT // 2, "the ping waited behind the load"
    bad = [r for k, r in replies.items()
           if k != label + "-ping" and (r["ok"] is not True or r["state"] != "PLAYING")]
    assert not bad, bad[:3]
    # All of them were in flight together (on sanitizer builds, which start
    # threads far more slowly, most of them).
    assert renderer.most_waiting == IN_FLIGHT or (
        host.sanitized() and renderer.most_waiting >= IN_FLIGHT // 4), renderer.most_waiting
    return peak, elapsed, renderer.most_waiting


def test_thousand_requests_in_flight_then_back_to_idle():
    renderer = HoldingRenderer()
    try:
        with ServingHost() as host:
            # The device object is made (its description read) before the bursts.
            renderer.start_round(1)
            assert host.request({"type": "status", "location": renderer.location, "id": 0},
                                timeout=30)["state"] == "PLAYING"
            idle_threads, idle_mb = host.idle_threads(), host.rss_mb()
            peak1, secs1, together1 = one_round(host, renderer, "a")
            host.wait_threads(idle_threads)
            settle_memory(host, idle_mb, 96, "after 1000 requests")
            after1 = host.rss_mb()
            peak2, secs2, together2 = one_round(host, renderer, "b")
            host.wait_threads(idle_threads)
            settle_memory(host, after1, 16, "after a second 1000 requests")
            host.assert_clean()
            figures(channel_in_flight=IN_FLIGHT, rounds=2, held_together=[together1, together2], peak_threads=max(peak1, peak2),
                    idle_threads=idle_threads, idle_mb=round(idle_mb, 1),
                    after_round1_mb=round(after1, 1), after_round2_mb=round(host.rss_mb(), 1),
                    seconds=[round(secs1, 1), round(secs2, 1)])
    finally:
        renderer.close()
