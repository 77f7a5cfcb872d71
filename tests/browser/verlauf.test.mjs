// The value charts in headless Chromium: one chart per value on one time
// axis, the hover's values with their units and time in the legends and the
// readout, the marker moved to the hovered record on the small map, the zoom
// shared by all charts, the line broken at the route's gap, the value
// choice, the answer's bound said on the page, the links from the other pages, a refused request in one line, and
// screenshots in light, dark and at 390 px.
//
// Environment: BASE_URL (the viewer on the map's database), BOUND_BASE_URL
// (on a device with one record more than an answer holds), OUT_DIR,
// NODE_MODULES, EXPECT (JSON: imei, day; boundIMEI, boundFrom, boundTo and
// boundShown, the local time of the last record shown).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { launch, check, finish } from './harness.mjs';

const base = process.env.BASE_URL;
const boundBase = process.env.BOUND_BASE_URL;
const out = process.env.OUT_DIR;
const expect = JSON.parse(process.env.EXPECT);
mkdirSync(out, { recursive: true });

const browser = await launch();
const page = await browser.context.newPage();
const errors = [];
page.on('pageerror', (err) => errors.push(String(err)));
page.on('console', (msg) => {
  const url = msg.location().url || '';
  // Not the deliberate 400 below, the browser's favicon request, nor the list's live stream, which this
  // viewer has not.
  const expected = url.includes('gibtsnicht') || url.endsWith('/favicon.ico') || url.endsWith('/live');
  if (msg.type() === 'error' && !expected) errors.push(`${msg.text()} ${url}`);
});

const dayURL = (werte) => `${base}/verlauf?imei=${expect.imei}&from=${expect.day}&to=${expect.day}` +
    (werte ? `&werte=${werte}` : '');

async function drawn() {
  await page.waitForFunction(() => document.getElementById('charts').dataset.drawn === 'true', null,
                             { timeout: 30000 });
}

// Moves the pointer over chart `n`'s plot at `fraction` of its width.
async function hover(fraction, n = 0) {
  const over = page.locator('.chart').nth(n).locator('.u-over');
  const boxed = await over.boundingBox();
  await page.mouse.move(boxed.x + boxed.width * fraction, boxed.y + boxed.height / 2);
}

function legends() {
  return page.$$eval('.chart', (charts) => charts.map((c) => Array.from(c.querySelectorAll('.u-legend .u-series'))
    .map((s) => s.textContent.trim())));
}

try {
  await check('the page draws one chart per value, speed and voltage unless asked otherwise', async () => {
    await page.goto(dayURL(''));
    await drawn();
    assert.equal(await page.title(), `Verlauf ${expect.imei} – Rovelog`);
    assert.deepEqual(await page.$$eval('.chart h2', (hs) => hs.map((h) => h.textContent)),
                     ['Geschwindigkeit (km/h)', 'Bordspannung (V)']);
    assert.equal(await page.locator('.chart canvas').count(), 2);
    assert.match(await page.textContent('#summary'), /^184 Datensätze, 2026-12-17 08:00:00 bis 2026-12-17 08:50:20\./);
    // The choices by name: the record's own values and the numeric IO keys sent.
    const offered = await page.$$eval('#values label', (ls) => ls.map((l) => l.textContent.trim()));
    assert.deepEqual(offered, ['Geschwindigkeit (km/h)', 'Höhe (m)', 'Satelliten', 'Mobilfunksignal',
                               'Bordspannung (V)', 'Zündung']);
    assert.ok(await page.evaluate(() => performance.getEntriesByName('verlauf-gezeichnet').length === 1));
  });

  await check('hovering shows each value with its unit and the time, and moves the marker', async () => {
    await page.goto(dayURL(''));
    await drawn();
    const before = await page.$eval('path.position-marker', (p) => p.getAttribute('d'));
    // The first tenth of the range: the drive north at 40 km/h and 12.85 V.
    await hover(0.05);
    await page.waitForFunction(() => /08:0/.test(document.getElementById('readout').textContent));
    const [speed, voltage] = await legends();
    assert.match(speed[0], /^Zeit\s*2026-12-17 08:0\d:\d\d$/);
    assert.match(speed[1], /^Geschwindigkeit\s*40 km\/h$/);
    assert.match(voltage[1], /^Bordspannung\s*12\.85 V$/);
    assert.equal(speed[0], voltage[0]);  // the cursors move together
    const readout = await page.textContent('#readout');
    assert.match(readout, /Geschwindigkeit: 40 km\/h/);
    assert.match(readout, /Bordspannung: 12\.85 V/);
    assert.match(readout, /52\.50\d+, 13\.40000/);
    const after = await page.$eval('path.position-marker', (p) => p.getAttribute('d'));
    assert.notEqual(after, before);
  });

  await check('a gap of more than five minutes breaks the lines; the hover there says so', async () => {
    await page.goto(dayURL(''));
    await drawn();
    const data = await page.evaluate(async (url) => (await fetch(url)).json(),
                                     await page.$eval('#charts', (c) => c.dataset.source));
    // 08:25:10 to 08:30:00 (the record without a fix) is less than the gap; on to 08:45:20 is more.
    assert.equal(data.gaps.length, 1);
    assert.equal(data.t0 + data.t[data.gaps[0]], Date.parse('2026-12-17T07:37:40Z'));
    assert.ok(data.gaps.every((row) => data.series.every((s) => s.values[row] === null)));
    // Three quarters into the range: the middle of the gap.
    await hover(0.75);
    await page.waitForFunction(() => /Lücke/.test(document.getElementById('readout').textContent));
  });

  await check('a value last sent before the gap is drawn up to that record, not into the gap', async () => {
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto(dayURL(''));
    await drawn();
    // Which minutes of the voltage chart (08:00:00 to 08:50:20) show its line's colour: the record at 08:30
    // (no fix) has no voltage, so the line ends at 08:25:10 and starts again at 08:45:20.
    const drawnAt = await page.$eval('.chart[data-key="66"]', (chart) => {
      const canvas = chart.querySelector('canvas');
      const over = chart.querySelector('.u-over').getBoundingClientRect();
      const box = canvas.getBoundingClientRect();
      const ratio = canvas.width / box.width;
      const ctx = canvas.getContext('2d');
      const stroke = getComputedStyle(document.documentElement).getPropertyValue('--s1').trim();  // #rrggbb
      const want = [1, 3, 5].map((i) => parseInt(stroke.slice(i, i + 2), 16));
      const at = (minute) => {
        const x = Math.round((over.left - box.left + over.width * (minute * 60) / 3020) * ratio);
        const column = ctx.getImageData(x, Math.round((over.top - box.top) * ratio), 1,
                                        Math.round(over.height * ratio)).data;
        for (let i = 0; i < column.length; i += 4) {
          if (want.every((c, k) => Math.abs(column[i + k] - c) < 40) && column[i + 3] > 200) return true;
        }
        return false;
      };
      return { 20: at(20), 27: at(27), 29: at(29), 40: at(40), 48: at(48) };
    });
    assert.deepEqual(drawnAt, { 20: true, 27: false, 29: false, 40: false, 48: true });
  });

  await check('dragging zooms every chart to the same span; a double click shows all again', async () => {
    await page.goto(dayURL('sp,66,239'));
    await drawn();
    // The time under the pointer at the left edge of the third chart.
    const leftEdge = async () => {
      await hover(0.01, 2);
      await page.mouse.move(0, 0);
      await hover(0.01, 2);
      return (await legends())[2][0];
    };
    assert.match(await leftEdge(), /08:00:\d\d$/);
    // Drag over the second chart from a tenth of the range to a fifth: 08:05 to 08:10.
    const over = page.locator('.chart').nth(1).locator('.u-over');
    const b = await over.boundingBox();
    await page.mouse.move(b.x + b.width * 0.1, b.y + b.height / 2);
    await page.mouse.down();
    await page.mouse.move(b.x + b.width * 0.2, b.y + b.height / 2, { steps: 5 });
    await page.mouse.up();
    assert.match(await leftEdge(), /08:0[56]:\d\d$/);
    const zoomed = await legends();
    assert.ok(zoomed.every((l) => l[0] === zoomed[0][0]), JSON.stringify(zoomed));
    await over.dblclick({ position: { x: b.width / 2, y: b.height / 2 } });
    assert.match(await leftEdge(), /08:00:\d\d$/);
  });

  await check('a value checked in the choice adds its chart', async () => {
    await page.goto(dayURL(''));
    await drawn();
    await Promise.all([page.waitForURL(/werte=sp%2C66%2C239|werte=sp,66,239/),
                       page.check('#values label:has-text("Zündung") input')]);
    await drawn();
    assert.deepEqual(await page.$$eval('.chart h2', (hs) => hs.map((h) => h.textContent)),
                     ['Geschwindigkeit (km/h)', 'Bordspannung (V)', 'Zündung']);
  });

  await check('past the bound of points the page says up to when it shows them', async () => {
    await page.goto(`${boundBase}/verlauf?imei=${expect.boundIMEI}&from=${expect.boundFrom}&to=${expect.boundTo}` +
                    '&werte=sp');
    await drawn();
    const text = await page.textContent('#summary');
    assert.ok(text.startsWith(`Nur die ersten 200\u202f000 Punkte bis ${expect.boundShown} werden gezeigt; ` +
                              'für den Rest den Zeitraum verkürzen. 200\u202f000 Datensätze, 2026-12-17 08:00:00 bis '),
              text);
    assert.equal(await page.$eval('#summary', (p) => p.className), 'summary warn');
    assert.equal(await page.locator('.chart canvas').count(), 1);
  });

  await check('a request the data route refuses is one line', async () => {
    const res = await page.goto(dayURL('sp,gibtsnicht'));
    assert.equal(res.status(), 400);
    assert.equal((await page.textContent('body')).trim(),
                 'unbekannter Wert „gibtsnicht“ (erwartet sp, alt, sat oder eine IO-Nummer)');
  });

  await check('the other pages link to it, the map for its device and range', async () => {
    for (const path of ['/', '/flotte', '/ereignisse']) {
      await page.goto(`${base}${path}`);
      await Promise.all([page.waitForURL(/\/verlauf/), page.click('header a.btn:text-is("Verlauf")')]);
    }
    await page.goto(`${base}/karte?imei=${expect.imei}&from=${expect.day}&to=${expect.day}`);
    await Promise.all([page.waitForURL(/\/verlauf\?/), page.click('header a.btn:text-is("Verlauf")')]);
    assert.equal(new URL(page.url()).search, `?imei=${expect.imei}&from=${expect.day}&to=${expect.day}`);
    await drawn();
  });

  await check('screenshots in light, dark and at 390 px', async () => {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.setViewportSize({ width: 1360, height: 900 });
      await page.goto(dayURL('sp,66,239,21'));
      await drawn();
      await hover(0.3);
      await page.screenshot({ path: join(out, `verlauf-${scheme}.png`) });
      await page.setViewportSize({ width: 390, height: 844 });
      await page.goto(dayURL(''));
      await drawn();
      await hover(0.3);
      // Nothing sticks out sideways on the phone.
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390),
                `${scheme}: ${await page.evaluate(() => document.documentElement.scrollWidth)} px wide`);
      await page.screenshot({ path: join(out, `verlauf-narrow-${scheme}.png`), fullPage: true });
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize({ width: 1360, height: 900 });
  });

  await check('no script errors', async () => {
    assert.deepEqual(errors, []);
  });
} finally {
  await browser.close();
}
finish();
