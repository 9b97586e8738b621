// Drives Debian's Chromium, headless, against a running cobaltine on 127.0.0.1:8080 and checks
// what a person using the browser would get: listings with awkward names, links, redirects, an
// index page with relative assets, downloads, video seeking, text, ES modules and WebAssembly.
//
// Run by run_browser_tests.sh, which starts the server in SITE (an empty folder that this file
// fills) inside a network namespace of its own. Arguments: SITE ARTIFACTS XDG_LOG.
//   SITE       the folder the server serves
//   ARTIFACTS  where the screenshot of the listing is written
//   XDG_LOG    the file where the fake xdg-open recorded the URL the server launched

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [site, artifacts, xdgLog] = process.argv.slice(2);
if (!site || !artifacts || !xdgLog) {
  console.error('usage: node browser_test.mjs SITE ARTIFACTS XDG_LOG');
  process.exit(2);
}

const origin = 'http://127.0.0.1:8080';
const chromiumFlags = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// ---------------------------------------------------------------------------------------------
// Fixture

// Files and folders whose names need escaping in a link, or look like something else in HTML
// or in a URL. Every file holds a line naming it, so a wrong file is noticed.
const trickyFiles = [
  'with space.txt', '#hash.txt', '100%.txt', 'a&b.txt', "it's.txt", 'say "hi".txt',
  'été.txt', 'a:b.txt', 'q?.txt', 'plus+sign.txt', 'semi;colon.txt', '[x].txt', '<tag>.txt',
];
const trickyFolders = ['My Docs', '#1 folder', '50% off', 'café', 'q?'];

const textOf = (name) => `file ${name}\n`;
const innerTextOf = (folder) => `inside ${folder}\n`;

// Names with a colon are refused by the server's name check (they are unsafe on Windows): the
// link must still lead to the right address, where the server answers its plain 500 page.
const refusedNames = new Set(['a:b.txt']);

// Names that read as HTML character references when an "&" in a link is not escaped.
const entityFiles = ['a&copy', 'a&amp;b.txt', 'x&lt;y.txt', 'a&b.txt'];

// A WebAssembly module exporting add(i32, i32) -> i32.
const addWasm = Buffer.from([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,              // magic, version 1
  0x01, 0x07, 0x01, 0x60, 0x02, 0x7f, 0x7f, 0x01, 0x7f,        // type: (i32, i32) -> i32
  0x03, 0x02, 0x01, 0x00,                                      // function 0 has type 0
  0x07, 0x07, 0x01, 0x03, 0x61, 0x64, 0x64, 0x00, 0x00,        // export "add" = function 0
  0x0a, 0x09, 0x01, 0x07, 0x00, 0x20, 0x00, 0x20, 0x01, 0x6a, 0x0b, // local.get 0 1, i32.add
]);

// A 1x1 PNG.
const dotPng = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==',
  'base64');

const utf8Text = 'Grüße aus Köln — 日本語のテキスト ✓\nzweite Zeile: naïve café\n';
const downloadBytes = randomBytes(3 * 1024 * 1024 + 17);

function write(rel, data) {
  const file = path.join(site, rel);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, data);
}

function makeFixture() {
  for (const name of trickyFiles) write(`tricky/${name}`, textOf(name));
  for (const folder of trickyFolders) write(`tricky/${folder}/inner.txt`, innerTextOf(folder));
  for (const name of entityFiles) write(`entities/${name}`, textOf(name));

  // An index page in a folder whose name needs escaping, with relative assets.
  write('my site/index.html', `<!doctype html>
<meta charset="utf-8">
<title>index page</title>
<link rel="stylesheet" href="style/site.css">
<img id="dot" src="img/dot.png" alt="dot">
<p id="status">script not run</p>
<script src="js/app.js"></script>
`);
  write('my site/img/dot.png', dotPng);
  write('my site/style/site.css', '#status { color: rgb(1, 2, 3); }\n');
  write('my site/js/app.js', `document.getElementById('status').textContent = 'script ran';\n`);

  write('README', utf8Text);

  write('modules/page.html', `<!doctype html>
<meta charset="utf-8">
<p id="out">module not run</p>
<script type="module">
import { shout } from './lib/text.mjs';
document.getElementById('out').textContent = shout('module ran');
</script>
`);
  write('modules/lib/text.mjs', `import { suffix } from './suffix.mjs';\nexport const shout = (s) => s.toUpperCase() + suffix;\n`);
  write('modules/lib/suffix.mjs', `export const suffix = '!';\n`);

  write('wasm/add.wasm', addWasm);
  write('wasm/page.html', '<!doctype html><meta charset="utf-8"><p>wasm</p>\n');

  write('downloads/data file #1.bin', downloadBytes);
  write('downloads/page.html', '<!doctype html><meta charset="utf-8">\n' +
    '<a id="dl" href="data%20file%20%231.bin">download</a>\n');

  write('video/page.html', `<!doctype html>
<meta charset="utf-8">
<video id="v" src="clip.webm" preload="metadata" muted></video>
`);
  // Ten seconds of noisy VP8 at 3 Mbit/s, about 3.5 MB: too big for Chromium to take in one
  // read, so seeking to the middle needs a range request. The cues (the seek index) are written
  // at the end of the file, which the browser also fetches with a range.
  execFileSync('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi',
    '-i', 'testsrc2=s=320x240:r=25:d=10,noise=alls=60:allf=t+u',
    '-c:v', 'libvpx', '-b:v', '3M', '-minrate', '3M', '-maxrate', '3M', '-g', '25',
    '-deadline', 'realtime', '-cpu-used', '8',
    path.join(site, 'video', 'clip.webm'),
  ], { stdio: 'inherit', timeout: 120_000 });
}

// ---------------------------------------------------------------------------------------------
// Browser

let browser;
let context;

function waitForPort(port, deadlineMs) {
  const end = Date.now() + deadlineMs;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(); });
      socket.once('error', () => {
        socket.destroy();
        if (Date.now() > end) reject(new Error(`nothing listens on port ${port}`));
        else setTimeout(attempt, 100);
      });
    };
    attempt();
  });
}

before(async () => {
  fs.mkdirSync(path.join(site, 'video'), { recursive: true });
  makeFixture();
  await waitForPort(8080, 10_000);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: chromiumFlags,
    timeout: 60_000,
  });
  // A fresh context is a fresh profile; downloads are kept so they can be compared.
  context = await browser.newContext({ acceptDownloads: true });
  context.setDefaultTimeout(15_000);
});

after(async () => {
  await browser?.close();
});

// Opens `url` in a new page and returns the page and the main document's final response.
async function open(url) {
  const page = await context.newPage();
  const response = await page.goto(url, { waitUntil: 'load' });
  return { page, response };
}

const pathOf = (page) => {
  const u = new URL(page.url());
  return u.pathname + u.search;
};

// The text the user sees in the page body.
const bodyText = (page) => page.locator('body').innerText();

// Sort as the listing does: by the names' UTF-8 bytes.
const byteOrder = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

// ---------------------------------------------------------------------------------------------
// Cases

test('the URL the server launches shows the listing of the served folder', async () => {
  const launched = fs.readFileSync(xdgLog, 'utf8').trim().split('\n').filter(Boolean);
  assert.equal(launched.length, 1, `xdg-open calls: ${JSON.stringify(launched)}`);
  const url = launched[0];
  assert.match(url, /^http:\/\/[^/]+:8080\/?$/);
  const { page, response } = await open(url);
  assert.equal(response.status(), 200);
  const names = await page.locator('a').allInnerTexts();
  for (const expected of ['README', 'downloads/', 'my site/', 'tricky/']) {
    assert.ok(names.includes(expected), `${expected} missing from ${JSON.stringify(names)}`);
  }
  await page.close();
});

// Follows, by clicking, every link of the listing at `folder` (a path ending in "/"), which
// holds `files` and `folders` (each holding inner.txt), and returns what went wrong.
async function followEveryLink(page, folder, files, folders) {
  const listing = origin + folder;
  // Sorted by name; the "/" that marks a folder plays no part in the order.
  const expected = [...files, ...folders].sort(byteOrder)
    .map((name) => (folders.includes(name) ? `${name}/` : name));
  const response = await page.goto(listing);
  assert.equal(response.status(), 200);
  assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
  assert.deepEqual(await page.locator('a').allInnerTexts(), expected,
    'link texts as the person reads them');

  const problems = [];
  for (let i = 0; i < expected.length; i++) {
    const display = expected[i];
    if (page.url() !== listing) await page.goto(listing);
    const [navigation] = await Promise.all([
      page.waitForNavigation(),
      page.locator('a').nth(i).click(),
    ]);
    const where = decodeURIComponent(new URL(page.url()).pathname);
    if (where !== folder + display) {
      problems.push(`${display}: link led to ${page.url()} (status ${navigation?.status()})`);
      continue;
    }
    const status = navigation.status();
    const text = await bodyText(page);
    if (display.endsWith('/')) {
      if (status !== 200 || text.trim() !== 'inner.txt') {
        problems.push(`${display}: status ${status}, page ${JSON.stringify(text)}`);
        continue;
      }
      // One level down, the relative link resolves against the folder's own address.
      await Promise.all([page.waitForNavigation(), page.locator('a').first().click()]);
      const inner = await bodyText(page);
      if (inner !== innerTextOf(display.slice(0, -1))) {
        problems.push(`${display}inner.txt: at ${page.url()} page ${JSON.stringify(inner)}`);
      }
    } else if (refusedNames.has(display)) {
      if (status !== 500 || text.trim() !== '500 Internal Server Error') {
        problems.push(`${display}: refused name answered ${status} ${JSON.stringify(text)}`);
      }
    } else if (status !== 200 || text !== textOf(display)) {
      problems.push(`${display}: status ${status}, page ${JSON.stringify(text)}`);
    }
  }
  return problems;
}

test('listing of awkward names: renders, sorted, and every link leads to its entry', async () => {
  const page = await context.newPage();
  await page.goto(`${origin}/tricky/`);
  await page.screenshot({ path: path.join(artifacts, 'listing.png'), fullPage: true });
  const problems = await followEveryLink(page, '/tricky/', trickyFiles, trickyFolders);
  await page.close();
  assert.deepEqual(problems, []);
});

test('listing links of names that look like character references', async () => {
    const page = await context.newPage();
    const problems = await followEveryLink(page, '/entities/', entityFiles, []);
    await page.close();
    assert.deepEqual(problems, []);
  });

// Where a person lands after typing or following an address that is not in its clean form.
const redirectCases = [
  // [typed path, expected final path (escaped as the browser shows it)]
  ['/tricky', '/tricky/'],
  ['/tricky/My%20Docs', '/tricky/My%20Docs/'],
  ['/tricky/caf%C3%A9', '/tricky/caf%C3%A9/'],
  ['/tricky/./with%20space.txt', '/tricky/with%20space.txt'],
  ['/tricky//x/../with%20space.txt', '/tricky/with%20space.txt'],
  ['/tricky/with%20space.txt/', '/tricky/with%20space.txt'],
  ['/tricky/%231%20folder/./', '/tricky/%231%20folder/'],
  ['/x/../tricky/100%25.txt', '/tricky/100%25.txt'],
  ['/my%20site', '/my%20site/'],
  ['/my%20site/index.html', '/my%20site/'],
  ['/my%20site/index.html?v=1', '/my%20site/?v=1'],
  ['/my%20site/./js/../index.html', '/my%20site/'],
];

test('trailing-slash and clean-path redirects land where expected', async () => {
  const page = await context.newPage();
  const problems = [];
  for (const [typed, expected] of redirectCases) {
    let status;
    try {
      status = (await page.goto(origin + typed)).status();
    } catch (error) {
      problems.push(`${typed}: ${error.message.split('\n')[0]}`);
      continue;
    }
    if (pathOf(page) !== expected || status !== 200) {
      problems.push(`${typed}: landed on ${pathOf(page)} with status ${status}, expected ${expected}`);
    }
  }
  await page.close();
  assert.deepEqual(problems, []);
});

// The local redirect that adds or removes the trailing slash must escape "#", "?" and "%" in
// the name, or the browser reads them as a fragment, a query or a broken escape.
const unescapedRedirectCases = [
  ['/tricky/%231%20folder', '/tricky/%231%20folder/'],
  ['/tricky/q%3F', '/tricky/q%3F/'],
  ['/tricky/50%25%20off', '/tricky/50%25%20off/'],
  ['/tricky/100%25.txt/', '/tricky/100%25.txt'],
  ['/tricky/%23hash.txt/', '/tricky/%23hash.txt'],
];

test('trailing-slash redirects for names with "#", "?" or "%"', async () => {
    const problems = [];
    for (const [typed, expected] of unescapedRedirectCases) {
      // A page each: a failed navigation can still be settling when the next one starts.
      const page = await context.newPage();
      try {
        const status = (await page.goto(origin + typed)).status();
        if (pathOf(page) !== expected || status !== 200) {
          problems.push(`${typed}: landed on ${pathOf(page)} with status ${status}`);
        }
      } catch (error) {
        problems.push(`${typed}: ${error.message.split('\n')[0]}`);
      }
      await page.close();
    }
    assert.deepEqual(problems, []);
  });

test('index.html with a relative image, stylesheet and script', async () => {
  const { page, response } = await open(`${origin}/my%20site/`);
  assert.equal(response.status(), 200);
  assert.equal(await page.title(), 'index page');
  assert.equal(await page.locator('#status').innerText(), 'script ran');
  assert.equal(await page.locator('#status').evaluate((e) => getComputedStyle(e).color),
    'rgb(1, 2, 3)');
  const image = await page.locator('#dot').evaluate((img) => ({
    complete: img.complete, width: img.naturalWidth, height: img.naturalHeight,
  }));
  assert.deepEqual(image, { complete: true, width: 1, height: 1 });
  await page.close();
});

test('a UTF-8 text file without an extension displays as text', async () => {
  const { page, response } = await open(`${origin}/README`);
  assert.equal(response.status(), 200);
  assert.equal(response.headers()['content-type'], 'text/plain; charset=utf-8');
  assert.equal(await bodyText(page), utf8Text);
  await page.close();
});

test('an ES module page imports .mjs files and runs them', async () => {
  const { page } = await open(`${origin}/modules/page.html`);
  await page.waitForFunction(() => document.getElementById('out').textContent !== 'module not run');
  assert.equal(await page.locator('#out').innerText(), 'MODULE RAN!');
  await page.close();
});

test('WebAssembly.instantiateStreaming compiles a .wasm served by the server', async () => {
  const { page } = await open(`${origin}/wasm/page.html`);
  const result = await page.evaluate(async () => {
    const { instance } = await WebAssembly.instantiateStreaming(fetch('add.wasm'));
    return instance.exports.add(40, 2);
  });
  assert.equal(result, 42);
  await page.close();
});

test('a binary file is downloaded whole and byte for byte', async () => {
  const { page } = await open(`${origin}/downloads/page.html`);
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.locator('#dl').click(),
  ]);
  assert.equal(download.suggestedFilename(), 'data file #1.bin');
  assert.equal(await download.failure(), null);
  const saved = path.join(artifacts, 'download.bin');
  await download.saveAs(saved);
  const digest = (b) => createHash('sha256').update(b).digest('hex');
  assert.equal(digest(fs.readFileSync(saved)), digest(downloadBytes));
  fs.rmSync(saved);
  await page.close();
});

test('a video seeks to the middle through range requests', async (t) => {
  const page = await context.newPage();
  const media = [];
  page.on('response', async (r) => {
    if (!r.url().endsWith('/clip.webm')) return;
    media.push({
      range: (await r.request().allHeaders()).range,
      status: r.status(),
      contentRange: r.headers()['content-range'],
    });
  });
  await page.goto(`${origin}/video/page.html`);
  const outcome = await page.evaluate(async () => {
    const v = document.getElementById('v');
    const once = (name) => new Promise((resolve, reject) => {
      v.addEventListener(name, resolve, { once: true });
      v.addEventListener('error', () => reject(new Error(`media error ${v.error?.code}`)),
        { once: true });
    });
    if (v.readyState < 1) await once('loadedmetadata');
    const duration = v.duration;
    v.currentTime = duration / 2;
    await once('seeked');
    const afterSeek = v.currentTime;
    await v.play();
    await new Promise((resolve) => setTimeout(resolve, 1200));
    v.pause();
    return { duration, afterSeek, afterPlay: v.currentTime, width: v.videoWidth };
  });
  await page.close();
  t.diagnostic(`media requests: ${JSON.stringify(media)}`);

  assert.ok(Math.abs(outcome.duration - 10) < 0.2, `duration ${outcome.duration}`);
  assert.equal(outcome.width, 320);
  assert.ok(Math.abs(outcome.afterSeek - 5) < 0.2, `position after seek ${outcome.afterSeek}`);
  assert.ok(outcome.afterPlay > outcome.afterSeek + 0.3,
    `playback did not advance: ${JSON.stringify(outcome)}`);

  const size = fs.statSync(path.join(site, 'video', 'clip.webm')).size;
  assert.ok(media.length >= 2, `media responses: ${JSON.stringify(media)}`);
  for (const m of media) {
    assert.equal(m.status, 206, JSON.stringify(m));
    const [, first, last, total] = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(m.contentRange) ?? [];
    assert.equal(Number(total), size, JSON.stringify(m));
    assert.ok(m.range?.startsWith(`bytes=${first}-`), JSON.stringify(m));
    assert.ok(Number(last) < size, JSON.stringify(m));
  }
  // Beyond the opening request for "bytes=0-", the browser asked for bytes inside the file.
  assert.ok(media.some((m) => Number(/^bytes=(\d+)-/.exec(m.range)?.[1]) > 0),
    `no range request into the file: ${JSON.stringify(media)}`);
});
