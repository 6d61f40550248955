// Headless Chromium against a full connection table: the demo on a free
// port, 48 connections held by raw clients (first idle keep-alive ones, what
// eight browsers keep open, then ones that trickle their headers), and
// Chromium loading the index page and two servlet pages meanwhile.  Every
// load must succeed (no connection reset) within two seconds.
// Usage: node crowd.mjs path/to/httpd_demo
import { spawn } from 'node:child_process';
import net from 'node:net';

import { launchChromium } from './chromium.mjs';

const RECORDS = 48;
const LOAD_MS = 2000;
const demoPath = process.argv[2];
if (!demoPath) {
  console.error('usage: node crowd.mjs path/to/httpd_demo');
  process.exit(2);
}

const demo = spawn(demoPath, ['--port', '0'], { stdio: ['pipe', 'pipe', 'inherit'] });
let consoleText = '';
demo.stdout.setEncoding('utf8');
demo.stdout.on('data', (chunk) => (consoleText += chunk));
const watchdog = setTimeout(() => {
  console.error('crowd: the whole run took too long');
  demo.kill('SIGKILL');
  process.exit(1);
}, 60000);

async function demoPort() {
  for (let i = 0; i < 100; i++) {
    const m = consoleText.match(/http:\/\/127\.0\.0\.1:(\d+)/);
    if (m) return Number(m[1]);
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the demo did not start');
}

// An idle keep-alive connection: one request answered, then kept open.
function idleClient(port) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => s.write('GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n'));
    let got = '';
    s.setEncoding('latin1');
    s.on('data', (d) => {
      got += d;
      const h = got.indexOf('\r\n\r\n');
      const m = got.match(/Content-Length: (\d+)/);
      if (h >= 0 && m && got.length >= h + 4 + Number(m[1])) resolve(s);
    });
    s.on('error', () => {});
    s.on('close', () => reject(new Error('an idle client was closed before its answer')));
    setTimeout(() => reject(new Error('no answer for an idle client')), 5000);
  });
}

// A connection that trickles its header a byte at a time.
function trickleClient(port) {
  const s = net.connect(port, '127.0.0.1', () => s.write('GET /index.html HTTP/1.1\r\nX-Slow: '));
  s.on('error', () => {});
  const timer = setInterval(() => s.writable && s.write('x'), 200);
  return { s, timer };
}

async function loads(page, base, note) {
  for (const [url, title] of [
    ['/', 'Servlet Demos'],
    ['/counter?c=41', 'My Counter Servlet'],
    ['/chargen1', null],
  ]) {
    const start = Date.now();
    const response = await page.goto(base + url, { timeout: LOAD_MS });
    const took = Date.now() - start;
    if (!response || response.status() !== 200) throw new Error(`${note}: ${url} answered ${response && response.status()}`);
    if (title && (await page.title()) !== title) throw new Error(`${note}: ${url} shows "${await page.title()}"`);
    console.log(`  ${note}: ${url} loaded in ${took} ms`);
  }
}

let failed = false;
let browser;
try {
  const port = await demoPort();
  const base = `http://127.0.0.1:${port}`;
  browser = await launchChromium();
  const page = await browser.newPage();

  const idle = [];
  for (let i = 0; i < RECORDS; i++) idle.push(await idleClient(port));
  await loads(page, base, '48 idle keep-alive connections');
  idle.forEach((s) => s.destroy());

  const slow = [];
  for (let i = 0; i < RECORDS; i++) slow.push(trickleClient(port));
  await new Promise((r) => setTimeout(r, 300));
  await loads(page, base, '48 trickling headers');
  slow.forEach(({ s, timer }) => {
    clearInterval(timer);
    s.destroy();
  });
} catch (e) {
  console.error(`crowd: FAILED: ${e.message}`);
  failed = true;
} finally {
  if (browser) await browser.close();
  clearTimeout(watchdog);
  demo.kill('SIGTERM');
}
process.exit(failed ? 1 : 0);
