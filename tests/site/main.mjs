// A module script: imports another module, then fetches the site's JSON
// file and the device's JSON servlet and shows what they hold.
import { describe } from './lib/util.mjs';

document.getElementById('module').textContent = describe('module script');

async function show(id, url) {
  const r = await fetch(url);
  const body = await r.json();
  document.getElementById(id).textContent = JSON.stringify(body);
  document.getElementById(id).dataset.type = r.headers.get('content-type');
}

window.fetched = Promise.all([show('data', 'data.json'), show('status', 'api/status')]);
