// Helpers that the browser test calls inside this service worker. Each
// returns what the extension saw, so the test can check it from outside.
const HOST = "com.lumeway.host";

globalThis.lumeway = {
  // One request through chrome.runtime.sendNativeMessage (a host per call).
  async oneShot(message) {
    return await chrome.runtime.sendNativeMessage(HOST, message);
  },

  // Sends every message on one connectNative port, collects the replies
  // until one per message has come or the time is up, then disconnects.
  portExchange(messages, timeoutMs) {
    return new Promise((resolve) => {
      const replies = [];
      let disconnected = null;
      const port = chrome.runtime.connectNative(HOST);
      const finish = () => {
        clearTimeout(timer);
        try {
          port.disconnect();
        } catch (e) {
          // already gone
        }
        resolve({ replies, disconnected });
      };
      const timer = setTimeout(finish, timeoutMs);
      port.onMessage.addListener((reply) => {
        replies.push(reply);
        if (replies.length === messages.length) finish();
      });
      port.onDisconnect.addListener(() => {
        disconnected = chrome.runtime.lastError ? chrome.runtime.lastError.message : "closed";
        finish();
      });
      for (const m of messages) port.postMessage(m);
    });
  },

  // Opens a port, waits for the reply to one message and keeps the port (and
  // so the host) open until releasePort, so the test can look at the host's
  // process. Answers the reply, or null when none came in time.
  holdPort(message, timeoutMs) {
    return new Promise((resolve) => {
      const port = chrome.runtime.connectNative(HOST);
      globalThis.lumewayHeldPort = port;
      const timer = setTimeout(() => resolve(null), timeoutMs);
      port.onMessage.addListener((reply) => {
        clearTimeout(timer);
        resolve(reply);
      });
      port.onDisconnect.addListener(() => {
        clearTimeout(timer);
        resolve(null);
      });
      port.postMessage(message);
    });
  },

  releasePort() {
    const port = globalThis.lumewayHeldPort;
    globalThis.lumewayHeldPort = null;
    if (port) port.disconnect();
  },
};
