// The fleet view following a real `rovelog serve` over /live: records that
// mosquitto_pub publishes meanwhile move their markers and update their rows
// without a reload and without the page fetching its data again; a record
// sent late moves nothing, one without a fix leaves the marker at the last
// fix, greyed; a new device appears; devices turn offline in the browser as
// their last message ages past web.offlineMinutes, and come back when heard
// from again, a late record included; a device's newest event shows in its
// row.
//
// Environment: BASE_URL (the service's viewer), OUT_DIR, NODE_MODULES,
// EXPECT (JSON: names by IMEI, mqttPort, user, password, db: the service's
// database, for the sqlite3 shell).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { launch, check, finish } from './harness.mjs';

const base = process.env.BASE_URL;
const out = process.env.OUT_DIR;
const expect = JSON.parse(process.env.EXPECT);
mkdirSync(out, { recursive: true });

// Upper bound for what normally takes a fraction of a second. The data is
// fetched anew only every 10 s without the stream, and the checks below
// count those fetches: an update within the bound that came without one
// came over the stream.
const DEADLINE_MS = 30000;

const [transporter, kuehlwagen] = Object.keys(expect.names);
const newcomer = '350000000000048';

const browser = await launch();
const context = browser.context;
const page = await context.newPage();
const errors = [];
let dataFetches = 0;
page.on('request', (req) => { if (new URL(req.url()).pathname === '/flotte.json') dataFetches++; });
page.on('pageerror', (err) => errors.push(String(err)));
page.on('console', (msg) => {
  if (msg.type() === 'error' && !(msg.location().url || '').endsWith('/favicon.ico')) errors.push(msg.text());
});

function publish(imei, ts, lat, lon, speed, { angle = 0, ignition = 1, millivolts = 12850 } = {}) {
  const latlng = lat === null ? '0.000000,0.000000' : `${lat.toFixed(6)},${lon.toFixed(6)}`;
  const payload = JSON.stringify({ state: { reported: { ts, latlng, sp: speed, ang: angle, 239: ignition, 66: millivolts } } });
  execFileSync('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(expect.mqttPort), '-u', expect.user,
                                 '-P', expect.password, '-t', `${imei}/data`, '-q', '1', '-m', payload]);
}

function row(imei) {
  return page.$eval(`#devices tr[data-imei="${imei}"]`, (tr) => ({
    device: tr.querySelector('td.dev a').textContent,
    state: tr.querySelector('td.state').textContent,
    symbol: tr.querySelector('td.state .sym').className,
    stale: tr.classList.contains('stale'),
    speed: tr.querySelector('td.speed').textContent,
    voltage: tr.querySelector('td.voltage').textContent,
    time: tr.querySelector('td.time').textContent,
  }));
}

function waitForRow(imei, field, value) {
  return page.waitForFunction(({ imei, field, value }) => {
    const tr = document.querySelector(`#devices tr[data-imei="${imei}"]`);
    return tr !== null && tr.querySelector(`td.${field}`).textContent === value;
  }, { imei, field, value }, { timeout: DEADLINE_MS });
}

// Where the marker named `name` is drawn: Leaflet puts the name 17 px to its right.
async function markerPoint(name) {
  const box = await page.locator('.leaflet-tooltip.label', { hasText: name }).boundingBox();
  return { x: Math.round(box.x - 17), y: Math.round(box.y + box.height / 2) };
}

async function openLive(target) {
  await target.goto(`${base}/flotte`);
  await target.waitForFunction(() => / · live · /.test(document.getElementById('summary').textContent),
                               null, { timeout: DEADLINE_MS });
}

try {
  await check('the page opens the live stream and lists the devices', async () => {
    await openLive(page);
    await page.evaluate(() => { window.notReloaded = true; });
    assert.deepEqual(await row(transporter), { device: 'Transporter 1', state: 'fährt', symbol: 'sym driving',
                                               stale: false, speed: '48 km/h', voltage: '12.85 V', time: 'vor 1 min' });
    assert.equal((await row(kuehlwagen)).state, 'geparkt');
    assert.equal(dataFetches, 1);
  });

  await check('a record published meanwhile moves its marker and updates its row', async () => {
    const before = await markerPoint('Transporter 1');
    const sent = Date.now();
    publish(transporter, sent, 48.16, 11.54, 52);
    await waitForRow(transporter, 'speed', '52 km/h');
    console.log(`     (the row changed ${Date.now() - sent} ms after mosquitto_pub began)`);
    const after = await markerPoint('Transporter 1');
    assert.ok(after.y < before.y - 5, `the marker did not move north: ${before.y} -> ${after.y}`);
    assert.equal((await row(transporter)).time, 'gerade eben');
    assert.equal(dataFetches, 1, 'the page fetched its data again');
    assert.equal(await page.evaluate(() => window.notReloaded), true);
  });

  await check('a record sent late moves nothing', async () => {
    const at = await markerPoint('Transporter 1');
    publish(transporter, Date.now() - 10 * 60000, 48.30, 11.90, 99);
    // Events come in the order they were stored: once the next one is in, the late one was taken.
    publish(kuehlwagen, Date.now(), 48.12, 11.60, 0, { ignition: 0, millivolts: 12000 });
    await waitForRow(kuehlwagen, 'voltage', '12.00 V');
    assert.equal((await row(transporter)).speed, '52 km/h');
    assert.deepEqual(await markerPoint('Transporter 1'), at);
  });

  await check('a record without a fix leaves the marker at the last fix, greyed', async () => {
    const at = await markerPoint('Transporter 1');
    publish(transporter, Date.now(), null, null, 0);
    await waitForRow(transporter, 'state', 'kein GPS-Fix');
    const r = await row(transporter);
    assert.equal(r.symbol, 'sym nofix');
    assert.equal(r.stale, true);
    assert.deepEqual(await markerPoint('Transporter 1'), at);
    const canvas = await page.evaluate(({ x, y }) => {
      const c = document.querySelector('.leaflet-overlay-pane canvas');
      const box = c.getBoundingClientRect();
      const scale = c.width / box.width;
      // The ring's grey, 6 px left of the middle: no colour of its own.
      const [red, green, blue, alpha] = c.getContext('2d').getImageData((x - 6 - box.left) * scale,
                                                                          (y - box.top) * scale, 1, 1).data;
      return { red, green, blue, alpha };
    }, at);
    assert.ok(canvas.alpha > 0, 'nothing drawn at the last fix');
    assert.ok(Math.max(canvas.red, canvas.green, canvas.blue) - Math.min(canvas.red, canvas.green, canvas.blue) < 40,
              `the marker is not grey: ${JSON.stringify(canvas)}`);
  });

  await check('a new device appears', async () => {
    publish(newcomer, Date.now(), 48.14, 11.57, 30, { angle: 270 });  // between the two, in view
    await waitForRow(newcomer, 'speed', '30 km/h');
    const r = await row(newcomer);
    assert.equal(r.device, newcomer);
    assert.equal(r.state, 'fährt');
    await page.locator('.leaflet-tooltip.label', { hasText: newcomer }).waitFor({ timeout: DEADLINE_MS });
    assert.match(await page.textContent('#summary'), /^3 Geräte · /);
    assert.equal(dataFetches, 1);
    assert.equal(await page.evaluate(() => window.notReloaded), true);
    await page.screenshot({ path: join(out, 'fleet-live.png') });
  });

  await check('a device\'s newest event from the stream shows in its row', async () => {
    const tag = `#devices tr[data-imei="${kuehlwagen}"] td.dev .event`;
    assert.equal(await page.isHidden(tag), true);
    // Ignition on, then off again where it stood: each an event.
    publish(kuehlwagen, Date.now(), 48.12, 11.60, 0, { ignition: 1, millivolts: 12000 });
    await page.waitForFunction((sel) => {
      const e = document.querySelector(sel);
      return e && !e.hidden && e.textContent === 'Zündung an';
    }, tag, { timeout: DEADLINE_MS });
    publish(kuehlwagen, Date.now(), 48.12, 11.60, 0, { ignition: 0, millivolts: 12000 });
    await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'Zündung aus', tag,
                               { timeout: DEADLINE_MS });
    assert.equal(await page.isVisible(tag), true);
    assert.match(await page.getAttribute(tag, 'title'), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/);
    assert.equal((await row(kuehlwagen)).state, 'geparkt');
    await page.screenshot({ path: join(out, 'fleet-live-event.png') });
  });

  await check('offline devices come back when heard from, a late record included', async () => {
    // Kühlwagen silent for two hours, as far as the database knows (set with the sqlite3 shell).
    const twoHoursAgo = new Date(Date.now() - 2 * 3600000).toISOString();
    execFileSync('sqlite3', [expect.db, `UPDATE raw_messages SET received_at = '${twoHoursAgo}' WHERE imei = '${kuehlwagen}'`]);
    const later = await context.newPage();
    later.on('pageerror', (err) => errors.push(String(err)));
    await later.clock.install();
    await openLive(later);
    const stateOf = (imei) => later.textContent(`#devices tr[data-imei="${imei}"] td.state`);
    const waitForState = (imei, state) => later.waitForFunction(({ imei, state }) =>
      document.querySelector(`#devices tr[data-imei="${imei}"] td.state`).textContent === state,
    { imei, state }, { timeout: DEADLINE_MS });
    assert.equal(await stateOf(kuehlwagen), 'offline');
    assert.equal(await stateOf(newcomer), 'fährt');
    // A late record: nothing moves, but the device is back with the state of its newest record.
    publish(kuehlwagen, Date.now() - 20 * 60000, 48.5, 12.0, 77);
    await waitForState(kuehlwagen, 'geparkt');
    assert.equal(await later.textContent(`#devices tr[data-imei="${kuehlwagen}"] td.voltage`), '12.00 V');

    // An hour and a minute on, past web.offlineMinutes (60): the check every 30 s sees every device offline.
    await later.clock.fastForward('01:01:00');
    await later.waitForFunction(() => [...document.querySelectorAll('#devices td.state')].every((td) => td.textContent === 'offline'),
                                null, { timeout: DEADLINE_MS });
    publish(transporter, Date.now() - 20 * 60000, 48.5, 12.0, 77);
    await waitForState(transporter, 'kein GPS-Fix');
    assert.equal(await later.textContent(`#devices tr[data-imei="${transporter}"] td.speed`), '0 km/h');
    assert.equal(await stateOf(newcomer), 'offline');
    await later.close();
  });

  await check('nothing failed', async () => {
    assert.deepEqual(errors, []);
  });
} finally {
  await browser.close();
}

finish();
