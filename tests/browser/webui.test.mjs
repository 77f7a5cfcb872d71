// The message list page in headless Chromium: rows, device filter, paging,
// disclosure, escaping, auto refresh, and screenshots in light and dark.
//
// Environment: BASE_URL (the running viewer), OUT_DIR (screenshots),
// NODE_MODULES (where playwright-core is installed), EXPECT (JSON with the
// seeded data: total, newestID, imeis, evilID, binaryID).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { launch, check, finish } from './harness.mjs';

const base = process.env.BASE_URL;
const out = process.env.OUT_DIR;
const expect = JSON.parse(process.env.EXPECT);
mkdirSync(out, { recursive: true });

const browser = await launch();
const context = browser.context;
const page = await context.newPage();
const foreign = [];
const dialogs = [];
page.on('request', (req) => { if (!req.url().startsWith(base)) foreign.push(req.url()); });
page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });

const rowIDs = () => page.$$eval('table:not(.io) > tbody > tr > td:first-child', (tds) => tds.map((td) => Number(td.textContent)));
const query = () => new URL(page.url()).search;

try {
  await check('first page lists the newest 25 rows', async () => {
    await page.goto(base + '/');
    assert.equal(await page.title(), 'Rovelog');
    assert.equal(await page.getAttribute('html', 'lang'), 'de');
    const ids = await rowIDs();
    assert.equal(ids.length, 25);
    assert.equal(ids[0], expect.newestID);
    assert.deepEqual(ids, [...ids].sort((a, b) => b - a));
    const heads = await page.$$eval('table:not(.io) > thead > tr > th', (ths) => ths.map((th) => th.textContent));
    assert.deepEqual(heads, ['#', 'Empfangen', 'Gerätezeit', 'IMEI', 'Position', 'Tempo', 'JSON']);
    const header = await page.textContent('header');
    assert.match(header, new RegExp(`${expect.total} Nachricht\\(en\\) gespeichert · Stand \\d\\d:\\d\\d:\\d\\d`));
    assert.match(await page.textContent('.range'), new RegExp(`^1–25 von ${expect.total}$`));
    // Without scripts off, the filter button stays hidden.
    assert.equal(await page.isVisible('text=Filtern'), false);
  });

  await check('screenshots in light and dark', async () => {
    await page.goto(base + '/?limit=12');
    await page.click('table:not(.io) > tbody > tr:nth-child(2) summary');
    await page.click('table:not(.io) > tbody > tr:nth-child(4) summary');
    // An unfolded payload shows the named IO values of its first record; the
    // rows of that inner table are no message rows.
    const io = page.locator('table:not(.io) > tbody > tr:nth-child(4) table.io');
    assert.equal(await io.isVisible(), true);
    assert.match(await io.innerText(), /Bordspannung\s+12\.\d+ V\s+66/);
    assert.equal((await rowIDs()).length, 12);
    await page.mouse.move(0, 0);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(out, `webui-${scheme}.png`), fullPage: true });
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize({ width: 420, height: 900 });
    await page.screenshot({ path: join(out, 'webui-narrow.png'), fullPage: false });
    await page.setViewportSize({ width: 1360, height: 900 });
    // Colours follow the scheme: the page background differs between the two.
    await page.emulateMedia({ colorScheme: 'dark' });
    const dark = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
    await page.emulateMedia({ colorScheme: 'light' });
    const light = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
    assert.notEqual(dark, light);
  });

  await check('choosing a device reloads its first page', async () => {
    await page.goto(base + '/?offset=25&refresh=30');
    await Promise.all([page.waitForURL((u) => u.searchParams.get('imei') === expect.imeis[1]),
                       page.selectOption('select[name=imei]', expect.imeis[1])]);
    const params = new URL(page.url()).searchParams;
    assert.equal(params.get('limit'), '25');
    assert.equal(params.get('refresh'), '30');
    assert.equal(params.has('offset'), false);
    const imeis = await page.$$eval('table:not(.io) > tbody > tr > td:nth-child(4)', (tds) => tds.map((td) => td.textContent));
    assert.ok(imeis.length > 0);
    assert.ok(imeis.every((i) => i === expect.imeis[1]), imeis.join(','));
    assert.equal(await page.$eval('select[name=imei]', (s) => s.value), expect.imeis[1]);
    await Promise.all([page.waitForURL((u) => !u.searchParams.get('imei')),
                       page.selectOption('select[name=imei]', '')]);
    assert.equal((await rowIDs())[0], expect.newestID);
  });

  await check('paging links walk the list', async () => {
    await page.goto(base + '/');
    assert.equal(await page.getAttribute('text=← neuer', 'aria-disabled'), 'true');
    await Promise.all([page.waitForURL('**/?offset=25'), page.click('text=älter →')]);
    assert.equal((await rowIDs())[0], expect.newestID - 25);
    await Promise.all([page.waitForURL('**/?offset=50'), page.click('text=älter →')]);
    const last = await rowIDs();
    assert.equal(last.length, expect.total - 50);
    assert.equal(await page.getAttribute('text=älter →', 'aria-disabled'), 'true');
    assert.equal(await page.getAttribute('text=älter →', 'href'), '#');
    await Promise.all([page.waitForURL('**/?offset=25'), page.click('text=← neuer')]);
    await Promise.all([page.waitForURL((u) => u.pathname === '/' && u.search === ''), page.click('text=← neuer')]);
  });

  await check('a disclosure shows the indented payload and the raw link', async () => {
    await page.goto(base + '/');
    const row = page.locator('table:not(.io) > tbody > tr').first();
    const pre = row.locator('pre');
    assert.equal(await pre.isVisible(), false);
    assert.match(await row.locator('summary').textContent(), /^\d+ Bytes anzeigen$/);
    await row.locator('summary').click();
    assert.equal(await pre.isVisible(), true);
    const text = await pre.textContent();
    assert.ok(text.startsWith('{\n  "ts": '), JSON.stringify(text));
    const rawLink = row.locator('a.raw');
    assert.equal(await rawLink.textContent(), 'rohes JSON öffnen ↗');
    assert.equal(await rawLink.getAttribute('target'), '_blank');
    assert.equal(await rawLink.getAttribute('rel'), 'noopener');
    const [tab] = await Promise.all([context.waitForEvent('page'), rawLink.click()]);
    await tab.waitForLoadState();
    assert.equal(tab.url(), `${base}/raw/${expect.newestID}`);
    assert.equal(await tab.evaluate(() => window.opener), null);
    await tab.close();
    const map = row.locator('td:nth-child(5) a[target="_blank"]');
    assert.match(await map.getAttribute('href'), /^https:\/\/www\.openstreetmap\.org\/\?mlat=-?\d+\.\d{6}&mlon=-?\d+\.\d{6}#map=16\//);
    assert.equal(await map.getAttribute('rel'), 'noopener');
  });

  await check('markup in a payload, topic or IMEI stays text', async () => {
    await page.goto(base + '/?limit=200');
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.$$eval('script', (s) => s.length), 0);
    const row = page.locator(`table:not(.io) > tbody > tr:has(a[href="/raw/${expect.evilID}"])`);
    assert.equal(await row.locator('td:nth-child(4)').textContent(), expect.evilIMEI);
    await row.locator('summary').click();
    assert.equal(await row.locator('pre').textContent(), expect.evilPayload);
    assert.equal(await row.locator('.tag').textContent(), 'ungeparst');
    const binary = page.locator(`table:not(.io) > tbody > tr:has(a[href="/raw/${expect.binaryID}"])`);
    const cells = await binary.locator('td').allTextContents();  // #, Empfangen, Gerätezeit, IMEI, Position, Tempo
    assert.deepEqual([cells[2], cells[4], cells[5]], ['–', '–', '–']);
    assert.deepEqual(dialogs, []);
  });

  await check('"10s" turns the reload on', async () => {
    await page.goto(base + '/?limit=10');
    assert.equal(await page.getAttribute('text=aus', 'aria-current'), 'true');
    await Promise.all([page.waitForURL('**/?limit=10&refresh=10'), page.click('a:text-is("10s")')]);
    assert.equal(await page.getAttribute('meta[http-equiv=refresh]', 'content'), '10');
    assert.equal(await page.getAttribute('a:text-is("10s")', 'aria-current'), 'true');
    assert.equal(await page.getAttribute('a:text-is("aus")', 'aria-current'), 'false');
    assert.equal(await page.getAttribute('input[name=refresh]', 'value'), '10');
    await Promise.all([page.waitForURL('**/?limit=10'), page.click('a:text-is("aus")')]);
    assert.equal(await page.$('meta[http-equiv=refresh]'), null);
  });

  await check('nothing is loaded from elsewhere', async () => {
    assert.deepEqual(foreign, []);
  });
} finally {
  await browser.close();
}

finish();
