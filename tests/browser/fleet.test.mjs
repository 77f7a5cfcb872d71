// The fleet view in headless Chromium: every device in the table with its
// name and state, markers drawn on the canvas with their names, offline after
// web.offlineMinutes, a click on a marker opening the device's route of
// today, a new record taken in without a reload, names as text, the layout
// in light, dark and on a 390 px phone, and a thousand devices.
//
// Environment: BASE_URL (viewer on the six-device database, offline after
// 60 minutes), BIG_BASE_URL (viewer on the thousand-device database),
// FLEET_DB (the six-device database, for the sqlite3 shell), OUT_DIR,
// NODE_MODULES, EXPECT (JSON: names, states, markers, moving,
// offlineMinutes, bigDevices).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { launch, check, finish } from './harness.mjs';

const base = process.env.BASE_URL;
const bigBase = process.env.BIG_BASE_URL;
const out = process.env.OUT_DIR;
const expect = JSON.parse(process.env.EXPECT);
mkdirSync(out, { recursive: true });

// Upper bounds for what normally takes far less.
const DEADLINE_MS = 40000;

const browser = await launch();
const context = browser.context;
const page = await context.newPage();
const foreign = [];
const errors = [];
page.on('request', (req) => {
  if (!req.url().startsWith(base) && !req.url().startsWith(bigBase)) foreign.push(req.url());
});
page.on('pageerror', (err) => errors.push(String(err)));
page.on('console', (msg) => {
  const url = msg.location().url || '';
  // The stream's absence is what the page copes with; the browser reports it.
  if (msg.type() === 'error' && !url.endsWith('/favicon.ico') && !url.endsWith('/live')) errors.push(`${msg.text()} ${url}`);
});

async function open(root) {
  await page.goto(`${root}/flotte`);
  await page.waitForFunction(() => !document.getElementById('summary').textContent.includes('geladen'));
}

// The table as the user reads it: per row the device's text, its state and time.
function rows() {
  return page.$$eval('#devices tbody tr', (trs) => trs.map((tr) => ({
    imei: tr.dataset.imei,
    device: tr.querySelector('td.dev a').textContent,
    imeiText: tr.querySelector('td.dev .imei').textContent,
    state: tr.querySelector('td.state').textContent,
    symbol: tr.querySelector('td.state .sym').className,
    time: tr.querySelector('td.time').textContent,
    speed: tr.querySelector('td.speed').textContent,
    voltage: tr.querySelector('td.voltage').textContent,
    ignition: tr.querySelector('td.ignition').textContent,
    href: tr.querySelector('td.dev a').getAttribute('href'),
  })));
}

function localDate(d = new Date()) {
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

// Boxes of the elements that `selector` finds inside each of `groups` that
// overlap one another: none where the layout holds.
function overlaps(groups, selector) {
  return page.$$eval(groups, (containers, sel) => {
    const found = [];
    for (const c of containers) {
      const boxes = [...c.querySelectorAll(sel)].filter((e) => e.offsetParent !== null && e.textContent.trim() !== '')
        .map((e) => ({ e, r: e.getBoundingClientRect() }));
      for (let i = 0; i < boxes.length; i++) {
        for (let j = i + 1; j < boxes.length; j++) {
          const a = boxes[i].r;
          const b = boxes[j].r;
          if (boxes[i].e.contains(boxes[j].e) || boxes[j].e.contains(boxes[i].e)) continue;
          const x = Math.min(a.right, b.right) - Math.max(a.left, b.left);
          const y = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
          if (x > 0.5 && y > 0.5) found.push(`${boxes[i].e.textContent.trim()} / ${boxes[j].e.textContent.trim()}`);
        }
      }
    }
    return found;
  }, selector);
}

// Elements that `selector` finds whose text runs past their own box (a word
// too long for its column): none where the layout holds.
function overflowing(selector) {
  return page.$$eval(selector, (es) => es.filter((e) => e.scrollWidth > e.clientWidth + 1)
    .map((e) => `${e.textContent.trim()} (${e.scrollWidth} > ${e.clientWidth})`));
}

// Where on the page the marker with this label is: the name is drawn to the
// right of it, Leaflet's tooltip a few pixels off the marker's middle.
async function markerPoint(name) {
  const label = page.locator('.leaflet-tooltip.label', { hasText: name });
  const box = await label.boundingBox();
  return { x: box.x - 17, y: box.y + box.height / 2 };
}

try {
  await check('every device is listed with its name, state and values', async () => {
    await open(base);
    assert.equal(await page.title(), 'Flotte – Rovelog');
    const table = await rows();
    assert.equal(table.length, Object.keys(expect.states).length);
    for (const [imei, state] of Object.entries(expect.states)) {
      const row = table.find((r) => r.imei === imei);
      assert.ok(row, `no row for ${imei}`);
      assert.equal(row.state, state, imei);
      const name = expect.names[imei];
      assert.equal(row.device, name || imei);
      assert.equal(row.imeiText, name ? imei : '');
      assert.equal(row.href, `/karte?imei=${imei}&from=${localDate()}&to=${localDate()}`);
    }
    // Sorted by what is shown: the names, the IMEIs of unnamed devices among them.
    assert.deepEqual(table.map((r) => r.device),
                     ['350000000000013', '350000000000016', 'Anhänger', 'Bagger', 'Kran', 'Kühlwagen <b>Süd</b>',
                      'Transporter 1']);
    const driving = table.find((r) => r.imei === '350000000000011');
    assert.match(driving.time, /^(gerade eben|vor [1-5] min)$/);
    assert.equal(driving.speed, '48 km/h');
    assert.equal(driving.voltage, '12.85 V');
    assert.equal(driving.ignition, 'an');
    assert.match(driving.symbol, /\bdriving\b/);
    const parked = table.find((r) => r.imei === '350000000000012');
    assert.match(parked.time, /^vor (19|2\d) min$/);
    assert.equal(parked.ignition, 'aus');
    assert.match(parked.symbol, /\bparked\b/);
    // Without a fix the time is that of the last fix.
    assert.match(table.find((r) => r.imei === '350000000000014').time, /^vor (39|4\d) min$/);
    const silent = table.find((r) => r.imei === '350000000000016');
    assert.deepEqual([silent.speed, silent.voltage, silent.ignition], ['–', '–', '–']);
    const heads = await page.$$eval('#devices thead th', (ths) => ths.map((th) => th.textContent));
    assert.deepEqual(heads, ['Gerät', 'Zustand', 'Zeit', 'Tempo', 'Bordspannung', 'Zündung']);
    assert.match(await page.textContent('#summary'),
                 /^7 Geräte · 1 fährt · 1 steht · 2 geparkt · 2 ohne GPS-Fix · 1 offline · aktualisiert alle 10 s · Stand \d\d:\d\d:\d\d$/);
  });

  await check('past web.offlineMinutes a device is offline, before it not', async () => {
    const table = await rows();
    const offline = table.find((r) => r.imei === '350000000000015');
    assert.equal(offline.state, 'offline');
    assert.match(offline.symbol, /\boffline\b/);
    assert.match(offline.time, /^seit (\d\d:\d\d|\d\d\.\d\d\. \d\d:\d\d)$/);
    // 45 minutes silent: offline by the default of 30, not by this viewer's 60.
    assert.equal(table.find((r) => r.imei === '350000000000017').state, 'geparkt');
    const data = await (await page.request.get(`${base}/flotte.json`)).json();
    assert.equal(data.offlineMinutes, expect.offlineMinutes);
  });

  await check('markers are drawn on one canvas, each named, and names stay text', async () => {
    assert.equal(await page.locator('.leaflet-overlay-pane canvas').count(), 1);
    assert.equal(await page.locator('.leaflet-marker-icon').count(), 0);
    assert.equal(await page.locator('.leaflet-overlay-pane svg').count(), 0);
    const labels = await page.$$eval('.leaflet-tooltip.label', (ls) => ls.map((l) => l.textContent).sort());
    assert.deepEqual(labels, ['350000000000013', 'Anhänger', 'Bagger', 'Kran', 'Kühlwagen <b>Süd</b>', 'Transporter 1']);
    assert.equal(labels.length, expect.markers);
    assert.equal(await page.locator('#devices b, .leaflet-tooltip b').count(), 0);
    // The map is fitted to them: every marker inside the map's box.
    const map = await page.locator('#map').boundingBox();
    for (const name of labels) {
      const p = await markerPoint(name);
      assert.ok(p.x > map.x && p.x < map.x + map.width && p.y > map.y && p.y < map.y + map.height, name);
    }
    // The marker is drawn where its name says: the canvas is not empty there.
    const p = await markerPoint('Transporter 1');
    const painted = await page.evaluate(({ x, y }) => {
      const canvas = document.querySelector('.leaflet-overlay-pane canvas');
      const r = canvas.getBoundingClientRect();
      const scale = canvas.width / r.width;
      const pixel = canvas.getContext('2d').getImageData((x - r.left) * scale, (y - r.top) * scale, 1, 1).data;
      return pixel[3];
    }, p);
    assert.ok(painted > 0, 'nothing drawn at the marker');
  });

  await check('a click on a marker opens the route of today', async () => {
    const p = await markerPoint('Transporter 1');
    await Promise.all([page.waitForURL('**/karte?**'), page.mouse.click(p.x, p.y)]);
    const url = new URL(page.url());
    assert.equal(url.searchParams.get('imei'), '350000000000011');
    assert.equal(url.searchParams.get('from'), localDate());
    assert.equal(url.searchParams.get('to'), localDate());
    await page.waitForFunction(() => !document.getElementById('summary').textContent.includes('geladen'));
    assert.match(await page.textContent('#summary'), /Fahrt|Keine Positionen/);
    // The other pages lead here.
    assert.equal(await page.getAttribute('header a:text-is("Flotte")', 'href'), '/flotte');
    await page.goto(`${base}/`);
    assert.equal(await page.getAttribute('header a:text-is("Flotte")', 'href'), '/flotte');
  });

  await check('a new record moves its marker and updates its row without a reload', async () => {
    await open(base);
    await page.evaluate(() => { window.notReloaded = true; });
    const before = await markerPoint(expect.moving);
    const now = Date.now();
    // Written by the sqlite3 shell, as another program would: 0.02° further north, driving.
    execFileSync('sqlite3', [process.env.FLEET_DB,
      `INSERT INTO raw_messages (received_at, topic, imei, payload, parsed) VALUES ('${new Date(now).toISOString()}', '${expect.moving}/data', '${expect.moving}', '{}', 1);
       INSERT INTO records (raw_id, imei, ts, received_at, lat, lon, speed, angle) VALUES (last_insert_rowid(), '${expect.moving}', ${now}, '${new Date(now).toISOString()}', 48.195, 11.5, 31, 0);`]);
    await page.waitForFunction((imei) => {
      const row = document.querySelector(`#devices tr[data-imei="${imei}"]`);
      return row && row.querySelector('td.state').textContent === 'fährt';
    }, expect.moving, { timeout: DEADLINE_MS });
    const row = (await rows()).find((r) => r.imei === expect.moving);
    assert.equal(row.speed, '31 km/h');
    assert.match(row.time, /^(gerade eben|vor 1 min)$/);
    const after = await markerPoint(expect.moving);
    assert.ok(after.y < before.y - 5, `the marker did not move north: ${before.y} -> ${after.y}`);
    assert.equal(await page.evaluate(() => window.notReloaded), true);
  });

  await check('dark mode and a 390 px phone: nothing overlaps, nothing is wider than the screen', async () => {
    await page.setViewportSize({ width: 1360, height: 900 });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await open(base);
      await page.mouse.move(0, 0);
      await page.screenshot({ path: join(out, `fleet-${scheme}.png`) });
      assert.deepEqual(await overlaps('header, #devices tbody tr', ':scope > *'), []);
      assert.deepEqual(await overflowing('#devices td, #devices th, header > *'), []);
    }
    const dark = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
    await page.emulateMedia({ colorScheme: 'light' });
    const light = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
    assert.notEqual(dark, light);

    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.setViewportSize({ width: 390, height: 844 });
      await open(base);
      const layout = await page.evaluate(() => ({
        overflow: document.documentElement.scrollWidth - window.innerWidth,
        map: document.getElementById('map').getBoundingClientRect(),
        list: document.querySelector('.list').getBoundingClientRect(),
      }));
      assert.ok(layout.overflow <= 0, `the page is ${layout.overflow}px wider than the screen`);
      assert.ok(layout.map.height >= 260, `the map is only ${layout.map.height}px high`);
      assert.ok(layout.list.top >= layout.map.bottom - 0.5, 'the table is not below the map');
      assert.deepEqual(await overlaps('header, #devices tbody tr, .legend', ':scope > *'), []);
      assert.deepEqual(await overflowing('#devices td, header > *, .legend li, #summary'), []);
      for (const cell of await page.$$('#devices tbody td')) {
        const box = await cell.boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= 390.5, `a cell reaches past the screen: ${JSON.stringify(box)}`);
      }
      await page.screenshot({ path: join(out, `fleet-narrow-${scheme}.png`), fullPage: true });
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize({ width: 1360, height: 900 });
  });

  await check('a thousand devices: one canvas, no names until few are in view', async () => {
    const started = Date.now();
    await open(bigBase);
    console.log(`     (a thousand devices drawn ${Date.now() - started} ms after the navigation began)`);
    assert.equal(await page.locator('#devices tbody tr').count(), expect.bigDevices);
    assert.match(await page.textContent('#summary'), new RegExp(`^${expect.bigDevices} Geräte · `));
    assert.equal(await page.locator('.leaflet-overlay-pane canvas').count(), 1);
    assert.equal(await page.locator('.leaflet-marker-icon').count(), 0);
    assert.equal(await page.locator('.leaflet-tooltip.label').count(), 0);
    await page.screenshot({ path: join(out, 'fleet-thousand.png') });
    // Zoomed in on the middle, a few dozen devices are in view and named.
    for (let i = 0; i < 4; i++) {
      await page.click('.leaflet-control-zoom-in');
      await page.waitForTimeout(400);
    }
    await page.waitForFunction(() => document.querySelectorAll('.leaflet-tooltip.label').length > 0,
                               null, { timeout: DEADLINE_MS });
    const named = await page.locator('.leaflet-tooltip.label').count();
    assert.ok(named > 0 && named <= 60, `${named} names`);
    await page.screenshot({ path: join(out, 'fleet-thousand-zoomed.png') });
  });

  await check('nothing is loaded from another host, and nothing failed', async () => {
    assert.deepEqual(foreign, []);
    assert.deepEqual(errors, []);
  });
} finally {
  await browser.close();
}

finish();
