// Casts through a real Chromium and keeps the browser open while the channel
// is closed, so the lab test can watch what the TV receives afterwards.
//
// Run inside the lab's host namespace. Environment:
//   LUMEWAY_HOST   the host binary; LUMEWAY_DATA_DIR, SSL_CERT_FILE pass to it
//   CAST_LOCATION  the device's location; CAST_PAGE the X post address
//   CAST_MODE      "oneshot" (sendNativeMessage) or "port" (connectNative)
//   HOLD_SECONDS   how long the browser stays open after the reply
// Prints one JSON line: {"reply": ..., "closed_at": <epoch seconds>}.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { extensionId } from "./extension_id.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const EXTENSION_DIR = path.join(HERE, "extension");
const HOST = path.resolve(process.env.LUMEWAY_HOST);
const HOLD_MS = Number(process.env.HOLD_SECONDS || "40") * 1000;

const manifest = JSON.parse(fs.readFileSync(path.join(EXTENSION_DIR, "manifest.json"), "utf8"));
const id = extensionId(manifest.key);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "lumeway-keep-playing-"));
fs.mkdirSync(path.join(profile, "NativeMessagingHosts"));
fs.writeFileSync(
  path.join(profile, "NativeMessagingHosts", "com.lumeway.host.json"),
  JSON.stringify({
    name: "com.lumeway.host",
    description: "Lumeway host (lab test)",
    path: HOST,
    type: "stdio",
    allowed_origins: [`chrome-extension://${id}/`],
  }),
);

const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: false,
  ignoreDefaultArgs: ["--disable-extensions"],
  timeout: 60_000,
  args: [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    `--disable-extensions-except=${EXTENSION_DIR}`, `--load-extension=${EXTENSION_DIR}`,
  ],
});
try {
  const worker =
    context.serviceWorkers().find((w) => w.url().startsWith("chrome-extension://")) ||
    (await context.waitForEvent("serviceworker", { timeout: 30_000 }));
  const message = {
    type: "cast", url: process.env.CAST_PAGE, location: process.env.CAST_LOCATION, id: "keep",
  };
  let reply;
  if (process.env.CAST_MODE === "port") {
    const result = await worker.evaluate(
      ([m, t]) => globalThis.lumeway.portExchange(m, t), [[message], 90_000]);
    reply = result.replies[0];
  } else {
    reply = await worker.evaluate((m) => globalThis.lumeway.oneShot(m), message);
  }
  // After a one-shot reply, or the port's disconnect, the channel is closed.
  console.log(JSON.stringify({ reply, closed_at: Date.now() / 1000 }));
  await new Promise((r) => setTimeout(r, HOLD_MS));
} finally {
  // The serving host keeps the browser's stderr open while it plays, so
  // playwright's wait for the browser's pipes to close would last as long.
  await Promise.race([context.close(), new Promise((r) => setTimeout(r, 10_000))]);
  fs.rmSync(profile, { recursive: true, force: true });
  process.exit(0);
}
