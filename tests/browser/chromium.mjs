// What the browser tests share: the headless Chromium they drive (the one
// on PATH, which setup.sh installs) and the two checks their steps make.
import { accessSync, constants } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

// Starts headless Chromium from PATH, kept to the loopback test: no GPU, no
// QUIC, no first-run or background traffic, no proxy.  `options` add to
// Playwright's launch options or replace them.  Rejects when Chromium is
// not on PATH.
export async function launchChromium(options = {}) {
  const executablePath = findOnPath(['chromium', 'chromium-browser']);
  if (!executablePath) throw new Error('chromium is not on PATH');
  return chromium.launch({
    executablePath,
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-dev-shm-usage',
      '--no-proxy-server',
    ],
    ...options,
  });
}

// A step's checks: each throws with `what` (and both values) when it fails.
export function expect(cond, what) {
  if (!cond) throw new Error(what);
}

export function expectEq(actual, expected, what) {
  if (actual !== expected) throw new Error(`${what}: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
}
