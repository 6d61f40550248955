// End-to-end test of the demo in a headless Chromium: starts the demo binary
// on a free port, walks through the index page and every demo servlet as a
// visitor would (filling in and posting the login form, uploading files
// through the upload form), and checks what the browser shows, what the
// demo prints, and that the password is in no URL the browser asked for and
// no line of the access log.
// Usage: node e2e.mjs path/to/httpd_demo
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { expect, expectEq, launchChromium } from './chromium.mjs';

const ALPHABET = '1234567890+-*/=?abcdefghijklmnopqrstuvwxyz(#)ABCDEFGHIJKLMNOPQRSTUVWXYZ_[$]{:}.;';
const STEP_TIMEOUT_MS = 15000;
const WHOLE_RUN_MS = 180000;

const demoPath = process.argv[2];
if (!demoPath) {
  console.error('usage: node e2e.mjs path/to/httpd_demo');
  process.exit(2);
}

// ------------------------------------------------------------ the demo --

let consoleText = '';
const workDir = mkdtempSync(path.join(os.tmpdir(), 'httpd-e2e-'));
const accessLog = path.join(workDir, 'access.log');
const PASSWORD = 'Pw-5kd8Zq';
const demo = spawn(demoPath, ['--port', '0', '--drive-size', '1048576', '--access-log', accessLog], {
  stdio: ['pipe', 'pipe', 'inherit'],
  env: { ...process.env, HTTPD_DEMO_ACCOUNTS: `demo:${PASSWORD},guest:passwd` },
});
let demoExit = null;
const demoExited = new Promise((resolve) => demo.on('exit', (code, signal) => resolve((demoExit = { code, signal }))));
demo.stdout.setEncoding('utf8');
demo.stdout.on('data', (chunk) => {
  consoleText += chunk;
});

// Resolves once `text` appears on the demo's console after offset `from`.
function waitConsole(text, from = 0, ms = STEP_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + ms;
    const poll = () => {
      const at = consoleText.indexOf(text, from);
      if (at >= 0) return resolve(at);
      if (demoExit) return reject(new Error(`demo exited before printing ${JSON.stringify(text)}`));
      if (Date.now() > deadline) return reject(new Error(`no ${JSON.stringify(text)} on the console`));
      setTimeout(poll, 20);
    };
    poll();
  });
}

const watchdog = setTimeout(() => {
  console.error('e2e: the whole run took too long');
  demo.kill('SIGKILL');
  process.exit(1);
}, WHOLE_RUN_MS);

// ------------------------------------------------------------- checks --

let passed = 0;
let failed = 0;

// With HTTPD_E2E_SHOTS set to a folder, each step ends with a screenshot of
// what the browser shows (the README's pictures come from such a run).
const shotDir = process.env.HTTPD_E2E_SHOTS || '';
let shotPage = null;
let shotCount = 0;

async function step(name, body) {
  try {
    await body();
    if (shotDir && shotPage && !shotPage.isClosed()) {
      const slug = name.split(':')[0].replace(/[^a-z0-9]+/gi, '-').toLowerCase();
      await shotPage.screenshot({ path: path.join(shotDir, `${++shotCount}-${slug}.png`) }).catch(() => {});
    }
    passed++;
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e.message}`);
  }
}

// The pattern lines of a generator page as the browser shows them.
async function patternLines(frame) {
  const text = await frame.locator('code').innerText();
  return text.split('\n').map((l) => l.trim()).filter((l) => l.length > 0);
}

function rotation(pattern80, start) {
  const first = pattern80.slice(0, 79);
  return first.slice(start) + first.slice(0, start);
}

async function clickAndWait(page, locator, waitFor) {
  await locator.click();
  await waitFor.waitFor();
  await page.waitForLoadState();
}

// --------------------------------------------------------------- steps --

async function main() {
  await waitConsole('Now open a web browser and enter the URL:  http://127.0.0.1');
  const m = /enter the URL: {2}(http:\/\/127\.0\.0\.1(?::\d+)?)/.exec(consoleText);
  expect(m, 'no URL on the console');
  const base = m[1];
  console.log(`demo at ${base}`);

  const browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 900, height: 560 } });
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  shotPage = page;
  // Every answer of 404 that the walk meets, the browser's own requests
  // (such as its icon) included.
  const notFound = [];
  page.on('response', (r) => {
    if (r.status() === 404) notFound.push(new URL(r.url()).pathname);
  });
  // Every URL the browser asked for, frames and posts included.
  const requested = [];
  page.on('request', (r) => requested.push(r.url()));

  const toIndex = async () => {
    await page.goto(`${base}/`);
    expectEq(await page.title(), 'Servlet Demos', 'index title');
  };

  await step('index page lists the six demos and the switch buttons', async () => {
    await toIndex();
    expectEq(await page.locator('h1').innerText(), 'Servlet Demos', 'heading');
    const links = await page.locator('table a').allInnerTexts();
    expectEq(links.join(','), 'counter,chargen1,chargen2,logindemo,upload,api/request', 'links');
    const buttons = await page.locator('input[type=submit]').evaluateAll((els) => els.map((e) => e.value));
    expectEq(buttons.join(','), 'on,off', 'switch buttons');
  });

  await step('counter: follow the link and increment twice', async () => {
    await toIndex();
    let mark = consoleText.length;
    await clickAndWait(page, page.getByRole('link', { name: 'counter', exact: true }), page.locator('h1', { hasText: 'Counter = 0' }));
    await waitConsole('c = 0\n', mark);
    expectEq(await page.title(), 'My Counter Servlet', 'title');
    for (const n of [1, 2]) {
      mark = consoleText.length;
      await clickAndWait(page, page.getByRole('link', { name: 'increment counter' }), page.locator('h1', { hasText: `Counter = ${n}` }));
      await waitConsole(`c = ${n}\n`, mark);
    }
    expect(page.url().endsWith('/counter?c=2'), `url ${page.url()}`);
    expectEq(await page.locator('h1').innerText(), 'Counter = 2', 'count');
  });

  await step('chargen1: the four buttons', async () => {
    await toIndex();
    await clickAndWait(page, page.getByRole('link', { name: 'chargen1' }), page.locator('code'));
    expectEq(await page.title(), 'My Chargen Servlet 1', 'title');
    let lines = await patternLines(page);
    expectEq(lines.length, 4, 'default line count');
    expectEq(lines[0], ALPHABET.slice(0, 79), 'first line');
    expectEq(lines[3], rotation(ALPHABET, 3), 'fourth line');

    const press = async (label) => {
      await page.locator(`input[type=submit][value="${label}"]`).click();
      await page.waitForLoadState();
      return patternLines(page);
    };
    lines = await press('inc startchar');
    expect(page.url().includes('sc=1'), `url ${page.url()}`);
    expectEq(lines[0], rotation(ALPHABET, 1), 'start 1');
    lines = await press('inc linecount');
    expectEq(lines.length, 5, 'five lines');
    expectEq(lines[4], rotation(ALPHABET, 5), 'fifth line');
    lines = await press('dec linecount');
    expectEq(lines.length, 4, 'four lines again');
    lines = await press('dec startchar');
    expectEq(lines[0], ALPHABET.slice(0, 79), 'start 0 again');
    lines = await press('dec startchar');
    expectEq(lines[0], rotation(ALPHABET, 78), 'start wraps to 78');
  });

  await step('chargen2: session state, font size and the pattern form', async () => {
    await toIndex();
    await clickAndWait(page, page.getByRole('link', { name: 'chargen2' }), page.locator('code'));
    expectEq(await page.title(), 'My Chargen Servlet', 'title');
    let body = await page.locator('body').innerText();
    expect(body.includes('Start-Character: 0') && body.includes('Line-Count: 4'), 'new session state');
    expect(await page.locator('input[value=smaller]').isDisabled(), 'smaller disabled at size 1');

    await clickAndWait(page, page.getByRole('link', { name: 'increment startcharacter' }), page.getByText('Start-Character: 1'));
    expect(/[?&]sid=[0-9a-f]{32}&bu=1$/.test(page.url()), `url ${page.url()}`);
    await page.locator('input[value=larger]').click();
    await page.waitForLoadState();
    expectEq(await page.locator('code font').getAttribute('size'), '2', 'font size');
    expect(!(await page.locator('input[value=smaller]').isDisabled()), 'smaller enabled at size 2');

    await clickAndWait(page, page.locator('input[value="change characters"]'), page.locator('input[name=pat]'));
    expectEq(await page.locator('input[name=pat]').inputValue(), ALPHABET, 'the form shows the pattern');
    const typed = 'ab<&>"\'';
    await page.locator('input[name=pat]').fill(typed);
    await clickAndWait(page, page.locator('input[value=Save]'), page.locator('code'));
    const pattern80 = typed.repeat(Math.ceil(80 / typed.length)).slice(0, 80);
    const lines = await patternLines(page);
    expectEq(lines.length, 4, 'line count kept');
    expectEq(lines[0], rotation(pattern80, 1), 'first line of the new pattern');
    body = await page.locator('body').innerText();
    expect(body.includes('Start-Character: 1'), 'state kept with the new pattern');

    await clickAndWait(page, page.locator('input[value="change characters"]'), page.locator('input[name=pat]'));
    expectEq(await page.locator('input[name=pat]').inputValue(), pattern80, 'the form shows the new pattern');
  });

  await step('logindemo: post the login form in the frameset, page 3 by the cookie session, log out', async () => {
    await toIndex();
    await page.getByRole('link', { name: 'logindemo' }).click();
    await page.waitForLoadState();
    expectEq(await page.title(), 'Login Demo Servlet', 'frameset title');
    const frame = () => page.frame({ name: 'topframe' });
    await page.waitForFunction(() => {
      const f = document.querySelector('frame');
      return f && f.contentDocument && f.contentDocument.querySelector('input[name=login]');
    });
    let f = frame();
    expect(f, 'no topframe');

    await f.locator('input[name=login]').fill('demo');
    await f.locator('input[name=passw]').fill('wrong');
    await f.locator('input[value=Login]').click();
    await f.getByText('Wrong password. Try again.').waitFor();

    f = frame();
    expectEq(await f.locator('form').getAttribute('method'), 'post', 'the form posts');
    await f.locator('input[name=login]').fill('demo');
    await f.locator('input[name=passw]').fill(PASSWORD);
    const posted = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/logindemo'));
    await f.locator('input[value=Login]').click();
    const post = await posted;
    expectEq(post.postData(), `login=demo&passw=${PASSWORD}`, 'the fields go in the body');
    await frame().getByText('User: demo').first().waitFor();
    f = frame();
    expectEq(await f.title(), 'User: demo', 'user page title');
    const links = await f.locator('a').allInnerTexts();
    expectEq(links.join(','), 'Page 2,Page 3,Page 4,Logout', 'links of page 1');
    expect((await f.locator('body').innerText()).includes('This is Page 1'), 'page 1 text');
    const cookies = await page.context().cookies();
    const sid = cookies.find((c) => c.name === 'sid');
    expect(sid, `no sid cookie: ${JSON.stringify(cookies)}`);
    expect(/^[0-9a-f]{32}$/.test(sid.value), `cookie value ${sid.value}`);
    expectEq(`${sid.path} ${sid.httpOnly} ${sid.sameSite} ${sid.expires}`, '/logindemo true Lax -1', 'cookie attributes');
    // Scripts of the page cannot read it.
    expectEq(await f.evaluate(() => document.cookie), '', 'document.cookie');

    await f.getByRole('link', { name: 'Page 3' }).click();
    await frame().getByText('---=== This is Page 3 ===---').waitFor();
    f = frame();
    expectEq((await f.locator('a').allInnerTexts()).join(','), 'Page 1,Page 2,Page 4,Logout', 'links of page 3');
    expect(/\/logindemo\?page=3$/.test(f.url()), `frame url ${f.url()}: the session is in no URL`);

    await f.getByRole('link', { name: 'Logout' }).click();
    await frame().locator('input[name=login]').waitFor();
    f = frame();
    expectEq(await f.title(), 'Login Screen', 'login screen after the logout');
    expect(page.url().endsWith('/logindemo'), `top url ${page.url()}`);
    expect(!(await page.context().cookies()).some((c) => c.name === 'sid'), 'the logout deletes the cookie');
  });

  await step('upload: choose two files in the form, post it, land on the first, both listed', async () => {
    await toIndex();
    await clickAndWait(page, page.getByRole('link', { name: 'upload', exact: true }), page.locator('input[type=file]'));
    expectEq(await page.title(), 'Upload', 'title');
    const first = 'Hello from the browser.\n';
    const second = Buffer.from(Array.from({ length: 40000 }, (_, i) => (i * 7) & 255));
    await page.locator('input[type=file]').setInputFiles([
      { name: 'hello.txt', mimeType: 'text/plain', buffer: Buffer.from(first) },
      { name: 'data.bin', mimeType: 'application/octet-stream', buffer: second },
    ]);
    await page.locator('input[type=submit][value=Upload]').click();
    await page.waitForURL(`${base}/uploads/hello.txt`);
    expectEq((await page.locator('body').innerText()).trim(), first.trim(), 'the first file as stored');
    const back = await page.evaluate(async () => {
      const r = await fetch('/uploads/data.bin');
      return Array.from(new Uint8Array(await r.arrayBuffer()));
    });
    expectEq(Buffer.from(back).equals(second), true, 'the second file byte for byte');
    await page.goto(`${base}/upload`);
    const items = await page.locator('li').allInnerTexts();
    expectEq(items.join(' | '), 'hello.txt (24 bytes) | data.bin (40000 bytes)', 'the list, in the order stored');
    // The same name again replaces the file.
    await page.locator('input[type=file]').setInputFiles([{ name: 'hello.txt', mimeType: 'text/plain', buffer: Buffer.from('new') }]);
    await page.locator('input[type=submit][value=Upload]').click();
    await page.waitForURL(`${base}/uploads/hello.txt`);
    expectEq((await page.locator('body').innerText()).trim(), 'new', 'replaced');
    await page.goto(`${base}/upload`);
    const listed = (await page.locator('li').allInnerTexts()).sort();
    expectEq(listed.join(' | '), 'data.bin (40000 bytes) | hello.txt (3 bytes)', 'the list after the replacement');
  });

  await step('api/request: the page\'s own fetch echoed, its body digest as the browser computes it', async () => {
    await page.goto(`${base}/`);
    const seen = await page.evaluate(async () => {
      const body = JSON.stringify({ greeting: 'Grüße, 世界' });
      const r = await fetch('/api/request?from=browser', { method: 'PUT', body, headers: { 'Content-Type': 'application/json' } });
      const doc = await r.json();
      const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(body));
      const hex = Array.from(new Uint8Array(digest)).map((b) => b.toString(16).padStart(2, '0')).join('');
      return { status: r.status, type: r.headers.get('content-type'), doc, hex, length: new TextEncoder().encode(body).length };
    });
    expectEq(`${seen.status} ${seen.type}`, '200 application/json', 'answer');
    expectEq(seen.doc.method, 'PUT', 'method');
    expectEq(JSON.stringify(seen.doc.query), '[["from","browser"]]', 'query');
    expectEq(seen.doc.body.length, seen.length, 'body length');
    expectEq(seen.doc.body.sha256, seen.hex, 'body digest');
    const agent = seen.doc.headers.find((h) => h[0] === 'User-Agent');
    expect(agent && agent[1].includes('Chrome'), `user agent ${JSON.stringify(agent)}`);
    // Opened as a page, the echo of the browser's own navigation.
    const r = await page.goto(`${base}/api/request?from=browser&lang=de`);
    const doc = JSON.parse(await r.text());
    expectEq(`${doc.method} ${JSON.stringify(doc.query)} ${doc.body.length}`, 'GET [["from","browser"],["lang","de"]] 0', 'the page');
  });

  await step('switch: the index page\'s buttons report on the console', async () => {
    await toIndex();
    let mark = consoleText.length;
    await page.locator('input[type=submit][value=on]').click();
    await waitConsole('switch 1: on\n', mark);
    await page.waitForLoadState();
    expectEq(page.url(), `${base}/`, 'the browser stays on the index page');
    expectEq(await page.title(), 'Servlet Demos', 'index still shown');
    mark = consoleText.length;
    await page.locator('input[type=submit][value=off]').click();
    await waitConsole('switch 1: off\n', mark);
    expectEq(page.url(), `${base}/`, 'still on the index page');
  });

  await step('favicon.ico: the browser decodes the 16x16 icon; no request of the walk got a 404', async () => {
    await toIndex();
    // The icon drawn on a canvas: a white ring on a blue disc, its corner transparent.
    const seen = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const img = new Image();
          img.onerror = () => resolve({ error: 'the icon did not decode' });
          img.onload = () => {
            const c = document.createElement('canvas');
            c.width = c.height = 16;
            const g = c.getContext('2d');
            g.drawImage(img, 0, 0);
            const px = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data).join(',');
            resolve({ size: `${img.naturalWidth}x${img.naturalHeight}`, corner: px(0, 0), ring: px(4, 7), disc: px(8, 8) });
          };
          img.src = '/favicon.ico';
        }),
    );
    expect(!seen.error, seen.error);
    expectEq(seen.size, '16x16', 'icon size');
    expectEq(seen.corner, '0,0,0,0', 'transparent corner');
    expectEq(seen.ring, '255,255,255,255', 'white ring');
    expectEq(seen.disc, '42,111,176,255', 'blue disc');
    expectEq(notFound.join(' '), '', 'answers of 404');
  });

  await browser.close();

  await step('the password is in no URL the browser asked for', async () => {
    expect(requested.length > 20, `only ${requested.length} requests seen`);
    const leaks = requested.filter((u) => u.includes(PASSWORD) || /passw/i.test(u));
    expectEq(leaks.join(' '), '', 'URLs with the password');
  });

  await step('the operator stops the demo with y', async () => {
    demo.stdin.write('y\n');
    const exit = await Promise.race([
      demoExited,
      new Promise((resolve) => setTimeout(() => resolve(null), STEP_TIMEOUT_MS)),
    ]);
    expect(exit, 'the demo did not stop');
    expectEq(exit.code, 0, 'exit code');
    expect(consoleText.includes('Shutting down HTTPD... OK'), 'shut-down line');
  });

  await step('the access log has the walk and no password', async () => {
    const log = readFileSync(accessLog, 'utf8');
    expect(log.includes('"POST /logindemo HTTP/1.1" 200 '), 'the posted login is logged');
    expect(log.includes('"POST /upload HTTP/1.1" 303 '), 'the upload is logged');
    expect(!log.includes(PASSWORD), 'no password in the log');
    const lines = log.trim().split('\n');
    const clf = /^127\.0\.0\.1 - - \[\d\d\/[A-Z][a-z]{2}\/\d{4}:\d\d:\d\d:\d\d \+0000\] "[A-Z]+ \S+ HTTP\/1\.1" \d{3} (\d+|-) "[^"]*" "[^"]*Chrome[^"]*"$/;
    const odd = lines.filter((l) => !clf.test(l));
    expectEq(odd.join('\n'), '', 'lines not in the combined log format');
  });
}

try {
  await main();
} catch (e) {
  failed++;
  console.log(`FAIL setup: ${e.message}`);
}
clearTimeout(watchdog);
if (!demoExit) demo.kill('SIGKILL');
rmSync(workDir, { recursive: true, force: true });
console.log(`e2e: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
