// The map page in headless Chromium: the route drawn from the viewer alone
// (no tiles, no other host), popups with named values, the replay, empty
// ranges, the device choice, the links from the list, a tile server on
// loopback, and screenshots in light, dark and narrow layouts.
//
// Environment: BASE_URL (viewer without tiles), TILES_BASE_URL (viewer with
// tiles from the test's tile server), OUT_DIR, NODE_MODULES, EXPECT (JSON:
// imei, day, trips, stops, tileOrigin).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { launch, check, finish } from './harness.mjs';

const base = process.env.BASE_URL;
const tilesBase = process.env.TILES_BASE_URL;
const out = process.env.OUT_DIR;
const expect = JSON.parse(process.env.EXPECT);
mkdirSync(out, { recursive: true });

const browser = await launch();
const context = browser.context;
const page = await context.newPage();
const requests = [];
const errors = [];
page.on('request', (req) => requests.push(req.url()));
page.on('pageerror', (err) => errors.push(String(err)));
// Console errors, but for the deliberate 400 below and the browser's own favicon request.
page.on('console', (msg) => {
  const url = msg.location().url || '';
  if (msg.type() === 'error' && !url.includes('from=gestern') && !url.endsWith('/favicon.ico')) errors.push(`${msg.text()} ${url}`);
});

const dayURL = (root) => `${root}/karte?imei=${expect.imei}&from=${expect.day}&to=${expect.day}`;
// The summary line once the route has loaded.
async function summary() {
  await page.waitForFunction(() => !document.getElementById('summary').textContent.includes('geladen'));
  return page.textContent('#summary');
}

// Waits until the locator's text matches.
async function waitForText(locator, pattern) {
  const deadline = Date.now() + 30000;
  for (;;) {
    const text = await locator.textContent();
    if (pattern.test(text)) return;
    if (Date.now() > deadline) assert.fail(`${JSON.stringify(text)} does not match ${pattern}`);
    await new Promise((done) => setTimeout(done, 50));
  }
}

try {
  await check('the day is drawn as trips and stops with a summary', async () => {
    await page.goto(dayURL(base));
    assert.equal(await page.title(), `Karte ${expect.imei} – Rovelog`);
    assert.equal(await summary(), '3 Fahrten · 7.0 km · Fahrzeit 25 min · 1 Halt');
    assert.equal(await page.locator('path.leaflet-interactive').count(), expect.trips);
    assert.equal(await page.locator('img.leaflet-marker-icon').count(), expect.stops);
    assert.equal(await page.locator('.leaflet-tile').count(), 0);
    assert.ok(await page.locator('.leaflet-control-scale').isVisible());
    assert.equal(await page.inputValue('#from'), '2026-12-17T00:00');
    assert.equal(await page.inputValue('#to'), '2026-12-18T00:00');
    assert.equal(await page.inputValue('#imei'), expect.imei);
  });

  await check('a stop and a trip open popups with named values', async () => {
    await page.locator('img.leaflet-marker-icon').click();
    const popup = page.locator('.leaflet-popup-content');
    await popup.locator('table').waitFor();
    const text = await popup.textContent();
    assert.match(text, /^Halt, 5 min/);
    assert.match(text, /Zeit2026-12-17 08:10:10/);
    assert.match(text, /Tempo0 km\/h/);
    assert.match(text, /Bordspannung12\.85 V66/);
    assert.match(text, /Zündung0239/);
    // A fresh map for the trip (the popup moved this one). The first trip runs
    // straight north: the middle of its box is on the line.
    await page.goto(dayURL(base));
    await summary();
    // (A vertical line has a box without width, which the locator's click
    // takes for hidden; the mouse goes to its middle.)
    const box = await page.locator('path.leaflet-interactive').first().evaluate((path) => {
      const r = path.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    await page.mouse.click(box.x, box.y);
    await page.locator('.leaflet-popup-content table').waitFor();
    const trip = await page.textContent('.leaflet-popup-content');
    assert.match(trip, /^Fahrt, 3\.3 km, 10 min/);
    assert.match(trip, /Tempo40 km\/h/);
    assert.match(trip, /Mobilfunksignal421/);
  });

  await check('the replay runs a marker along the route in device time', async () => {
    await page.goto(dayURL(base));
    await summary();
    const panel = page.getByRole('region', { name: 'Wiedergabe' });
    await panel.waitFor();
    const play = panel.getByRole('button', { name: 'Abspielen' });
    const speed = panel.getByLabel('Geschwindigkeit');
    const seek = panel.getByRole('slider');
    const clock = panel.locator('#replay-time');
    const record = panel.locator('#replay-record');
    assert.deepEqual(await speed.locator('option').allTextContents(), ['1×', '10×', '60×', '600×']);
    // The marker first stands at the end of the range's last trip, on the
    // day's local clock, with that record's values.
    assert.equal(await clock.textContent(), '2026-12-17 08:50:20');
    await waitForText(record, /^2026-12-17 08:50:20 · 30 km\/h · .*Zündung 1 · Bordspannung 12\.85 V/);
    const marker = page.locator('path.replay-marker');
    const at = async () => marker.evaluate((path) => {
      const r = path.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    });
    const jump = async (second) => {
      await seek.evaluate((input, value) => {
        input.value = String(value);
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }, second);
    };
    const near = (a, b, what) => assert.ok(Math.abs(a.x - b.x) <= 1.5 && Math.abs(a.y - b.y) <= 1.5,
                                           `${what}: ${JSON.stringify(a)} is not ${JSON.stringify(b)}`);

    // The keyboard takes the slider to the start: 08:00:00, the first record.
    await seek.focus();
    await page.keyboard.press('Home');
    assert.equal(await clock.textContent(), '2026-12-17 08:00:00');
    assert.equal(await seek.getAttribute('aria-valuetext'), '2026-12-17 08:00:00');
    await waitForText(record, /^2026-12-17 08:00:00 · 40 km\/h/);
    const start = await at();
    await jump(600);  // 08:10:00, the end of the first leg north
    const north = await at();
    assert.ok(north.y < start.y - 50, `the marker did not go north: ${JSON.stringify([start, north])}`);
    // Between the two, the marker is where the time puts it, also between two
    // records (08:04:00 and 08:04:10): 246 of 600 seconds along.
    await jump(246);
    assert.equal(await clock.textContent(), '2026-12-17 08:04:06');
    near(await at(), { x: start.x + (north.x - start.x) * 0.41, y: start.y + (north.y - start.y) * 0.41 }, '08:04:06');
    // In the stop (08:10:10 to 08:15:10) it waits at the stop's marker.
    const stop = await page.locator('img.leaflet-marker-icon').evaluate((img) => {
      const r = img.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.bottom };  // the icon's tip
    });
    for (const second of [720, 840]) {
      await jump(second);
      near(await at(), stop, `in the stop at ${second} s`);
    }
    await waitForText(record, /^2026-12-17 08:10:10 · 0 km\/h · .*Zündung 0/);
    // In the gap without records (08:25:10 to 08:45:20) too, at the last position before it.
    await jump(1512);  // 08:25:12
    const gapStart = await at();
    await jump(2400);  // 08:40:00
    near(await at(), gapStart, 'in the gap');

    // Played at 600x from the start: one device minute takes 0.1 s. Pausing
    // holds the clock; playing on runs to the end, where the button offers to
    // play again. The record values follow, asked for at most twice a second.
    await seek.focus();
    await page.keyboard.press('Home');
    await speed.selectOption('600');
    const asked = [];
    const onRequest = (req) => { if (req.url().includes('/karte/record/')) asked.push(Date.now()); };
    page.on('request', onRequest);
    const began = Date.now();
    await play.focus();
    await page.keyboard.press('Space');
    const pause = panel.getByRole('button', { name: 'Pause' });
    await pause.waitFor();
    await page.waitForFunction(() => document.getElementById('replay-time').textContent > '2026-12-17 08:03:00');
    await pause.press('Enter');
    await play.waitFor();
    const held = await clock.textContent();
    const heldAt = await at();
    await page.evaluate(() => new Promise((done) => {
      let frames = 20;
      const next = () => (--frames ? requestAnimationFrame(next) : done());
      requestAnimationFrame(next);
    }));
    assert.equal(await clock.textContent(), held);
    near(await at(), heldAt, 'paused');
    await play.click();
    await page.waitForFunction(() => document.getElementById('replay-time').textContent === '2026-12-17 08:50:20',
                               null, { timeout: 60000 });
    await play.waitFor();
    const ended = Date.now();
    page.off('request', onRequest);
    assert.ok(asked.length >= 1, 'no record was asked for');
    assert.ok(asked.length <= (ended - began) / 500 + 2, `${asked.length} record requests in ${ended - began} ms`);
    await waitForText(record, /^2026-12-17 08:50:20 · 30 km\/h/);
    await page.emulateMedia({ colorScheme: 'dark' });
    await jump(1200);  // 08:20:00, on the way east
    await page.screenshot({ path: join(out, 'map-replay-dark.png') });
    await page.emulateMedia({ colorScheme: 'light' });
  });

  await check('an empty range and an unknown device say so', async () => {
    for (const url of [`${base}/karte?imei=${expect.imei}&from=2026-12-18&to=2026-12-18`,
                       `${base}/karte?imei=000000000000000&from=${expect.day}&to=${expect.day}`]) {
      await page.goto(url);
      assert.equal(await summary(), 'Keine Positionen im gewählten Zeitraum');
      assert.equal(await page.locator('path.leaflet-interactive').count(), 0);
    }
  });

  await check('a range that does not read is a 400 with the reason', async () => {
    const res = await page.goto(`${base}/karte?imei=${expect.imei}&from=gestern`);
    assert.equal(res.status(), 400);
    assert.match(await page.textContent('body'), /ungültiger Anfang "gestern"/);
  });

  await check('without a device the page offers the known ones', async () => {
    await page.goto(`${base}/karte`);
    assert.equal(await page.locator('#map').count(), 0);
    await Promise.all([page.waitForURL(`**/karte?imei=${expect.imei}`), page.click(`a:text-is("${expect.imei}")`)]);
    assert.match(await summary(), /^(Keine Positionen|\d+ Fahrt)/);
  });

  await check('the shortcuts and the form keep the device', async () => {
    await page.goto(dayURL(base));
    for (const label of ['Heute', 'Gestern', '7 Tage']) {
      assert.match(await page.getAttribute(`a:text-is("${label}")`, 'href'),
                   new RegExp(`^/karte\\?imei=${expect.imei}&from=\\d{4}-\\d\\d-\\d\\d&to=\\d{4}-\\d\\d-\\d\\d$`));
    }
    await page.fill('#from', '2026-12-17T08:40');
    await page.fill('#to', '2026-12-17T09:00');
    await Promise.all([page.waitForURL('**/karte?imei=*from=2026-12-17T08%3A40*'), page.click('button:text-is("Anzeigen")')]);
    assert.equal(await summary(), '1 Fahrt · 1.7 km · Fahrzeit 5 min · 0 Halte');
  });

  await check('the list links to the map: header and each position', async () => {
    await page.goto(`${base}/?imei=${expect.imei}`);
    assert.equal(await page.getAttribute('header a:text-is("Karte")', 'href'), `/karte?imei=${expect.imei}`);
    const link = page.locator('table:not(.io) > tbody > tr').first().locator('a.route');
    assert.match(await link.getAttribute('href'),
                 new RegExp(`^/karte\\?imei=${expect.imei}&from=2026-12-17T07%3A50&to=2026-12-17T09%3A50$`));
    await Promise.all([page.waitForURL('**/karte?**'), link.click()]);
    assert.equal(await summary(), '3 Fahrten · 7.0 km · Fahrzeit 25 min · 1 Halt');
  });

  await check('nothing is loaded from another host without tiles, and nothing failed', async () => {
    assert.deepEqual(requests.filter((url) => !url.startsWith(base)), []);
    assert.deepEqual(errors, []);
  });

  await check('screenshots in light, dark and narrow', async () => {
    await page.goto(dayURL(base));
    await summary();
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(out, `map-${scheme}.png`) });
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize({ width: 390, height: 800 });
    await page.goto(dayURL(base));
    await summary();
    const layout = await page.evaluate(() => ({
      overflow: document.documentElement.scrollWidth - window.innerWidth,
      map: document.getElementById('map').getBoundingClientRect().height,
    }));
    assert.ok(layout.overflow <= 0, `the page is ${layout.overflow}px wider than the screen`);
    assert.ok(layout.map >= 300, `the map is only ${layout.map}px high`);
    // The replay's controls share rows without covering one another.
    const controls = await page.$$eval('#replay > :not([hidden])', (elements) => elements.map((e) => {
      const r = e.getBoundingClientRect();
      return { name: e.id || e.tagName, left: r.left, right: r.right, top: r.top, bottom: r.bottom };
    }));
    assert.equal(controls.length, 6);
    for (const [i, a] of controls.entries()) {
      assert.ok(a.left >= 0 && a.right <= 390 && a.bottom > a.top, `${a.name} lies outside: ${JSON.stringify(a)}`);
      for (const b of controls.slice(i + 1)) {
        const apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
        assert.ok(apart, `${a.name} and ${b.name} overlap: ${JSON.stringify([a, b])}`);
      }
    }
    assert.equal(await page.locator('path.leaflet-interactive').count(), expect.trips);
    await page.screenshot({ path: join(out, 'map-narrow.png') });
    await page.setViewportSize({ width: 1360, height: 900 });
  });

  await check('with a tile server the tiles come from it, with the attribution', async () => {
    requests.length = 0;
    await page.goto(dayURL(tilesBase));
    await summary();
    await page.waitForSelector('img.leaflet-tile-loaded');
    const tiles = requests.filter((url) => url.startsWith(expect.tileOrigin));
    assert.ok(tiles.length > 0);
    for (const url of tiles) assert.match(url, /\/tiles\/\d+\/\d+\/\d+\.png$/);
    assert.deepEqual(requests.filter((url) => !url.startsWith(tilesBase) && !url.startsWith(expect.tileOrigin)), []);
    assert.match(await page.textContent('.leaflet-control-attribution'), /© OpenStreetMap-Mitwirkende/);
    await page.screenshot({ path: join(out, 'map-tiles.png') });
  });
} finally {
  await browser.close();
}

finish();
