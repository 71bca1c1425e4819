// A Google Cast receiver for the lab, on the npm `castv2` Server (TLS,
// framing, protobuf). It acts as the receiver platform ("receiver-0") and
// as the default media receiver application.
//
// usage: node cast_receiver.js --key KEY --cert CERT [--port 8009] [--host 0.0.0.0]
//
// Prints {"ready": <port>} once listening, then one JSON line per event it saw
// (connect, status, launch, load, command, pong, ...). A contentId that
// contains "/refuse" is answered with LOAD_FAILED.
//
// Like a real receiver it sends its own heartbeat PINGs, broadcasts the
// media status (requestId 0, to "*") when it changes and every second while
// media is loaded, and ends the session a new LOAD replaces with a broadcast
// IDLE/INTERRUPTED before it answers the LOAD.
//
// It keeps the playback position as a real player does (it moves while
// PLAYING, SEEK sets it) and reports it as the media status's currentTime;
// SET_VOLUME changes the level that the receiver status reports. A command
// (SEEK included) for no media or another session is INVALID_REQUEST.
//
// --fetch: like a real receiver, fetch the first bytes of the contentId
//   before playing; a fetch that fails is answered with LOAD_FAILED. The
//   clip's duration is read from those bytes (the MP4 movie header).
// --refuse-all: answer every LOAD with LOAD_FAILED.
"use strict";

const fs = require("fs");

const castv2 = require("castv2");
const proto = require("castv2/lib/proto");
const PacketStreamWrapper = require("castv2/lib/packet-stream-wrapper");

const NS_CONN = "urn:x-cast:com.google.cast.tp.connection";
const NS_HEART = "urn:x-cast:com.google.cast.tp.heartbeat";
const NS_RECV = "urn:x-cast:com.google.cast.receiver";
const NS_MEDIA = "urn:x-cast:com.google.cast.media";
const APP_ID = "CC1AD845";
const TRANSPORT = "web-7";

function arg(name, fallback) {
  const i = process.argv.indexOf("--" + name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

function event(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

// castv2 throws out of its stream handlers on input it cannot parse (and
// on a send to a client that has gone). Guard them so that one bad frame
// drops one connection, never the receiver.
const originalEmit = PacketStreamWrapper.prototype.emit;
PacketStreamWrapper.prototype.emit = function (name, ...args) {
  try {
    return originalEmit.call(this, name, ...args);
  } catch (err) {
    event({ event: "error", where: "packet", message: String(err && err.message) });
    this.stream.destroy();
    return false;
  }
};
process.on("uncaughtException", (err) => {
  event({ event: "error", where: "uncaught", message: String(err && err.message) });
});

const state = {
  running: false,
  sessionId: "a1b2c3",
  // {mediaSessionId, playerState, idleReason, contentId, title, duration,
  //  position (seconds at `since`), since (ms)}
  media: null,
  nextSession: 1,
  volume: { level: 1.0, muted: false },
};

// Where the player is now: it moves on from `position` only while PLAYING.
function currentTime(media) {
  let t = media.position || 0;
  if (media.playerState === "PLAYING") t += (Date.now() - media.since) / 1000;
  if (typeof media.duration === "number") t = Math.min(t, media.duration);
  return t;
}

// Freezes the position before a change of state.
function settle(media) {
  media.position = currentTime(media);
  media.since = Date.now();
}

// The duration in the movie header ("mvhd") of an MP4's first bytes, or undefined.
function mp4Duration(bytes) {
  const at = bytes.indexOf("mvhd");
  if (at < 0 || at + 40 > bytes.length) return undefined;
  const version = bytes[at + 4];
  const scale = bytes.readUInt32BE(at + (version === 1 ? 24 : 16));
  const length = version === 1 ? Number(bytes.readBigUInt64BE(at + 28)) : bytes.readUInt32BE(at + 20);
  return scale > 0 ? length / scale : undefined;
}

function receiverStatus(requestId) {
  const apps = [{ appId: "E8C28D3C", displayName: "Backdrop", transportId: "backdrop-1" }];
  if (state.running) {
    apps.push({
      appId: APP_ID,
      displayName: "Default Media Receiver",
      sessionId: state.sessionId,
      transportId: TRANSPORT,
      namespaces: [{ name: NS_MEDIA }],
    });
  }
  return {
    requestId: requestId,
    status: { applications: apps, volume: state.volume },
    type: "RECEIVER_STATUS",
  };
}

function mediaStatus(requestId) {
  const list = [];
  if (state.media) {
    const m = { mediaSessionId: state.media.mediaSessionId, playerState: state.media.playerState,
                currentTime: currentTime(state.media), media: { contentId: state.media.contentId } };
    if (typeof state.media.duration === "number") m.media.duration = state.media.duration;
    if (state.media.idleReason) m.idleReason = state.media.idleReason;
    list.push(m);
  }
  return { type: "MEDIA_STATUS", status: list, requestId: requestId };
}

// Fetches the first bytes of a media address; calls done(ok, detail).
function fetchStart(address, done) {
  let finished = false;
  const finish = (ok, detail, duration) => {
    if (!finished) {
      finished = true;
      done(ok, detail, duration);
    }
  };
  let url;
  try {
    url = new URL(address);
  } catch (err) {
    finish(false, "bad address");
    return;
  }
  const lib = url.protocol === "https:" ? require("https") : require("http");
  const req = lib.get(url, { headers: { Range: "bytes=0-65535" }, timeout: 5000 }, (res) => {
    const ok = res.statusCode >= 200 && res.statusCode < 300;
    const chunks = [];
    let kept = 0;
    res.on("data", (chunk) => {
      if (kept < 65536) {
        chunks.push(chunk);
        kept += chunk.length;
      }
    });
    res.on("end", () => finish(ok, "HTTP " + res.statusCode, mp4Duration(Buffer.concat(chunks))));
    res.on("error", (err) => finish(false, err.message));
  });
  req.on("timeout", () => req.destroy(new Error("timed out")));
  req.on("error", (err) => finish(false, err.message));
}

function startPlaying(p, media, reply, broadcast, duration) {
  if (state.media && state.media.playerState !== "IDLE") {
    // The replaced session ends first, as real receivers report it.
    state.media.playerState = "IDLE";
    state.media.idleReason = "INTERRUPTED";
    event({ event: "interrupted", mediaSessionId: state.media.mediaSessionId });
    broadcast(mediaStatus(0));
  }
  const session = state.nextSession++;
  state.media = { mediaSessionId: session, playerState: "BUFFERING",
                  contentId: media.contentId, title: (media.metadata || {}).title,
                  duration: duration, position: 0, since: Date.now() };
  reply(mediaStatus(p.requestId));
  setTimeout(() => {
    if (!state.media || state.media.mediaSessionId !== session) return;
    settle(state.media);
    state.media.playerState = "PLAYING";
    broadcast(mediaStatus(0));
  }, 300);
}

function start() {
  const server = new castv2.Server({
    key: fs.readFileSync(arg("key")),
    cert: fs.readFileSync(arg("cert")),
  });
  const pings = new Map();

  function send(clientId, src, dst, ns, payload) {
    try {
      server.send(clientId, src, dst, ns, JSON.stringify(payload));
    } catch (err) {
      event({ event: "error", where: "send", message: String(err && err.message) });
    }
  }

  server.server.on("tlsClientError", (err) => {
    event({ event: "error", where: "tls", message: String(err && err.message) });
  });
  server.server.on("secureConnection", (socket) => {
    socket.on("error", (err) => event({ event: "error", where: "socket", message: err.message }));
    socket.on("close", () => {
      const id = [socket.remoteAddress, socket.remotePort].join(":");
      clearInterval(pings.get(id));
      pings.delete(id);
      attached.delete(id);
      event({ event: "disconnect" });
    });
  });

  // Media status broadcasts go to "*" on every connection with a sender
  // attached to the application.
  const attached = new Map(); // clientId -> Set of sender ids
  function broadcast(payload) {
    for (const [clientId, senders] of attached) {
      if (senders.size) send(clientId, TRANSPORT, "*", NS_MEDIA, payload);
    }
  }
  // Unprompted, as real receivers do while media is loaded.
  const ticker = setInterval(() => {
    if (state.media) broadcast(mediaStatus(0));
  }, 1000);

  server.on("message", (clientId, src, dst, ns, data) => {
    let p;
    try {
      p = JSON.parse(data);
    } catch (err) {
      event({ event: "error", where: "json", message: err.message });
      return;
    }
    const reply = (payload, namespace) => send(clientId, dst, src, namespace || ns, payload);

    if (ns === NS_CONN) {
      event({ event: "connect", src: src, dst: dst, type: p.type });
      if (dst === TRANSPORT) {
        if (p.type === "CLOSE") {
          if (attached.has(clientId)) attached.get(clientId).delete(src);
        } else {
          if (!attached.has(clientId)) attached.set(clientId, new Set());
          attached.get(clientId).add(src);
        }
      }
      // Real receivers keep their own heartbeat going, from this source id.
      if (dst === "receiver-0" && !pings.has(clientId)) {
        pings.set(clientId, setInterval(() => {
          send(clientId, "Tr@n$p0rt-0", src, NS_HEART, { type: "PING" });
        }, 400));
      }
      return;
    }
    if (ns === NS_HEART) {
      if (p.type === "PING") reply({ type: "PONG" });
      event({ event: p.type === "PONG" ? "pong" : "ping", src: src, dst: dst });
      return;
    }
    if (ns === NS_RECV) {
      if (p.type === "GET_STATUS") {
        event({ event: "receiver_status", requestId: p.requestId });
        reply(receiverStatus(p.requestId));
      } else if (p.type === "SET_VOLUME") {
        const level = (p.volume || {}).level;
        event({ event: "volume", level: level, requestId: p.requestId });
        if (typeof level !== "number" || !(level >= 0 && level <= 1)) {
          reply({ type: "INVALID_REQUEST", reason: "INVALID_PARAMS", requestId: p.requestId });
          return;
        }
        state.volume = { level: level, muted: false };
        reply(receiverStatus(p.requestId));
      } else if (p.type === "LAUNCH") {
        event({ event: "launch", appId: p.appId, requestId: p.requestId });
        setTimeout(() => {
          state.running = p.appId === APP_ID || state.running;
          reply(receiverStatus(p.requestId));
        }, 200);
      }
      return;
    }
    if (ns === NS_MEDIA) {
      if (dst !== TRANSPORT) {
        event({ event: "error", where: "media", message: "media message to " + dst });
        return;
      }
      if (p.type === "GET_STATUS") {
        event({ event: "media_status", requestId: p.requestId });
        reply(mediaStatus(p.requestId));
      } else if (p.type === "LOAD") {
        const media = p.media || {};
        event({ event: "load", requestId: p.requestId, autoplay: p.autoplay,
                contentId: media.contentId, contentType: media.contentType,
                streamType: media.streamType, title: (media.metadata || {}).title });
        if (String(media.contentId).includes("/refuse") || process.argv.includes("--refuse-all")) {
          reply({ type: "LOAD_FAILED", requestId: p.requestId });
          return;
        }
        if (process.argv.includes("--fetch")) {
          fetchStart(String(media.contentId), (ok, detail, duration) => {
            event({ event: "fetch", contentId: media.contentId, ok: ok, detail: detail,
                    duration: duration });
            if (!ok) {
              reply({ type: "LOAD_FAILED", requestId: p.requestId });
              return;
            }
            startPlaying(p, media, reply, broadcast, duration);
          });
          return;
        }
        startPlaying(p, media, reply, broadcast);
      } else if (["PAUSE", "PLAY", "STOP", "SEEK"].includes(p.type)) {
        event({ event: "command", type: p.type, mediaSessionId: p.mediaSessionId,
                requestId: p.requestId, currentTime: p.currentTime });
        if (!state.media || p.mediaSessionId !== state.media.mediaSessionId) {
          reply({ type: "INVALID_REQUEST", reason: "INVALID_MEDIA_SESSION_ID",
                  requestId: p.requestId });
          return;
        }
        if (p.type === "SEEK") {
          if (typeof p.currentTime !== "number" || p.currentTime < 0) {
            reply({ type: "INVALID_REQUEST", reason: "INVALID_PARAMS", requestId: p.requestId });
            return;
          }
          state.media.position = typeof state.media.duration === "number"
            ? Math.min(p.currentTime, state.media.duration) : p.currentTime;
          state.media.since = Date.now();
          reply(mediaStatus(p.requestId));
          broadcast(mediaStatus(0));
        } else if (p.type === "STOP") {
          state.media.playerState = "IDLE";
          state.media.idleReason = "CANCELLED";
          reply(mediaStatus(p.requestId));
          broadcast(mediaStatus(0));
          state.media = null;
        } else {
          settle(state.media);
          state.media.playerState = p.type === "PAUSE" ? "PAUSED" : "PLAYING";
          reply(mediaStatus(p.requestId));
        }
      }
    }
  });

  const port = Number(arg("port", "8009"));
  server.listen(port, arg("host", "0.0.0.0"), () => event({ ready: port }));
  process.on("SIGTERM", () => {
    clearInterval(ticker);
    server.close();
    process.exit(0);
  });
}

// castv2 loads its .proto asynchronously: listen only once it can encode.
function whenProtoLoaded(done, triesLeft) {
  try {
    proto.CastMessage.serialize({ protocolVersion: 0, sourceId: "a", destinationId: "b",
                                  namespace: "c", payloadType: 0, payloadUtf8: "{}" });
    done();
  } catch (err) {
    if (triesLeft <= 0) throw err;
    setTimeout(() => whenProtoLoaded(done, triesLeft - 1), 20);
  }
}

whenProtoLoaded(start, 250);
