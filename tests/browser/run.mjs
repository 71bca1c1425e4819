// Real-browser test of the native-messaging path: Debian's Chromium, headless
// and kept off the network, loads the test extension, which talks to
// lumeway-host through chrome.runtime.sendNativeMessage and connectNative.
//
// Only requests that stay on this machine are sent: nothing here starts a
// device discovery (no "devices", "status", "control" or "cast"), because
// those multicast on the LAN and belong in the namespace lab.
//
// Environment: LUMEWAY_HOST (default build/lumeway-host), CHROMIUM (default
// /usr/bin/chromium), LUMEWAY_KEEP_TEMP=1 keeps the temporary folder.
//
// LUMEWAY_MANIFEST=system tests an installed host: the profile gets no
// manifest, so Chromium must find the host through the system folder, whose
// manifest must name LUMEWAY_HOST. The host then runs without the recording
// wrapper (it inherits its data folder from Chromium's environment), so the
// checks of its exit status are replaced by a check of the process that
// serves a port.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { extensionId } from "./extension_id.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, "..", "..");
const HOST = path.resolve(process.env.LUMEWAY_HOST || path.join(ROOT, "build", "lumeway-host"));
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const EXTENSION_DIR = path.join(HERE, "extension");
const HOST_NAME = "com.lumeway.host";
const WHOLE_RUN_MS = 180_000;
const SYSTEM_MANIFEST = process.env.LUMEWAY_MANIFEST === "system";
const SYSTEM_MANIFEST_DIR = "/etc/chromium/native-messaging-hosts";

export { extensionId };

function shellQuote(text) {
  return "'" + text.replaceAll("'", "'\\''") + "'";
}

// Chromium starts this in place of the host. It records each run and the
// host's exit status, so the test can tell a host that ended by itself from
// one that Chromium had to kill (the kill reaches this script first).
function writeWrapper(work, runs, dataDir) {
  const wrapper = path.join(work, "lumeway-host-wrapper.sh");
  const script = `#!/bin/sh
runs=${shellQuote(runs)}
echo "$*" > "$runs/started.$$"
LUMEWAY_DATA_DIR=${shellQuote(dataDir)} LUMEWAY_UPDATE_URL= LUMEWAY_SERVER= \\
  ${shellQuote(HOST)} "$@" 2>>"$runs/host.log"
echo $? > "$runs/exit.$$.tmp" && mv "$runs/exit.$$.tmp" "$runs/exit.$$"
`;
  fs.writeFileSync(wrapper, script, { mode: 0o755 });
  return wrapper;
}

// The processes of LUMEWAY_HOST started with this run's data folder.
function hostProcesses(dataDir) {
  const host = fs.realpathSync(HOST);
  const found = [];
  for (const pid of fs.readdirSync("/proc").filter((f) => /^[0-9]+$/.test(f))) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) !== host) continue;
      const env = fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (env.includes(`LUMEWAY_DATA_DIR=${dataDir}`)) found.push(pid);
    } catch {
      // ended meanwhile, or not ours to read
    }
  }
  return found;
}

// The system manifest must start HOST for the test extension, and nothing in
// the profile may shadow it.
function checkSystemManifest(id, profile) {
  const file = path.join(SYSTEM_MANIFEST_DIR, `${HOST_NAME}.json`);
  assert.ok(fs.existsSync(file), `no ${file}: install the package first`);
  const manifest = JSON.parse(fs.readFileSync(file, "utf8"));
  assert.equal(manifest.name, HOST_NAME);
  assert.equal(manifest.path, HOST, `${file} names another host`);
  assert.ok(manifest.allowed_origins.includes(`chrome-extension://${id}/`), `${file} does not allow ${id}`);
  assert.ok(!fs.existsSync(path.join(profile, "NativeMessagingHosts")));
}

function runIds(runs, prefix) {
  return fs
    .readdirSync(runs)
    .filter((f) => f.startsWith(prefix + ".") && !f.endsWith(".tmp"))
    .map((f) => f.slice(prefix.length + 1));
}

async function waitFor(test, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function main() {
  const manifest = JSON.parse(fs.readFileSync(path.join(EXTENSION_DIR, "manifest.json"), "utf8"));
  const id = extensionId(manifest.key);
  assert.ok(fs.existsSync(HOST), `no host binary at ${HOST} (build it, or set LUMEWAY_HOST)`);

  const work = fs.mkdtempSync(path.join(os.tmpdir(), "lumeway-browser-"));
  const profile = path.join(work, "profile");
  const runs = path.join(work, "runs");
  const dataDir = path.join(work, "data");
  fs.mkdirSync(runs);
  let browserEnv = process.env;
  if (SYSTEM_MANIFEST) {
    fs.mkdirSync(profile);
    checkSystemManifest(id, profile);
    // Chromium hands its environment to the hosts it starts.
    browserEnv = { ...process.env, LUMEWAY_DATA_DIR: dataDir, LUMEWAY_UPDATE_URL: "", LUMEWAY_SERVER: "" };
  } else {
    fs.mkdirSync(path.join(profile, "NativeMessagingHosts"), { recursive: true });
    const wrapper = writeWrapper(work, runs, dataDir);
    fs.writeFileSync(
      path.join(profile, "NativeMessagingHosts", `${HOST_NAME}.json`),
      JSON.stringify({
        name: HOST_NAME,
        description: "Lumeway host (browser test)",
        path: wrapper,
        type: "stdio",
        allowed_origins: [`chrome-extension://${id}/`],
      }),
    );
  }

  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    env: browserEnv,
    headless: false, // the new headless mode is asked for below; it loads extensions
    ignoreDefaultArgs: ["--disable-extensions"],
    timeout: 60_000,
    args: [
      "--headless=new",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--host-resolver-rules=MAP * ~NOTFOUND",
      `--disable-extensions-except=${EXTENSION_DIR}`,
      `--load-extension=${EXTENSION_DIR}`,
    ],
  });

  const results = [];
  async function check(name, body) {
    try {
      await body();
      results.push({ name, ok: true });
      console.log(`ok   ${name}`);
    } catch (e) {
      results.push({ name, ok: false });
      console.log(`FAIL ${name}\n     ${String(e.stack || e).split("\n").join("\n     ")}`);
    }
  }

  try {
    const worker =
      context.serviceWorkers().find((w) => w.url().startsWith("chrome-extension://")) ||
      (await context.waitForEvent("serviceworker", { timeout: 30_000 }));
    const oneShot = (message) => worker.evaluate((m) => globalThis.lumeway.oneShot(m), message);
    const portExchange = (messages, timeoutMs = 30_000) =>
      worker.evaluate(([m, t]) => globalThis.lumeway.portExchange(m, t), [messages, timeoutMs]);

    await check("the extension has the id computed from its key", async () => {
      assert.equal(new URL(worker.url()).host, id);
    });

    await check("settings on a fresh data folder answers reports null", async () => {
      const reply = await oneShot({ type: "settings", id: "s1" });
      assert.deepEqual(reply, { ok: true, reports: null, id: "s1" });
    });

    await check("ping round trip through sendNativeMessage", async () => {
      const reply = await oneShot({ type: "ping", id: 1 });
      assert.deepEqual(reply, { ok: true, protocol: 1, app: "1.0.1", id: 1 });
      assert.deepEqual(Object.keys(reply), ["ok", "protocol", "app", "id"]);
    });

    await check("non-ASCII text survives the round trip", async () => {
      const text = "Gr\u00fc\u00dfe \u2713 \u65e5\u672c\u8a9e \ud83c\udfac caf\u00e9 \"q\" \\ \u0000";
      const reply = await oneShot({ type: "ping", id: text, note: text });
      assert.equal(reply.id, text);
      const { replies } = await portExchange([{ type: "ping", id: { nested: [text] } }]);
      assert.deepEqual(replies.map((r) => r.id), [{ nested: [text] }]);
    });

    await check("diagnostics answers ok with a text", async () => {
      const reply = await oneShot({ type: "diagnostics", id: "d1" });
      assert.equal(reply.ok, true, JSON.stringify(reply));
      assert.equal(typeof reply.text, "string");
      assert.ok(reply.text.startsWith("Lumeway 1.0.1\n"), JSON.stringify(reply.text));
      assert.equal(reply.id, "d1");
    });

    await check("50 requests on one port are all answered with their ids", async () => {
      // Mostly pings, with requests that read the data folder in between.
      const types = (i) => (i % 10 === 7 ? "settings" : i % 10 === 9 ? "diagnostics" : "ping");
      const messages = Array.from({ length: 50 }, (_, i) => ({ type: types(i), id: i }));
      const { replies, disconnected } = await portExchange(messages);
      assert.equal(disconnected, null, "the host closed the port");
      assert.deepEqual(
        replies.map((r) => r.id).sort((a, b) => a - b),
        messages.map((m) => m.id),
      );
      // The pings must succeed; the others are checked on their own above.
      for (const r of replies) {
        if (types(r.id) === "ping") assert.deepEqual(r, { ok: true, protocol: 1, app: "1.0.1", id: r.id });
        else assert.equal(typeof r.ok, "boolean", JSON.stringify(r));
      }
    });

    if (SYSTEM_MANIFEST) {
      await check("the installed host serves a port, and ends when it closes", async () => {
        const reply = await worker.evaluate(([m, t]) => globalThis.lumeway.holdPort(m, t), [{ type: "ping", id: "held" }, 30_000]);
        try {
          assert.deepEqual(reply, { ok: true, protocol: 1, app: "1.0.1", id: "held" });
          assert.ok(hostProcesses(dataDir).length >= 1, `no process of ${HOST} with this data folder`);
        } finally {
          await worker.evaluate(() => globalThis.lumeway.releasePort());
        }
        await waitFor(() => hostProcesses(dataDir).length === 0, 10_000, "the host processes to end");
      });
    }

    if (!SYSTEM_MANIFEST) await check("the host ends by itself when the port closes", async () => {
      const before = new Set(runIds(runs, "started"));
      const { replies } = await portExchange([{ type: "ping", id: "last" }]);
      assert.equal(replies.length, 1);
      const [run] = await waitFor(
        () => {
          const fresh = runIds(runs, "started").filter((r) => !before.has(r));
          return fresh.length ? fresh : null;
        },
        10_000,
        "the host run of the port",
      );
      // Chromium kills a host still running 2 s after the port closed, and
      // that kill lands on the wrapper, which then records nothing.
      const status = await waitFor(
        () => fs.existsSync(path.join(runs, `exit.${run}`)) && fs.readFileSync(path.join(runs, `exit.${run}`), "utf8"),
        10_000,
        "the host to end",
      );
      assert.equal(status.trim(), "0");
      assert.match(fs.readFileSync(path.join(runs, `started.${run}`), "utf8"), new RegExp(`chrome-extension://${id}/`));
    });

    if (!SYSTEM_MANIFEST) await check("every host run ended with status 0", async () => {
      await waitFor(() => runIds(runs, "exit").length === runIds(runs, "started").length, 10_000, "all runs to end");
      for (const run of runIds(runs, "exit")) {
        assert.equal(fs.readFileSync(path.join(runs, `exit.${run}`), "utf8").trim(), "0", `run ${run}`);
      }
    });
  } finally {
    await context.close();
    const failed = results.filter((r) => !r.ok);
    if (failed.length) {
      const log = path.join(runs, "host.log");
      if (fs.existsSync(log)) console.log("--- host log (tail) ---\n" + fs.readFileSync(log, "utf8").split("\n").slice(-40).join("\n"));
    }
    if (process.env.LUMEWAY_KEEP_TEMP) console.log(`kept ${work}`);
    else fs.rmSync(work, { recursive: true, force: true });
  }
  const failed = results.filter((r) => !r.ok).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

const watchdog = setTimeout(() => {
  console.error(`browser test: no result within ${WHOLE_RUN_MS / 1000} s`);
  process.exit(1);
}, WHOLE_RUN_MS);

main()
  .then((code) => {
    clearTimeout(watchdog);
    process.exitCode = code;
  })
  .catch((e) => {
    clearTimeout(watchdog);
    console.error(e);
    process.exitCode = 1;
  });
