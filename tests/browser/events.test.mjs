// The events page in headless Chromium: the seeded events newest first with
// their German labels, devices by name and IMEI, details in words as text
// (a zone named with markup stays text), the type filter chosen by its label,
// paging, the link to the map at the event's time, the link from the other
// pages, the map's event markers with their tooltips, the zones on the map
// and the fleet view, and the layout in light, dark and on a 390 px phone.
//
// Environment: BASE_URL, OUT_DIR, NODE_MODULES, EXPECT (JSON: events newest
// first with imei, ts and type; names by IMEI; evilZone; zones: the names of
// the zone file's zones).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { launch, check, finish } from './harness.mjs';

const base = process.env.BASE_URL;
const out = process.env.OUT_DIR;
const expect = JSON.parse(process.env.EXPECT);
mkdirSync(out, { recursive: true });

const LABELS = {
  ignition_on: 'Zündung an', ignition_off: 'Zündung aus', trip_start: 'Fahrt begonnen',
  geofence_enter: 'Zone betreten', overspeed: 'Geschwindigkeit überschritten',
};

const browser = await launch();
const page = await browser.context.newPage();
const errors = [];
page.on('pageerror', (err) => errors.push(String(err)));
page.on('console', (msg) => {
  const url = msg.location().url || '';
  // The viewer here has no live stream; the fleet view copes with its absence.
  const expected = url.endsWith('/favicon.ico') || url.endsWith('/live');
  if (msg.type() === 'error' && !expected) errors.push(`${msg.text()} ${url}`);
});

function rows() {
  return page.$$eval('#events tbody tr', (trs) => trs.map((tr) => ({
    type: tr.dataset.type,
    time: tr.querySelector('td.time').textContent,
    device: tr.querySelector('td.dev').textContent,
    label: tr.querySelector('td.kind').textContent,
    text: tr.querySelector('td.text').textContent,
    map: tr.querySelector('td.map a').getAttribute('href'),
  })));
}

function deviceText(imei) {
  const name = expect.names[imei];
  return name ? `${name} ${imei}` : imei;
}

await check('the events newest first, with time, device, label and details in words', async () => {
  await page.goto(`${base}/ereignisse`);
  const shown = await rows();
  assert.deepEqual(shown.map((r) => r.type), expect.events.map((e) => e.type));
  assert.deepEqual(shown.map((r) => r.label), expect.events.map((e) => LABELS[e.type]));
  assert.deepEqual(shown.map((r) => r.device), expect.events.map((e) => deviceText(e.imei)));
  // 08:40 in Berlin, the newest.
  assert.equal(shown[0].time, '2026-12-17 08:40:00');
  const zone = shown.find((r) => r.type === 'geofence_enter');
  assert.equal(zone.text, `Zone „${expect.evilZone}“`);
  const overspeed = shown.find((r) => r.type === 'overspeed');
  assert.equal(overspeed.text, 'höchstens 92 km/h, 40 s lang ab 2026-12-17 08:19:00');
  assert.equal(shown[0].text, '–');
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await page.locator('#events img').count(), 0);
});

await check('the type filter by its label', async () => {
  await page.goto(`${base}/ereignisse`);
  await page.selectOption('#type', { label: 'Zündung aus' });
  await Promise.all([page.waitForURL(/type=ignition_off/), page.click('form.filter button[type=submit]')]);
  const shown = await rows();
  const wanted = expect.events.filter((e) => e.type === 'ignition_off');
  assert.equal(shown.length, wanted.length);
  assert.ok(shown.every((r) => r.label === 'Zündung aus'));
  assert.equal(await page.$eval('#type', (s) => s.selectedOptions[0].textContent), 'Zündung aus');
});

await check('the device filter by name and IMEI, and paging', async () => {
  const [named] = Object.keys(expect.names).filter((imei) => expect.names[imei]);
  await page.goto(`${base}/ereignisse?limit=2`);
  await page.selectOption('#imei', { label: `${expect.names[named]} (${named})` });
  await Promise.all([page.waitForURL(/imei=/), page.click('form.filter button[type=submit]')]);
  const own = expect.events.filter((e) => e.imei === named);
  assert.equal((await rows()).length, 2);
  const seen = [];
  for (;;) {
    seen.push(...(await rows()).map((r) => r.type));
    const older = page.locator('a.btn', { hasText: 'älter →' });
    if ((await older.getAttribute('aria-disabled')) === 'true') break;
    await Promise.all([page.waitForURL(/offset=/), older.click()]);
  }
  assert.deepEqual(seen, own.map((e) => e.type));
});

await check('a row links to the device\'s map around its time', async () => {
  await page.goto(`${base}/ereignisse`);
  const [first] = await rows();
  assert.equal(first.map, `/karte?imei=${expect.events[0].imei}&from=2026-12-17T07%3A40&to=2026-12-17T09%3A40`);
  await Promise.all([page.waitForURL(/\/karte\?/), page.click('#events tbody tr:first-child td.map a')]);
  assert.equal(await page.inputValue('#from'), '2026-12-17T07:40');
});

await check('the other pages link to it', async () => {
  for (const path of ['/', '/flotte', '/karte']) {
    await page.goto(`${base}${path}`);
    await Promise.all([page.waitForURL(/\/ereignisse$/), page.click('header a.btn:text-is("Ereignisse")')]);
  }
});

await check('the map shows the range\'s events as markers with label, time and details', async () => {
  const [named] = Object.keys(expect.names).filter((imei) => expect.names[imei]);
  const own = expect.events.filter((e) => e.imei === named);
  await page.goto(`${base}/karte?imei=${named}&from=2026-12-17&to=2026-12-17`);
  await page.waitForFunction((n) => document.querySelectorAll('path.event-marker').length === n, own.length);
  await page.waitForFunction(() => document.getElementById('summary').textContent.includes('Ereignisse'));
  assert.match(await page.textContent('#summary'), new RegExp(`${own.length} Ereignisse`));
  // The zone's marker: its tooltip as text, the markup in the zone's name inert.
  const index = [...own].reverse().findIndex((e) => e.type === 'geofence_enter');
  // Markers of one place lie on each other: the one is pointed at directly.
  await page.locator('path.event-marker').nth(index).dispatchEvent('mouseover');
  const tip = page.locator('.leaflet-tooltip.event-tooltip');
  await tip.waitFor();
  assert.equal(await tip.locator('strong').textContent(), 'Zone betreten');
  assert.equal(await tip.locator('.event-tip > div').nth(0).textContent(), '2026-12-17 08:12:00');
  assert.equal(await tip.locator('.event-tip > div').nth(1).textContent(), `Zone „${expect.evilZone}“`);
  assert.equal(await page.locator('#map img:not(.leaflet-tile)').count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await page.screenshot({ path: join(out, 'events-map.png') });
});

await check('the map and the fleet view draw the zones below the markers, names as text', async () => {
  const [named] = Object.keys(expect.names).filter((imei) => expect.names[imei]);
  await page.goto(`${base}/karte?imei=${named}&from=2026-12-17&to=2026-12-17`);
  await page.waitForFunction((n) => document.querySelectorAll('.leaflet-zones-pane path.zone-area').length === n,
    expect.zones.length);
  await page.waitForFunction(() => document.querySelectorAll('path.event-marker').length > 0);
  // Below the route and the markers.
  const zIndex = (pane) => page.$eval(pane, (e) => Number(getComputedStyle(e).zIndex));
  assert.ok(await zIndex('.leaflet-zones-pane') < await zIndex('.leaflet-overlay-pane'));
  const names = [];
  for (let i = 0; i < expect.zones.length; i++) {
    const area = page.locator('.leaflet-zones-pane path.zone-area').nth(i);
    await area.dispatchEvent('mouseover');
    const tip = page.locator('.leaflet-tooltip.zone-tooltip');
    await tip.waitFor();
    names.push(await tip.textContent());
    assert.equal(await tip.locator('b').count(), 0);
    await area.dispatchEvent('mouseout');
    await tip.waitFor({ state: 'detached' });
  }
  assert.deepEqual(names.sort(), [...expect.zones].sort());
  await page.screenshot({ path: join(out, 'zones-map.png') });

  const answer = page.waitForResponse((res) => res.url().endsWith('/zonen.geojson'));
  await page.goto(`${base}/flotte`);
  const zones = await (await answer).json();
  assert.deepEqual(zones.features.map((f) => f.properties.name), expect.zones);
  await page.waitForFunction(() => !document.getElementById('summary').textContent.includes('geladen'));
  await page.screenshot({ path: join(out, 'zones-fleet.png') });
});

await check('screenshots in light, dark and at 390 px', async () => {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.setViewportSize({ width: 1360, height: 900 });
    await page.goto(`${base}/ereignisse`);
    await page.screenshot({ path: join(out, `events-${scheme}.png`) });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(`${base}/ereignisse`);
    // Nothing runs out sideways on the phone.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390 + 1));
    await page.screenshot({ path: join(out, `events-narrow-${scheme}.png`), fullPage: true });
  }
  await page.emulateMedia({ colorScheme: 'light' });
});

await check('no script errors', async () => {
  assert.deepEqual(errors, []);
});

await browser.close();
finish();
