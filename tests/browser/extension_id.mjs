import crypto from "node:crypto";

// Chromium derives an unpacked extension's id from its manifest "key": the
// first 128 bits of SHA-256 of the DER public key, hex digits as a-p.
export function extensionId(base64Key) {
  const digest = crypto.createHash("sha256").update(Buffer.from(base64Key, "base64")).digest("hex");
  return [...digest.slice(0, 32)].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join("");
}
