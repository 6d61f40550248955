// One site served twice, from a plain image and from one packed with
// --gzip, visited in headless Chromium and watched over the DevTools
// protocol: every request of the first visit, a second visit of each page
// and a reload of it.  Checks that the revisits move no body bytes of any
// file (each answer 304 or taken from the browser's cache), that the
// gzip image's first visit moves fewer bytes with the text files sent
// gzip-encoded, and that every page renders the same from both
// (full-page screenshots, pixel for pixel).
// Usage: node cache.mjs NAME PLAIN_URL GZIP_URL [--skip PREFIX]... PAGE...
import { expect, expectEq, launchChromium } from './chromium.mjs';

const args = process.argv.slice(2);
const [name, plainBase, gzipBase] = args.splice(0, 3);
const skip = [];
const pages = [];
while (args.length) {
  const a = args.shift();
  if (a === '--skip') skip.push(args.shift());
  else pages.push(a);
}
if (!name || !plainBase || !gzipBase || pages.length === 0) {
  console.error('usage: node cache.mjs NAME PLAIN_URL GZIP_URL [--skip PREFIX]... PAGE...');
  process.exit(2);
}

const STEP_TIMEOUT_MS = 20000;
const watchdog = setTimeout(() => {
  console.error('cache.mjs: the whole run took too long');
  process.exit(1);
}, 180000);

let passed = 0;
let failed = 0;
function step(what, body) {
  try {
    body();
    passed++;
    console.log(`ok   ${name}: ${what}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${what}: ${e.message}`);
  }
}

// Waits until the page has loaded, its fonts are ready and no request has
// been under way for a moment.
async function settle(page) {
  await page.waitForLoadState('load');
  await page.waitForLoadState('networkidle');
  await page.evaluate(() => document.fonts.ready.then(() => true));
}

// Every request the browser makes for one site, phase by phase: its path,
// status, whether the cache answered it, the bytes on the wire and the
// header's share of them, and the response headers that matter here.
async function visit(browser, base) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 800 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  let phase = 'first';
  const records = new Map();
  const record = (id) => {
    if (!records.has(id)) records.set(id, { phase, cached: false, total: 0, head: 0, done: false });
    return records.get(id);
  };
  cdp.on('Network.requestWillBeSent', (e) => {
    const r = record(e.requestId);
    r.path = new URL(e.request.url).pathname;
  });
  cdp.on('Network.requestServedFromCache', (e) => {
    record(e.requestId).cached = true;
  });
  cdp.on('Network.responseReceived', (e) => {
    const r = record(e.requestId);
    const h = Object.fromEntries(Object.entries(e.response.headers).map(([k, v]) => [k.toLowerCase(), v]));
    r.status = e.response.status;
    r.cached ||= !!(e.response.fromDiskCache || e.response.fromPrefetchCache || e.response.fromServiceWorker);
    r.encoding = h['content-encoding'] || '';
    r.vary = h.vary || '';
    r.validators = !!(h.etag || h['last-modified']);
  });
  cdp.on('Network.responseReceivedExtraInfo', (e) => {
    // The status on the wire: a revalidated navigation reports the cached
    // answer's 200 in responseReceived, its raw header says 304.
    const r = record(e.requestId);
    r.head = (e.headersText || '').length;
    r.wire = e.statusCode;
  });
  cdp.on('Network.loadingFinished', (e) => {
    const r = record(e.requestId);
    r.total = e.encodedDataLength;
    r.done = true;
  });
  cdp.on('Network.loadingFailed', (e) => {
    record(e.requestId).failed = e.errorText;
  });

  const shots = [];
  for (const p of pages) {
    await page.goto(base + p);
    await settle(page);
    shots.push(await page.screenshot({ fullPage: true }));
  }
  for (const p of pages) {
    phase = 'second';
    await page.goto(base + p);
    await settle(page);
    phase = 'reload';
    await page.reload();
    await settle(page);
  }
  await context.close();
  const list = [...records.values()].filter((r) => r.path !== undefined);
  for (const r of list) r.body = Math.max(0, r.total - r.head);
  return { list, shots };
}

const isSkipped = (path) => skip.some((s) => path.startsWith(s));
const sum = (list, f) => list.reduce((n, r) => n + f(r), 0);

// The files of a visit: what the first visit got with 200 from the site
// (a servlet's page and a broken link's 404 are not files of it).
function files(v) {
  return new Set(v.list.filter((r) => r.phase === 'first' && r.status === 200 && !isSkipped(r.path)).map((r) => r.path));
}

const wireStatus = (r) => r.wire || r.status;

function report(label, v) {
  const first = v.list.filter((r) => r.phase === 'first');
  const others = v.list.filter((r) => !files(v).has(r.path) && r.phase === 'first');
  console.log(`     ${name} ${label}: first visit ${first.length} requests, ${sum(first, (r) => r.total)} bytes` +
    ` (bodies ${sum(first, (r) => r.body)})` +
    (others.length ? `; not files: ${others.map((r) => `${r.path} ${r.status}`).join(', ')}` : ''));
  for (const ph of ['second', 'reload']) {
    const l = v.list.filter((r) => r.phase === ph);
    const fileReqs = l.filter((r) => files(v).has(r.path));
    console.log(`     ${name} ${label}: ${ph}: ${l.length} requests, ${fileReqs.filter((r) => wireStatus(r) === 304).length} of` +
      ` ${fileReqs.length} file answers 304, ${fileReqs.filter((r) => r.cached).length} from the cache,` +
      ` file body bytes ${sum(fileReqs, (r) => r.body)}, all bytes ${sum(l, (r) => r.total)}`);
  }
}

function checkRevisits(label, v) {
  step(`${label}: the first visit fetched the pages and their files whole`, () => {
    const first = v.list.filter((r) => r.phase === 'first');
    expect(files(v).size >= pages.length + 2, `only ${files(v).size} files fetched`);
    // The first request of each file; a later page of the first visit may
    // find it in the cache already.
    const seen = new Set();
    for (const r of first.filter((r) => files(v).has(r.path))) {
      if (seen.has(r.path)) continue;
      seen.add(r.path);
      expect(r.done && !r.failed, `${r.path}: unfinished (${r.failed || 'no end'})`);
      expectEq(wireStatus(r), 200, `status of ${r.path}`);
      expect(r.body > 0, `${r.path}: no body`);
    }
  });
  for (const ph of ['second', 'reload']) {
    step(`${label}: the ${ph === 'second' ? 'second visit' : 'reload'} moves no body bytes of a file`, () => {
      const l = v.list.filter((r) => r.phase === ph && files(v).has(r.path));
      expect(l.length >= pages.length, `${l.length} ${ph} requests of files`);
      for (const r of l) {
        expect(wireStatus(r) === 304 || r.cached, `${r.path}: ${wireStatus(r)}${r.cached ? ' (cache)' : ''}`);
        expectEq(r.body, 0, `body bytes of ${r.path} (${wireStatus(r)})`);
      }
      expect(v.list.filter((r) => r.phase === 'first' && files(v).has(r.path)).every((r) => r.validators),
        'every file answer carries a validator');
    });
  }
}

let browser;
try {
  browser = await launchChromium({
    chromiumSandbox: typeof process.getuid === 'function' && process.getuid() !== 0,
  });
} catch (e) {
  console.log(`FAIL ${name}: ${e.message}`);
  process.exit(1);
}
try {
  const plain = await visit(browser, plainBase);
  const gzip = await visit(browser, gzipBase);
  report('plain', plain);
  report('--gzip', gzip);
  checkRevisits('plain', plain);
  checkRevisits('--gzip', gzip);

  step('with --gzip the first visit moves fewer bytes', () => {
    const a = sum(plain.list.filter((r) => r.phase === 'first'), (r) => r.total);
    const b = sum(gzip.list.filter((r) => r.phase === 'first'), (r) => r.total);
    console.log(`     ${name}: first visit ${a} bytes plain, ${b} with --gzip (${(100 * b / a).toFixed(1)} %)`);
    expect(b < a, `${b} bytes with --gzip against ${a}`);
  });

  step('text files over 1 KB come gzip-encoded, with Vary, and the same files as plain', () => {
    expectEq([...files(gzip)].sort().join(' '), [...files(plain)].sort().join(' '), 'the files of both visits');
    // Each file's answer with its body (a later page may revalidate it).
    const whole = (v) => v.list.filter((r) => r.phase === 'first' && wireStatus(r) === 200 && r.body > 0);
    const size = new Map(whole(plain).map((r) => [r.path, r.body]));
    let encoded = 0;
    for (const r of whole(gzip).filter((r) => files(gzip).has(r.path))) {
      const text = /\.(html|css|js|mjs|svg|json)$|\/$/.test(r.path);
      if (text && size.get(r.path) > 1024) {
        expectEq(r.encoding, 'gzip', `encoding of ${r.path}`);
        expect(r.body < size.get(r.path), `${r.path}: ${r.body} bytes, plain ${size.get(r.path)}`);
      }
      if (r.encoding) {
        encoded++;
        expectEq(r.vary, 'Accept-Encoding', `Vary of ${r.path}`);
      }
    }
    for (const r of plain.list.filter((r) => r.phase === 'first')) expectEq(r.encoding, '', `plain ${r.path}`);
    expect(encoded > 0, 'no answer was gzip-encoded');
  });

  step('every page renders the same from both images', () => {
    pages.forEach((p, i) => {
      expect(plain.shots[i].length > 1000, `${p}: an empty screenshot`);
      expect(plain.shots[i].equals(gzip.shots[i]), `${p}: the screenshots differ`);
    });
  });
} catch (e) {
  failed++;
  console.log(`FAIL ${name}: ${e.message}`);
}
await browser.close();
clearTimeout(watchdog);
console.log(`cache.mjs ${name}: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
