// End-to-end test of the API browser in a real Chromium: starts the service
// (`tolvane serve`) on a free loopback port with a fresh data directory,
// opens /swagger/, checks that both operations are rendered from
// /openapi.yaml, uploads an artifact with "Try it out" and downloads it
// again; then, with a token file, that Authorize takes a token which "Try
// it out" sends. Usage: node swagger_ui.test.mjs [path/to/tolvane]. The
// screenshots go to $TOLVANE_SCREENSHOT_DIR, or tests/browser/screenshots/.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { startService, writeTokenFile } from "./service.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.argv[2] ?? path.join(here, "..", "..", "build", "tolvane"));
const screenshotDir = path.resolve(process.env.TOLVANE_SCREENSHOT_DIR ?? path.join(here, "screenshots"));
const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";

// A generous bound that only catches hangs.
const stepTimeout = 30_000;

async function launchBrowser() {
  const profile = await mkdtemp(path.join(os.tmpdir(), "tolvane-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
    viewport: { width: 1280, height: 1800 },
    timeout: stepTimeout,
  });
  context.setDefaultTimeout(stepTimeout);
  const close = async () => {
    await context.close();
    await rm(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// Expands an operation, switches it to "Try it out" and fills in the id.
async function tryItOut(operation, id) {
  await operation.locator(".opblock-summary").first().click();
  await operation.getByRole("button", { name: "Try it out" }).click();
  await operation.locator('input[placeholder="id"]').fill(id);
}

// The status code the page shows for the request it just sent.
async function shownStatus(operation, status) {
  const cell = operation.locator(".live-responses-table .response-col_status", { hasText: String(status) });
  await cell.first().waitFor();
  return (await cell.first().textContent()).trim();
}

// The bytes of the file the page offers for the download it just made.
async function offeredFile(page, operation) {
  const link = operation.locator(".live-responses-table a", { hasText: "Download file" });
  await link.waitFor();
  const offered = await page.evaluate(
    async (href) => Array.from(new Uint8Array(await (await fetch(href)).arrayBuffer())),
    await link.getAttribute("href"));
  return Buffer.from(offered);
}

test("Swagger UI shows the API and tries both operations", async () => {
  const service = await startService(binary);
  let browser;
  try {
    browser = await launchBrowser();
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    const requested = [];
    const pageErrors = [];
    page.on("request", (r) => {
      if (/^https?:/.test(r.url())) requested.push(r.url());
    });
    page.on("pageerror", (err) => pageErrors.push(String(err)));

    // The page loads its scripts, and Swagger UI then the document.
    const documentLoaded = page.waitForResponse((r) => r.url() === `${service.base}/openapi.yaml`);
    await page.goto(`${service.base}/swagger/`);
    assert.equal((await documentLoaded).status(), 200);
    await page.locator(".info .title", { hasText: "CI/CD Temporary Tolvane API" }).waitFor();

    const download = page.locator("#operations-default-getArtifact");
    const upload = page.locator("#operations-default-uploadArtifact");
    await download.waitFor();
    await upload.waitFor();
    assert.match(await download.locator(".opblock-summary-method").textContent(), /GET/);
    assert.match(await upload.locator(".opblock-summary-method").textContent(), /POST/);

    // Upload a small binary body under a fresh id.
    const id = `browser-${process.pid}`;
    const body = Buffer.concat([Buffer.from("artifact from the browser test\n"), Buffer.from([0, 1, 0x7f, 0x80, 0xff])]);
    await tryItOut(upload, id);
    await upload.locator('input[type="file"]').setInputFiles({
      name: "artifact.bin",
      mimeType: "application/octet-stream",
      buffer: body,
    });
    const uploaded = page.waitForResponse((r) => r.request().method() === "POST" && r.url().startsWith(`${service.base}/artifact?`));
    await upload.getByRole("button", { name: "Execute" }).click();
    const uploadResponse = await uploaded;
    assert.equal(uploadResponse.status(), 201);
    assert.equal(new URL(uploadResponse.url()).searchParams.get("id"), id);
    assert.equal(await shownStatus(upload, 201), "201");

    // Download it again: the page offers the same bytes as a file.
    await tryItOut(download, id);
    const downloaded = page.waitForResponse((r) => r.request().method() === "GET" && r.url().startsWith(`${service.base}/artifact?`));
    await download.getByRole("button", { name: "Execute" }).click();
    const downloadResponse = await downloaded;
    assert.equal(downloadResponse.status(), 200);
    assert.equal(new URL(downloadResponse.url()).searchParams.get("id"), id);
    assert.equal(await shownStatus(download, 200), "200");
    assert.deepEqual(await offeredFile(page, download), body);

    await mkdir(screenshotDir, { recursive: true });
    const shot = path.join(screenshotDir, "swagger-ui.png");
    await page.screenshot({ path: shot, fullPage: true });
    console.log(`# screenshot: ${shot}`);

    // Everything came from the service itself, and nothing failed in the page.
    for (const url of requested) assert.ok(url.startsWith(`${service.base}/`), `request elsewhere: ${url}`);
    assert.deepEqual(pageErrors, []);
  } catch (err) {
    err.message += `\nservice log:\n${service.log()}`;
    throw err;
  } finally {
    if (browser) await browser.close();
    await service.stop();
  }
});

test("Swagger UI's Authorize takes a token that Try it out then sends", async () => {
  const token = `tlv_browser-${process.pid}`;
  const tokens = await writeTokenFile(token, "read:browser-* write:browser-*");
  const service = await startService(binary, { TOLVANE_TOKEN_FILE: tokens.file });
  let browser;
  try {
    browser = await launchBrowser();
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    const pageErrors = [];
    page.on("pageerror", (err) => pageErrors.push(String(err)));

    // The page and the document need no token.
    const documentLoaded = page.waitForResponse((r) => r.url() === `${service.base}/openapi.yaml`);
    await page.goto(`${service.base}/swagger/`);
    assert.equal((await documentLoaded).status(), 200);
    const upload = page.locator("#operations-default-uploadArtifact");
    const download = page.locator("#operations-default-getArtifact");
    await upload.waitFor();
    await download.waitFor();

    // Before Authorize the upload goes out without a token and is refused.
    const id = `browser-${process.pid}`;
    const body = Buffer.from("artifact behind a token\n");
    await tryItOut(upload, id);
    await upload.locator('input[type="file"]').setInputFiles({ name: "a.bin", mimeType: "application/octet-stream", buffer: body });
    const isUpload = (r) => r.request().method() === "POST" && r.url().startsWith(`${service.base}/artifact?`);
    let uploaded = page.waitForResponse(isUpload);
    await upload.getByRole("button", { name: "Execute" }).click();
    let response = await uploaded;
    assert.equal(response.status(), 401);
    assert.equal(response.request().headers().authorization, undefined);
    assert.equal(await shownStatus(upload, 401), "401");

    // Authorize with the token.
    await page.locator(".auth-wrapper button.authorize").click();
    const dialog = page.locator(".dialog-ux .modal-ux");
    await dialog.waitFor();
    await dialog.locator('input[type="text"], input[type="password"]').first().fill(token);
    await dialog.locator("button.modal-btn.authorize").click();
    await dialog.getByRole("button", { name: "Close" }).click();

    uploaded = page.waitForResponse(isUpload);
    await upload.getByRole("button", { name: "Execute" }).click();
    response = await uploaded;
    assert.equal(response.request().headers().authorization, `Bearer ${token}`);
    assert.equal(response.status(), 201);
    assert.equal(await shownStatus(upload, 201), "201");

    await tryItOut(download, id);
    const downloaded = page.waitForResponse((r) => r.request().method() === "GET" && r.url().startsWith(`${service.base}/artifact?`));
    await download.getByRole("button", { name: "Execute" }).click();
    const downloadResponse = await downloaded;
    assert.equal(downloadResponse.status(), 200);
    assert.equal(downloadResponse.request().headers().authorization, `Bearer ${token}`);
    assert.equal(await shownStatus(download, 200), "200");
    assert.deepEqual(await offeredFile(page, download), body);

    await mkdir(screenshotDir, { recursive: true });
    const shot = path.join(screenshotDir, "swagger-ui-authorized.png");
    await page.screenshot({ path: shot, fullPage: true });
    console.log(`# screenshot: ${shot}`);
    assert.deepEqual(pageErrors, []);
    assert.ok(!service.log().includes(token), "the token is in the service's log");
  } catch (err) {
    err.message += `\nservice log:\n${service.log()}`;
    throw err;
  } finally {
    if (browser) await browser.close();
    await service.stop();
    await tokens.remove();
  }
});
