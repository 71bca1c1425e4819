"""Bad requests from the browser and odd answers from a Cast receiver, through
the real host binary.

Every request names a device on loopback (never none: that would search the
LAN by multicast). Each gets exactly one reply, matched by id; a failure the
host understands carries a code, so a reply with a null code would mean an
answer of an unexpected shape slipped through as an internal error.
"""

import pytest

from faultkit import NS_MEDIA, NS_RECV, FakeCastReceiver, ServingHost, figures, make_cert

APP = "CC1AD845"
LONG = "9" * 100000


@pytest.fixture()
def cert(tmp_path):
    return make_cert(str(tmp_path))


def test_bad_requests_each_get_one_reply(cert):
    receiver = FakeCastReceiver(*cert, "answer")
    good = receiver.location
    refused = "cast://127.0.0.1:1"
    # (request members, expected code; None where the text is the point)
    cases = [
        ({"type": "status", "location": refused}, "device_unreachable"),
        ({"type": "status", "location": "cast://127.0.0.1:99999"}, "device_unreachable"),
        ({"type": "status", "location": "cast://127.0.0.1:-5"}, "device_unreachable"),
        ({"type": "status", "location": "cast://127.0.0.1:" + LONG}, "device_unreachable"),
        ({"type": "status", "location": "cast://"}, "device_unreachable"),
        ({"type": "status", "location": "cast://[::1"}, "device_unreachable"),
        ({"type": "status", "location": "cast://[::1]:1"}, "device_unreachable"),
        ({"type": "status", "location": "cast://" + "a" * 300 + ":1"}, "device_unreachable"),
        ({"type": "status", "location": "file:///etc/passwd"}, "device_unreachable"),
        ({"type": "status", "location": "gopher://127.0.0.1:1/"}, "device_unreachable"),
        ({"type": "status", "location": "http://127.0.0.1:1/desc.xml"}, "device_unreachable"),
        ({"type": "status", "location": "http://127.0.0.1:1/\r\nX-Injected: 1"},
         "device_unreachable"),
        ({"type": "status", "location": "http://u:p@127.0.0.1:1/"}, "device_unreachable"),
        ({"type": "status", "location": "http://127.0.0.1:" + LONG}, "device_unreachable"),
        ({"type": "status", "location": "\u00e9\U0001f4fa"}, "device_unreachable"),
        ({"type": "status", "location": 5}, "bad_request"),
        ({"type": "status", "location": ["cast://127.0.0.1:1"]}, "bad_request"),
        ({"type": "status", "location": {"a": 1}}, "bad_request"),
        ({"type": "control", "location": good, "action": "STOP"}, "bad_request"),
        ({"type": "control", "location": good, "action": 5}, "bad_request"),
        ({"type": "control", "location": good, "action": None}, "bad_request"),
        ({"type": "control", "location": good, "action": "a" * 100000}, "bad_request"),
        ({"type": "control", "location": good}, None),  # "'action'", no code
        ({"type": "control", "location": good, "action": "pause"}, "nothing_playing"),
        ({"type": "cast", "location": good}, None),  # "'url'", no code
        ({"type": "cast", "location": good, "url": 5}, "unsupported_site"),
        ({"type": "cast", "location": good, "url": "javascript:alert(1)"}, "unsupported_site"),
        ({"type": "cast", "location": good, "url": "https://example.com/v.mp4"},
         "unsupported_site"),
        ({"type": "cast", "location": good, "url": "https://x.com/a/status/"}, "unsupported_site"),
        ({"type": 5, "location": good}, "bad_request"),
        ({"type": None, "location": good}, "bad_request"),
        ({"type": ["ping"], "location": good}, "bad_request"),
        ({"type": "PING", "location": good}, "bad_request"),
        ({"type": "ping\u0000", "location": good}, "bad_request"),
        ({"location": good}, "bad_request"),
        ({"type": "settings", "reports": {"deep": [[[[1]]]]}}, "ok"),
        ({"type": "settings", "reports": "x" * 100000}, "ok"),
    ]
    try:
        with ServingHost() as host:
            host.request({"type": "ping", "id": 0})
            idle = host.idle_threads()
            for i, (request, _) in enumerate(cases):
                host.send(dict(request, id="b%d" % i))
            replies = host.replies(len(cases), timeout=60)
            for i, (request, code) in enumerate(cases):
                reply = replies["b%d" % i]
                assert list(reply)[-1] == "id", reply
                if code == "ok":
                    assert reply["ok"] is True, (request, reply)
                    continue
                assert reply["ok"] is False and reply["code"] == code, (request, reply)
            assert replies["b22"]["error"] == "'action'"
            assert replies["b24"]["error"] == "'url'"
            receiver.close()
            host.wait_threads(idle)
            host.assert_clean()
            figures(bad_requests=len(cases))
    finally:
        receiver.close()


def receiver_status(applications):
    return {"type": "RECEIVER_STATUS", "status": {"applications": applications}}


RUNNING = [{"appId": APP, "transportId": "t-1", "sessionId": "s"}]

# name -> (answer to the receiver status request, answer to the media status request)
ODD = {
    "status_number": ({"type": "RECEIVER_STATUS", "status": 5}, None),
    "status_null": ({"type": "RECEIVER_STATUS", "status": None}, None),
    "applications_number": ({"type": "RECEIVER_STATUS", "status": {"applications": 5}}, None),
    "applications_odd_entries": (receiver_status([5, None, "x", [], {"appId": 5}]), None),
    "app_without_transport": (receiver_status([{"appId": APP}]), None),
    "transport_number": (receiver_status([{"appId": APP, "transportId": 7}]), None),
    "transport_empty": (receiver_status([{"appId": APP, "transportId": ""}]), None),
    "payload_array": ([1, 2, 3], None),
    "payload_text": ("RECEIVER_STATUS", None),
    "request_id_text": ("text-id", None),
    "media_status_text": (receiver_status(RUNNING), {"type": "MEDIA_STATUS", "status": "x"}),
    "media_status_numbers": (receiver_status(RUNNING), {"type": "MEDIA_STATUS", "status": [5]}),
    "media_empty_entry": (receiver_status(RUNNING), {"type": "MEDIA_STATUS", "status": [{}]}),
    "player_state_number": (receiver_status(RUNNING),
                            {"type": "MEDIA_STATUS", "status": [{"playerState": 5}]}),
    "session_id_object": (receiver_status(RUNNING), {
        "type": "MEDIA_STATUS",
        "status": [{"playerState": "PLAYING", "mediaSessionId": {"a": [1]}}]}),
    "session_id_missing": (receiver_status(RUNNING),
                           {"type": "MEDIA_STATUS", "status": [{"playerState": "PAUSED"}]}),
    "media_bytes": (receiver_status(RUNNING), b"\x32\x05\xff\xfe{]\x00"),
}


def odd_script(receiver_answer, media_answer):
    def script(ns, payload):
        rid = payload.get("requestId") if isinstance(payload, dict) else None
        answer = receiver_answer if ns == NS_RECV else media_answer
        if ns not in (NS_RECV, NS_MEDIA) or answer is None:
            return []
        if answer == "text-id":
            return [receiver_status(RUNNING) | {"requestId": str(rid)}]
        if isinstance(answer, dict):
            return [dict(answer, requestId=rid)]
        if isinstance(answer, bytes):
            # Field 6 holds bytes that are no JSON, then nothing else.
            return [b"\x22" + bytes([len(ns)]) + ns.encode() + answer]
        return [answer]
    return script


def test_odd_receiver_answers_never_surface_as_internal_errors(cert):
    receivers = {name: FakeCastReceiver(*cert, "scripted", odd_script(*answers))
                 for name, answers in ODD.items()}
    try:
        with ServingHost() as host:
            host.request({"type": "ping", "id": 0})
            idle = host.idle_threads()
            for name, receiver in receivers.items():
                host.send({"type": "status", "location": receiver.location, "id": "s-" + name})
                host.send({"type": "control", "action": "pause", "location": receiver.location,
                           "id": "c-" + name})
            # Some shapes end in the 10 s wait for an answer; status and
            # control of one device run one after the other.
            replies = host.replies(2 * len(receivers), timeout=60)
            outcomes = {}
            for key, reply in replies.items():
                assert reply["ok"] is True or reply["code"] is not None, reply
                outcomes[key] = reply.get("state") or reply.get("code") or "ok"
            for receiver in receivers.values():
                receiver.close()
            host.wait_threads(idle)
            host.assert_clean()
            figures(odd_cast_answers=len(ODD), outcomes=outcomes)
    finally:
        for receiver in receivers.values():
            receiver.close()
