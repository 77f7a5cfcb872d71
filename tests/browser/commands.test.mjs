// The commands page in headless Chromium against a real `rovelog serve`
// with a tracker (paho, run by run.py) that answers every command: a viewer
// sees the record but no form and is refused a POST; an admin sends a
// command, and one that switches an output only after confirming it; the
// answer shows on the page and in the message list.
//
// Environment: BASE_URL, OUT_DIR, NODE_MODULES, EXPECT (JSON: admin, viewer,
// password, imei, answerPrefix).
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
const commandsURL = `${base}/befehle?imei=${expect.imei}`;

async function logIn(user) {
  await page.goto(base + '/login');
  await page.fill('input[name=user]', user);
  await page.fill('input[name=password]', expect.password);
  await Promise.all([page.waitForLoadState('load'), page.click('button[type=submit]')]);
}

async function logOut() {
  await Promise.all([page.waitForURL(/\/login/), page.click('form.logout button')]);
}

// Reloads the page until `cell` of the row of `text` holds `want` (the tracker answers within moments).
async function waitForRow(text, want) {
  const deadline = Date.now() + 30000;
  for (;;) {
    const rows = await page.$$eval('tbody tr', (trs) => trs.map((tr) => ({
      text: tr.querySelector('td.cmd').textContent, state: tr.querySelector('.state').textContent,
      answer: tr.querySelector('td.answer').textContent })));
    const row = rows.find((r) => r.text === text);
    if (row && row.answer === want) return row;
    if (Date.now() > deadline) assert.fail(`no answer ${want} for ${text}: ${JSON.stringify(rows)}`);
    await page.waitForTimeout(300);
    await page.reload();
  }
}

try {
  await check('the pages link to /befehle', async () => {
    await logIn(expect.viewer);
    for (const path of ['/', '/karte', '/flotte', '/ereignisse']) {
      await page.goto(base + path);
      assert.equal(await page.getAttribute('header a[href="/befehle"]', 'href'), '/befehle', path);
    }
  });

  await check('a viewer sees the record but no form, and a POST is refused', async () => {
    await page.goto(commandsURL);
    assert.equal(await page.title(), 'Befehle – Rovelog');
    assert.equal(await page.$('form.send'), null);
    const res = await page.request.post(base + '/befehle', {
      form: { imei: expect.imei, text: 'getver', token: 'x' }, headers: { Origin: base } });
    assert.equal(res.status(), 403);
    await page.screenshot({ path: join(out, 'commands-viewer.png') });
    await logOut();
  });

  await check('an admin sends a command and sees its answer', async () => {
    await logIn(expect.admin);
    await page.goto(commandsURL);
    await page.fill('form.send input[name=text]', 'getver');
    await Promise.all([page.waitForLoadState('load'), page.click('#send')]);
    assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, `/befehle?imei=${expect.imei}`);
    const row = await waitForRow('getver', expect.answerPrefix + 'getver');
    assert.equal(row.state, 'beantwortet');
  });

  await check('setdigout asks first, and goes only once confirmed', async () => {
    await page.goto(commandsURL);
    await page.fill('form.send input[name=text]', 'setdigout 1');
    await Promise.all([page.waitForLoadState('load'), page.click('#send')]);
    assert.equal(await page.textContent('#confirm-text'), 'setdigout 1');
    assert.equal(await page.$('form.send'), null);
    // Nothing is sent before the confirmation.
    assert.equal(await page.$$eval('td.cmd', (tds) => tds.filter((td) => td.textContent === 'setdigout 1').length), 0);
    await page.screenshot({ path: join(out, 'commands-confirm.png') });
    await Promise.all([page.waitForLoadState('load'), page.click('#confirm')]);
    await waitForRow('setdigout 1', expect.answerPrefix + 'setdigout 1');
    await page.screenshot({ path: join(out, 'commands-admin.png') });
  });

  await check('a form from another site is refused', async () => {
    const res = await page.request.post(base + '/befehle', {
      form: { imei: expect.imei, text: 'getver', token: 'x' }, headers: { Origin: 'http://evil.example' } });
    assert.equal(res.status(), 403);
  });

  await check('the message list shows the answer, not "ungeparst"', async () => {
    await page.goto(`${base}/?imei=${expect.imei}`);
    const tags = await page.$$eval('td.json .tag.answer', (els) => els.map((e) => e.textContent));
    assert.ok(tags.length >= 2, JSON.stringify(tags));
    assert.ok(tags.every((t) => t === 'Antwort auf Befehl'));
    const texts = await page.$$eval('td.json .answer-text', (els) => els.map((e) => e.textContent));
    assert.ok(texts.includes(expect.answerPrefix + 'getver'), JSON.stringify(texts));
    const unparsed = await page.$$eval('td.json .tag', (els) => els.filter((e) => e.textContent === 'ungeparst'));
    assert.equal(unparsed.length, 0);
  });
} finally {
  await browser.close();
}
finish();
