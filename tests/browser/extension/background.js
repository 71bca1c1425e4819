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
};
