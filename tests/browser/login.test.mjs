// The viewer's login in headless Chromium: a page asked for without a login
// leads to the form and, after it, back to that page; a wrong password, the
// session cookie's attributes, the logout, and the lock after five failures.
//
// Environment: BASE_URL (a viewer whose database holds the account), OUT_DIR
// (screenshots), NODE_MODULES, EXPECT (JSON: user, password, imei).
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
const target = `/karte?imei=${expect.imei}`;

async function submit(user, password) {
  await page.fill('input[name=user]', user);
  await page.fill('input[name=password]', password);
  await Promise.all([page.waitForLoadState('load'), page.click('button[type=submit]')]);
}

try {
  await check('a page without a login leads to the German form', async () => {
    await page.goto(base + target);
    const url = new URL(page.url());
    assert.equal(url.pathname, '/login');
    assert.equal(url.searchParams.get('next'), target);
    assert.equal(await page.title(), 'Rovelog – Anmelden');
    assert.match(await page.textContent('form'), /Benutzername[\s\S]*Passwort/);
    assert.equal((await page.textContent('button[type=submit]')).trim(), 'Anmelden');
    await page.screenshot({ path: join(out, 'login.png') });
  });

  await check('a wrong password keeps the form, with its message and the name typed', async () => {
    await submit(expect.user, 'falsches-Kennwort');
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.equal((await page.textContent('[role=alert]')).trim(), 'Benutzername oder Passwort falsch');
    assert.equal(await page.inputValue('input[name=user]'), expect.user);
    assert.equal(await page.inputValue('input[name=password]'), '');
  });

  await check('the right password leads back to the page asked for, with who is logged in', async () => {
    await submit(expect.user, expect.password);
    const url = new URL(page.url());
    assert.equal(url.pathname + url.search, target);
    assert.match(await page.textContent('header'), new RegExp(`angemeldet als ${expect.user}`));
    const cookies = await browser.context.cookies(base);
    const session = cookies.find((c) => c.name === 'rovelog_session');
    assert.ok(session, 'session cookie set');
    assert.equal(session.httpOnly, true);
    assert.equal(session.sameSite, 'Strict');
    assert.equal(session.path, '/');
    assert.equal(await page.evaluate(() => document.cookie), '', 'the page script cannot read the cookie');
    await page.goto(base + '/');
    assert.equal(new URL(page.url()).pathname, '/');
    assert.match(await page.textContent('header'), new RegExp(`angemeldet als ${expect.user}`));
    await page.screenshot({ path: join(out, 'logged-in.png') });
  });

  await check('Abmelden ends the session', async () => {
    await Promise.all([page.waitForURL(/\/login/), page.click('form.logout button')]);
    await page.goto(base + '/');
    assert.equal(new URL(page.url()).pathname, '/login');
    // The browser's own cookies, sent the way the map page's script would.
    const data = await browser.context.request.get(base + `/karte.geojson?imei=${expect.imei}`);
    assert.equal(data.status(), 401);
  });

  await check('five failures lock the address, even for the right password', async () => {
    for (let i = 0; i < 5; i++) await submit(expect.user, `falsch-${i}`);
    await submit(expect.user, expect.password);
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.equal((await page.textContent('[role=alert]')).trim(),
                 'Zu viele Fehlversuche, bitte später erneut versuchen');
    await page.screenshot({ path: join(out, 'login-locked.png') });
  });
} finally {
  await browser.close();
}
finish();
