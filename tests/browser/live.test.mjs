// The map and the message list following the live stream of a real
// `rovelog serve`, in headless Chromium, while mosquitto_pub publishes as a
// tracker would: the map of a range that reaches now grows by each record
// with a fix, the list's first page takes new rows on top without reloading,
// and a page whose stream cannot be opened reloads at its interval instead.
//
// Environment: BASE_URL (serve's viewer), MQTT_PORT, MQTT_USER,
// MQTT_PASSWORD (serve's plain listener and its login), OUT_DIR,
// NODE_MODULES, EXPECT (JSON: mapIMEI, listIMEI, otherIMEI).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { launch, check, finish } from './harness.mjs';

const base = process.env.BASE_URL;
const out = process.env.OUT_DIR;
const expect = JSON.parse(process.env.EXPECT);
mkdirSync(out, { recursive: true });
const WAIT_MS = 30000;

// Publishes one record in the tracker's shadow format, QoS 1: once
// mosquitto_pub is done, serve has stored it. Without lat the record has no fix.
function publish(imei, { ts, lat, lon, speed = 40 }) {
  const reported = { ts, sp: speed, 239: 1, 66: 12600 };
  reported.latlng = lat === undefined ? '0.000000,0.000000' : `${lat.toFixed(6)},${lon.toFixed(6)}`;
  const args = ['-h', '127.0.0.1', '-p', process.env.MQTT_PORT, '-u', process.env.MQTT_USER,
                '-P', process.env.MQTT_PASSWORD, '-t', `${imei}/data`, '-q', '1', '-V', 'mqttv311',
                '-m', JSON.stringify({ state: { reported } })];
  const r = spawnSync('mosquitto_pub', args, { timeout: WAIT_MS, encoding: 'utf8' });
  assert.equal(r.status, 0, `mosquitto_pub: ${r.stderr}`);
}

const browser = await launch();
const context = browser.context;
const page = await context.newPage();
const errors = [];
page.on('pageerror', (err) => errors.push(String(err)));

// The polyline's vertices as Leaflet draws them (its path "M x y L x y …").
const vertexCount = (path) => path.evaluate((p) => (p.getAttribute('d').match(/[ML]/g) || []).length);
const markerAt = () => page.locator('path.replay-marker').evaluate((p) => {
  const r = p.getBoundingClientRect();
  return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
});
const rowIDs = (p = page) => p.$$eval('table:not(.io) > tbody > tr > td:first-child',
                                        (tds) => tds.map((td) => Number(td.textContent)));
// A mark on the window: it is gone once the page has reloaded.
const markWindow = () => page.evaluate(() => { window.stillThisPage = true; });
const sameWindow = () => page.evaluate(() => window.stillThisPage === true &&
                                              performance.getEntriesByType('navigation').length === 1);

try {
  const now = Date.now();
  await check('the map of a range reaching now grows by the records stored', async () => {
    // A short drive north that ended a minute ago, zigzagging (Leaflet draws
    // no vertex that lies on a straight line).
    const drive = (i) => ({ lat: 52.5 + i * 0.002, lon: 13.4 + (i % 2) * 0.001 });
    for (let i = 0; i < 4; i++) publish(expect.mapIMEI, { ts: now - (4 - i) * 60000, ...drive(i) });
    const streams = [];
    const onRequest = (req) => { if (req.url().includes('/live')) streams.push(req.url()); };
    page.on('request', onRequest);
    await page.goto(`${base}/karte?imei=${expect.mapIMEI}`);
    await page.waitForFunction(() => /^1 Fahrt/.test(document.getElementById('summary').textContent));
    const live = page.locator('#live-state');
    await live.waitFor({ state: 'visible', timeout: WAIT_MS });
    assert.equal(await live.textContent(), '● Live');
    page.off('request', onRequest);
    assert.deepEqual(streams.map((url) => new URL(url).searchParams.get('imei')), [expect.mapIMEI]);
    const line = page.locator('path.leaflet-interactive:not(.event-marker)');
    assert.equal(await line.count(), 1);
    assert.equal(await vertexCount(line), 4);
    // The marker stands at the line's end, its northern one: in the east
    // (the 4th position) before the next, in the west (the 5th) after it.
    const atNorthEnd = async (side) => {
      const box = await line.evaluate((p) => {
        const r = p.getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top };
      });
      const marker = await markerAt();
      const end = { x: box[side], y: box.top };
      assert.ok(Math.abs(marker.x - end.x) <= 3 && Math.abs(marker.y - end.y) <= 3,
                `the marker ${JSON.stringify(marker)} is not at the line's end ${JSON.stringify(end)}`);
    };
    await atNorthEnd('right');

    // Older than the last point, without a fix, another device's: none of
    // them changes the map; the next one does.
    publish(expect.mapIMEI, { ts: now - 90000, lat: 52.0, lon: 13.0 });
    publish(expect.mapIMEI, { ts: now - 30000 });
    publish(expect.otherIMEI, { ts: now - 20000, lat: 52.6, lon: 13.5 });
    publish(expect.mapIMEI, { ts: now - 10000, ...drive(4), speed: 47 });
    await page.waitForFunction(() => {
      const d = document.querySelector('path.leaflet-interactive:not(.event-marker)').getAttribute('d');
      return (d.match(/[ML]/g) || []).length > 4;
    }, null, { timeout: WAIT_MS });
    assert.equal(await vertexCount(line), 5);
    await atNorthEnd('left');
    // The marker names the new record, as the replay does.
    await page.waitForFunction(() => / · 47 km\/h · /.test(document.getElementById('replay-record').textContent),
                               null, { timeout: WAIT_MS });
    // The clock (local time from the page's zone offsets) shows the time the
    // server gives the record.
    const clock = await page.textContent('#replay-time');
    assert.match(clock, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.equal(clock, (await page.textContent('#replay-record')).split(' · ')[0]);
    assert.equal(await page.locator('path.leaflet-interactive:not(.event-marker)').count(), 1);
    await page.screenshot({ path: join(out, 'live-map.png') });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.setViewportSize({ width: 390, height: 800 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than the screen`);
    await page.screenshot({ path: join(out, 'live-map-narrow-dark.png') });
    await page.setViewportSize({ width: 1360, height: 900 });
    await page.emulateMedia({ colorScheme: 'light' });
  });

  await check('a map of a past day opens no stream', async () => {
    const streams = [];
    const onRequest = (req) => { if (req.url().includes('/live')) streams.push(req.url()); };
    page.on('request', onRequest);
    await page.goto(`${base}/karte?imei=${expect.mapIMEI}&from=2026-01-01&to=2026-01-01`);
    await page.waitForFunction(() => !document.getElementById('summary').textContent.includes('geladen'));
    assert.equal(await page.getAttribute('#map', 'data-live'), null);
    page.off('request', onRequest);
    assert.deepEqual(streams, []);
  });

  await check('the list takes new rows on top without reloading, as the server renders them', async () => {
    publish(expect.listIMEI, { ts: now - 5000, lat: 48.1, lon: 11.5 });
    await page.goto(`${base}/?refresh=10`);
    // With the stream the page does not reload by itself: the reload is left to scripts off.
    assert.equal(await page.locator('head > meta[http-equiv=refresh]').count(), 0);
    assert.equal(await page.locator('script[src="/liste.js"]').count(), 1);
    const first = await rowIDs();
    await markWindow();
    // An unfolded row stays unfolded when others come in above it.
    await page.locator('table:not(.io) > tbody > tr').first().locator('summary').click();
    // No need to wait for the stream to open: it begins after the newest
    // record at the time the page was made.
    const began = Date.now();
    publish(expect.listIMEI, { ts: now, lat: 48.2, lon: 11.6, speed: 33 });
    await page.waitForFunction((top) => {
      const cell = document.querySelector('table:not(.io) > tbody > tr > td:first-child');
      return cell && Number(cell.textContent) > top;
    }, first[0], { timeout: WAIT_MS });
    console.log(`     (the new row came after ${Date.now() - began} ms)`);
    assert.ok(await sameWindow(), 'the page was reloaded');
    const ids = await rowIDs();
    assert.deepEqual(ids.slice(1), first.slice(0, 24));
    assert.equal(await page.locator('table:not(.io) > tbody > tr:nth-child(2) details').getAttribute('open'), '');
    assert.ok(ids.length <= 25);
    assert.match(await page.textContent('.range'), /^1–\d+ von \d+$/);
    const liveRow = await page.locator('table:not(.io) > tbody > tr').first().evaluate((tr) => tr.outerHTML);
    assert.match(liveRow, /33 km\/h/);
    // The same row in a freshly loaded page is the same markup.
    const fresh = await context.newPage();
    await fresh.goto(`${base}/?refresh=10`);
    const served = await fresh.locator('table:not(.io) > tbody > tr').first().evaluate((tr) => tr.outerHTML);
    assert.equal(liveRow, served);
    assert.equal(await fresh.textContent('header .stand').then((t) => t.replace(/Stand .*/, '')),
                 await page.textContent('header .stand').then((t) => t.replace(/Stand .*/, '')));
    await fresh.close();
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(out, `live-list-${scheme}.png`) });
    }
    await page.setViewportSize({ width: 390, height: 800 });
    await page.screenshot({ path: join(out, 'live-list-narrow-dark.png') });
    await page.setViewportSize({ width: 1360, height: 900 });
    await page.emulateMedia({ colorScheme: 'light' });
  });

  await check('a list filtered to one device follows that device only', async () => {
    const reads = [];
    const onRequest = (req) => {
      const url = new URL(req.url());
      if (url.pathname === '/live') reads.push(['live', url.searchParams.get('imei')]);
      if (url.pathname === '/' && req.resourceType() === 'fetch') reads.push(['page', url.searchParams.get('imei')]);
    };
    page.on('request', onRequest);
    await page.goto(`${base}/?imei=${expect.listIMEI}`);
    await markWindow();
    const top = (await rowIDs())[0];
    publish(expect.otherIMEI, { ts: now + 1000, lat: 52.6, lon: 13.5 });
    publish(expect.listIMEI, { ts: now + 2000, lat: 48.3, lon: 11.7 });
    await page.waitForFunction(
      (t) => Number(document.querySelector('table:not(.io) > tbody > tr > td').textContent) > t,
      top, { timeout: WAIT_MS });
    page.off('request', onRequest);
    const cells = await page.$$eval('table:not(.io) > tbody > tr > td:nth-child(4)',
                                    (tds) => tds.map((td) => td.textContent));
    assert.ok(cells.every((c) => c.startsWith(expect.listIMEI)), cells.join(','));
    // One stream for the device, and the page read once: for its record, not the other device's.
    assert.deepEqual(reads, [['live', expect.listIMEI], ['page', expect.listIMEI]]);
    assert.ok(await sameWindow(), 'the page was reloaded');
  });

  await check('a page whose stream cannot be opened reloads at its interval', async () => {
    await page.route('**/live?**', (route) => route.abort());
    await page.goto(`${base}/?refresh=3`);
    await markWindow();
    await page.waitForEvent('load', { timeout: WAIT_MS });
    assert.equal(await page.evaluate(() => window.stillThisPage), undefined);
    await page.unroute('**/live?**');
    // Past the first page the server's reload stays and no stream is opened.
    await page.goto(`${base}/?offset=1&refresh=30`);
    assert.equal(await page.getAttribute('head > meta[http-equiv=refresh]', 'content'), '30');
    assert.equal(await page.locator('script').count(), 0);
  });

  await check('nothing failed in the pages', async () => {
    assert.deepEqual(errors, []);
  });
} finally {
  await browser.close();
}

finish();
