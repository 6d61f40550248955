// The test site in a headless Chromium: the style sheet applies, the
// classic and the module script run, the SVG and PNG render, the font
// loads, and the page's script fetches the JSON file and the JSON servlet.
// Usage: node site.mjs http://127.0.0.1:PORT path/to/site
import { readFileSync } from 'node:fs';
import path from 'node:path';

import { expect, expectEq, launchChromium } from './chromium.mjs';

const STEP_TIMEOUT_MS = 15000;
const [base, siteDir] = process.argv.slice(2);
if (!base || !siteDir) {
  console.error('usage: node site.mjs http://127.0.0.1:PORT path/to/site');
  process.exit(2);
}

let passed = 0;
let failed = 0;
async function step(name, body) {
  try {
    await body();
    passed++;
    console.log(`ok   browser: ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL browser: ${name}: ${e.message}`);
  }
}

const watchdog = setTimeout(() => {
  console.error('site.mjs: the whole run took too long');
  process.exit(1);
}, 120000);

let browser;
try {
  browser = await launchChromium({
    // The sandbox needs an unprivileged user; as root Chromium runs without.
    chromiumSandbox: typeof process.getuid === 'function' && process.getuid() !== 0,
  });
} catch (e) {
  console.log(`FAIL browser: ${e.message}`);
  process.exit(1);
}
const page = await browser.newPage();
page.setDefaultTimeout(STEP_TIMEOUT_MS);
const consoleErrors = [];
page.on('console', (m) => {
  if (m.type() === 'error') consoleErrors.push(m.text());
});
page.on('pageerror', (e) => consoleErrors.push(e.message));
const types = new Map();
page.on('response', (r) => types.set(new URL(r.url()).pathname, r.headers()['content-type']));

try {
  await page.goto(`${base}/`, { waitUntil: 'load' });
  await page.evaluate(() => window.fetched);

  await step('the page loads without errors', async () => {
    expectEq(await page.title(), 'ombrix test site', 'title');
    expectEq(consoleErrors.join(' | '), '', 'console errors');
    for (const [p, t] of [['/style.css', 'text/css'], ['/main.mjs', 'text/javascript'], ['/lib/util.mjs', 'text/javascript'],
      ['/logo.svg', 'image/svg+xml'], ['/pixel.png', 'image/png'], ['/fonts/mono.ttf', 'font/ttf']]) {
      expectEq(types.get(p), t, `type of ${p}`);
    }
  });

  await step('the style sheet applies', async () => {
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expectEq(bg, 'rgb(250, 240, 200)', 'background');
    const color = await page.evaluate(() => getComputedStyle(document.body).color);
    expectEq(color, 'rgb(20, 40, 60)', 'text colour');
  });

  await step('the classic and the module script run', async () => {
    expectEq(await page.locator('#classic').innerText(), 'classic script ran', 'classic');
    expectEq(await page.evaluate(() => window.classicRan), true, 'classic flag');
    expectEq(await page.locator('#module').innerText(), 'module script ran', 'module (with its import)');
  });

  await step('the SVG and the PNG render', async () => {
    const sizes = await page.evaluate(() =>
      ['logo', 'pixel'].map((id) => {
        const img = document.getElementById(id);
        return [img.complete, img.naturalWidth, img.naturalHeight];
      }));
    expectEq(JSON.stringify(sizes), JSON.stringify([[true, 64, 64], [true, 8, 8]]), 'natural sizes');
  });

  await step('the font loads', async () => {
    const status = await page.evaluate(async () => {
      await document.fonts.load('16px SiteMono');
      await document.fonts.ready;
      const face = [...document.fonts].find((f) => f.family.replace(/"/g, '') === 'SiteMono');
      return face ? face.status : 'missing';
    });
    expectEq(status, 'loaded', 'font face');
    expect(await page.evaluate(() => document.fonts.check('16px SiteMono')), 'the font is usable');
  });

  await step('the script fetches the JSON file and the JSON servlet', async () => {
    const data = JSON.parse(await page.locator('#data').innerText());
    expectEq(JSON.stringify(data), JSON.stringify(JSON.parse(readFileSync(path.join(siteDir, 'data.json'), 'utf8'))), 'data.json');
    expectEq(await page.locator('#data').getAttribute('data-type'), 'application/json', 'type of data.json');
    const status = JSON.parse(await page.locator('#status').innerText());
    expectEq(status.greeting, 'Grüße, 世界', 'the servlet\'s UTF-8 text');
    expectEq(status.servlet, 'api/status', 'servlet name');
    expectEq(await page.locator('#status').getAttribute('data-type'), 'application/json; charset=utf-8', 'servlet type');
  });

  await step('the nested folder serves its own index page', async () => {
    await page.goto(`${base}/docs/`, { waitUntil: 'load' });
    expectEq(await page.title(), 'Documentation', 'title');
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expectEq(bg, 'rgb(250, 240, 200)', 'the parent folder\'s style sheet');
  });
} catch (e) {
  failed++;
  console.log(`FAIL browser: setup: ${e.message}`);
}
await browser.close();
clearTimeout(watchdog);
console.log(`site.mjs: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
