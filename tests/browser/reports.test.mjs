// The reports page in headless Chromium, on the three days of
// tests/e2e/report_fixture.py: the bar chart drawn by uPlot from the table
// (one bar per day, the day without records a zero), the days and their sum
// the German way, the trip log with the zones' names, the downloads' links,
// the link from the other pages, no script errors under the page's policy,
// and the layout in light, dark and on a 390 px phone.
//
// Environment: BASE_URL, OUT_DIR, NODE_MODULES, EXPECT (JSON: imei, from, to,
// days with date and km, trips).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { launch, check, finish } from './harness.mjs';

const base = process.env.BASE_URL;
const out = process.env.OUT_DIR;
const expect = JSON.parse(process.env.EXPECT);
mkdirSync(out, { recursive: true });

const browser = await launch();
const page = await browser.context.newPage();
const errors = [];
page.on('pageerror', (err) => errors.push(String(err)));
page.on('console', (msg) => {
  if (msg.type() === 'error' && !(msg.location().url || '').endsWith('/favicon.ico')) errors.push(msg.text());
});

const reportURL = `${base}/berichte?imei=${expect.imei}&from=${expect.from}&to=${expect.to}`;
const germanKm = (km) => km.toLocaleString('de-DE', { minimumFractionDigits: 1, maximumFractionDigits: 1 }) + ' km';

// The chart's bars: per day, the height in pixels of the bar colour found in
// the column at the middle of its slot.
async function barHeights() {
  return page.evaluate((days) => {
    const canvas = document.querySelector('#chart canvas');
    const ctx = canvas.getContext('2d');
    const plot = canvas.closest('.uplot').querySelector('.u-over').getBoundingClientRect();
    const box = canvas.getBoundingClientRect();
    const scale = canvas.width / box.width;
    const bar = getComputedStyle(document.documentElement).getPropertyValue('--bar').trim();
    const probe = document.createElement('canvas').getContext('2d');
    probe.fillStyle = bar;
    probe.fillRect(0, 0, 1, 1);
    const [r, g, b] = probe.getImageData(0, 0, 1, 1).data;
    const heights = [];
    for (let i = 0; i < days; i++) {
      const x = Math.round((plot.left - box.left + (plot.width * (i + 0.5)) / days) * scale);
      const column = ctx.getImageData(x, 0, 1, canvas.height).data;
      let n = 0;
      for (let y = 0; y < canvas.height; y++) {
        const o = y * 4;
        if (Math.abs(column[o] - r) < 8 && Math.abs(column[o + 1] - g) < 8 && Math.abs(column[o + 2] - b) < 8) n++;
      }
      heights.push(n);
    }
    return heights;
  }, expect.days.length);
}

await check('the days with their figures, the sum below and the bar chart above', async () => {
  await page.goto(reportURL);
  await page.waitForSelector('#chart[data-drawn="1"] canvas');
  const days = await page.$$eval('#days tbody tr', (trs) => trs.map((tr) => ({
    date: tr.dataset.date, cells: [...tr.children].map((td) => td.textContent.trim()),
  })));
  assert.deepEqual(days.map((d) => d.date), expect.days.map((d) => d.date));
  assert.deepEqual(days.map((d) => d.cells[1]), expect.days.map((d) => germanKm(d.km)));
  assert.deepEqual(days[3].cells.slice(1, 7), ['0,0 km', '0 h 00 min', '0 h 00 min', '0 h 00 min', '0', '0 km/h']);
  const total = await page.$$eval('#totals td', (tds) => tds.map((td) => td.textContent.trim()));
  const sum = expect.days.reduce((a, d) => a + d.km, 0);
  assert.deepEqual(total.slice(0, 6), ['Summe', germanKm(sum), '1 h 52 min', '0 h 40 min', '2 h 32 min', '4']);
  // The chart sits above the table.
  const chart = await page.locator('#chart').boundingBox();
  const table = await page.locator('#days').boundingBox();
  assert.ok(chart.height > 100 && chart.y + chart.height <= table.y, JSON.stringify({ chart, table }));
  const heights = await barHeights();
  assert.equal(heights[3], 0, `no bar for the day without records: ${heights}`);
  assert.ok(heights[0] > heights[2] && heights[2] > heights[1] && heights[1] > 0, `bars by distance: ${heights}`);
  // 50 : 20 : 40 km, within a few pixels.
  assert.ok(Math.abs(heights[0] / heights[1] - 2.5) < 0.25, `bars in proportion: ${heights}`);
});

await check('the trip log with zones, the downloads and the shortcuts', async () => {
  const trips = await page.$$eval('#trips tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent.trim())));
  assert.equal(trips.length, expect.trips);
  assert.equal(trips[0][0], '2026-12-14 08:00:00');
  assert.equal(trips[0][3], 'Depot');
  assert.equal(trips[0][4], 'Kunde, Tor 2');
  assert.equal(trips[2][1], '2026-12-16 00:20:00');  // across midnight
  assert.equal(trips[2][2], '0 h 40 min');
  assert.match(trips[2][3], /^52\.590000, 13\.400000$/);
  assert.equal(trips[3][8], '20,0 km');
  const days = await page.getAttribute('#days-csv', 'href');
  assert.equal(days, `/export/tage.csv?imei=${expect.imei}&from=${expect.from}&to=${expect.to}`);
  const response = await page.request.get(base + days);
  assert.equal(response.status(), 200);
  assert.equal((await response.text()).split('\r\n')[1].split(',')[1], expect.days[0].date);
  assert.deepEqual(await page.$$eval('.links a[aria-current]', (as) => as.map((a) => a.textContent)), ['7 Tage', '30 Tage']);
});

await check('linked from the other pages, the device kept on the way', async () => {
  await page.goto(`${base}/karte?imei=${expect.imei}`);
  await page.click('header a[href="/berichte"]');
  await page.waitForURL(/\/berichte$/);
  assert.equal(await page.textContent('.empty-page'), 'Bitte ein Gerät wählen.');
  await page.selectOption('#imei', expect.imei);
  await page.fill('#from', expect.from);
  await page.fill('#to', expect.to);
  await page.click('form.filter button[type=submit]');
  await page.waitForSelector('#chart[data-drawn="1"] canvas');
  assert.equal(await page.$$eval('#days tbody tr', (trs) => trs.length), expect.days.length);
});

await check('screenshots in light, dark and at 390 px', async () => {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.setViewportSize({ width: 1360, height: 900 });
    await page.goto(reportURL);
    await page.waitForSelector('#chart[data-drawn="1"] canvas');
    await page.screenshot({ path: join(out, `reports-${scheme}.png`), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(reportURL);
    await page.waitForSelector('#chart[data-drawn="1"] canvas');
    const chart = await page.locator('#chart canvas').boundingBox();
    assert.ok(chart.width <= 390 - 16, `the chart fits the phone: ${chart.width}`);
    const bars = await barHeights();
    assert.ok(bars[0] > 0, `bars drawn at 390 px: ${bars}`);
    // The page itself does not scroll sideways; the tables scroll in their boxes.
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390);
    await page.screenshot({ path: join(out, `reports-narrow-${scheme}.png`), fullPage: true });
  }
  await page.emulateMedia({ colorScheme: 'light' });
});

await check('no script errors', async () => {
  assert.deepEqual(errors, []);
});

await browser.close();
finish();
