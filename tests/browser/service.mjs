// Starts the built executable (`tolvane serve`) for the Node tests on a
// free loopback port with a fresh data directory, and stops it again.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";

// A generous bound that only catches hangs.
const startTimeout = 20_000;

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts the service with env added to its environment and resolves once
// it logged that it listens.
export async function startService(binary, env = {}) {
  const port = await freePort();
  const dataDir = await mkdtemp(path.join(os.tmpdir(), "tolvane-browser-data-"));
  const child = spawn(binary, ["serve"], {
    env: { ...process.env, ...env, TOLVANE_ADDR: `127.0.0.1:${port}`, TOLVANE_DIR: dataDir },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let log = "";
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`service did not start within ${startTimeout} ms:\n${log}`)),
                             startTimeout);
    child.stderr.on("data", (chunk) => {
      log += chunk;
      if (log.includes('"msg":"tolvane listening"')) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.on("error", (err) => { clearTimeout(timer); reject(err); });
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`service exited (${code ?? signal}) before listening:\n${log}`));
    });
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
      await exited;
      clearTimeout(timer);
    }
    await rm(dataDir, { recursive: true, force: true });
  };
  return { base: `http://127.0.0.1:${port}`, stop, log: () => log };
}

// A token file in a directory of its own for one token with the scopes
// given; resolves to its path and a function that removes it.
export async function writeTokenFile(token, scopes) {
  const dir = await mkdtemp(path.join(os.tmpdir(), "tolvane-tokens-"));
  const file = path.join(dir, "tokens");
  const hash = createHash("sha256").update(token).digest("hex");
  await writeFile(file, `browser sha256:${hash} ${scopes}\n`);
  return { file, remove: () => rm(dir, { recursive: true, force: true }) };
}
