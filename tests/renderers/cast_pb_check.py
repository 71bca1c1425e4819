"""Reads Cast frames written by the host with the protobuf definitions that
python3-pychromecast ships, an encoder and decoder independent of ours.

usage: cast_pb_check.py FRAMES_IN FRAMES_OUT

For every frame of FRAMES_IN it prints one JSON line with the decoded fields
and whether protobuf's own serialisation of the message gives back exactly the
bytes we wrote. Into FRAMES_OUT it writes, for each, a reply encoded by
protobuf (source and destination swapped, a non-ASCII payload) for the host to
decode in turn. Exit status 2 when the module cannot be imported.
"""

import json
import struct
import sys

try:
    from pychromecast import cast_channel_pb2
except Exception as exc:  # pragma: no cover - reported to the caller
    print("cannot import cast_channel_pb2: %s" % exc, file=sys.stderr)
    sys.exit(2)


def frames(data):
    i = 0
    while i < len(data):
        (n,) = struct.unpack(">I", data[i:i + 4])
        yield data[i + 4:i + 4 + n]
        i += 4 + n


def main(src, dst):
    with open(src, "rb") as f:
        data = f.read()
    out = bytearray()
    for body in frames(data):
        msg = cast_channel_pb2.CastMessage.FromString(body)
        print(json.dumps({
            "protocol_version": msg.protocol_version,
            "source_id": msg.source_id,
            "destination_id": msg.destination_id,
            "namespace": msg.namespace,
            "payload_type": msg.payload_type,
            "payload_utf8": msg.payload_utf8,
            "has_binary": msg.HasField("payload_binary"),
            "same_bytes": msg.SerializeToString() == body,
        }))
        reply = cast_channel_pb2.CastMessage()
        reply.protocol_version = cast_channel_pb2.CastMessage.CASTV2_1_0
        reply.source_id = msg.destination_id
        reply.destination_id = msg.source_id
        reply.namespace = msg.namespace
        reply.payload_type = cast_channel_pb2.CastMessage.STRING
        reply.payload_utf8 = json.dumps({"type": "ECHO", "text": "caf\u00e9 \u2603",
                                         "of": json.loads(msg.payload_utf8)},
                                        ensure_ascii=False)
        raw = reply.SerializeToString()
        out += struct.pack(">I", len(raw)) + raw
    with open(dst, "wb") as f:
        f.write(bytes(out))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
