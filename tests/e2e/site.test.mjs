// The stand-in's site pages in a real browser: templates, an include, a
// stylesheet and an article-list published through korvi-mcp's push_file are
// opened in headless Chromium after signing in with the form; the page shows
// the seeded records in its style and reloads by itself when a template it
// uses is pushed again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { BINARY, ok, startServer, tempDir } from './lib/harness.mjs';
import { DEVSERVER_SKIP, PASSWORD, USER, startDevserver } from './lib/devserver.mjs';
import { SITE_FILES, publishSite } from './lib/site.mjs';

const CHROMIUM = process.env.KORVI_CHROMIUM || '/usr/bin/chromium';

async function loadPlaywright() {
  try {
    return (await import('playwright-core')).chromium;
  } catch {
    return null;
  }
}
const chromium = await loadPlaywright();

const SKIP =
  DEVSERVER_SKIP ||
  (!fs.existsSync(CHROMIUM) &&
    `Chromium is not installed at ${CHROMIUM} (scripts/setup.sh installs it); ` +
      'the browser test is skipped') ||
  (!chromium &&
    'playwright-core is not installed (npm ci in tests/e2e); the browser test is skipped');
if (SKIP) console.log(`# site.test.mjs: ${SKIP}`);

// Screenshots land next to the binary under test (build/e2e-output/).
const OUTPUT = process.env.KORVI_E2E_OUTPUT || path.join(path.dirname(BINARY), 'e2e-output');

test('the published site in a browser: records, style, live reload', { skip: SKIP }, async (t) => {
  const ds = await startDevserver(t);
  const dir = tempDir(t);
  const root = path.join(dir, 'root');
  const { client } = await startServer(t, {
    cwd: dir,
    args: ['-tpl', root, '-server', ds.url, '-user', USER, '-pass', PASSWORD],
  });
  const call = (name, args) => ok(client, name, args);
  await publishSite(call);

  const profile = tempDir(t);
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 900, height: 600 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  t.after(() => browser.close());
  const page = browser.pages()[0] ?? (await browser.newPage());

  // Not signed in: the login form, then the page it was asked for.
  const first = await page.goto(`${ds.url}/site/demo/`);
  assert.equal(first.status(), 401);
  await page.fill('input[name=username]', USER);
  await page.fill('input[name=password]', PASSWORD);
  await Promise.all([page.waitForURL(`${ds.url}/site/demo/`), page.click('button[type=submit]')]);
  const cookies = await browser.cookies();
  const session = cookies.find((c) => c.name === 'korvi_site');
  assert.ok(session, 'no session cookie');
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, 'Strict');
  assert.equal(await page.evaluate(() => document.cookie), '', 'scripts can read the session');

  // The seeded records through article-list, linked to their detail paths,
  // and the pushed stylesheet applied.
  const titles = await page.$$eval('ul.news li a', (links) =>
    links.map((a) => [a.textContent, a.getAttribute('href')]),
  );
  const texts = titles.map(([text]) => text);
  assert.ok(texts.includes('公司荣获年度创新奖'), `titles: ${texts}`);
  assert.ok(texts.includes('新款手机正式发布'), `titles: ${texts}`);
  for (const [, href] of titles) assert.match(href, /^\/site\/demo\/content\/\d+$/);
  const brand = await page.$eval('h1.brand', (h) => [h.textContent, getComputedStyle(h).color]);
  assert.deepEqual(brand, ['Korvi demo', 'rgb(241, 250, 238)']);
  assert.equal(await page.$('#korvi-warnings'), null, 'the page has renderer warnings');
  fs.mkdirSync(OUTPUT, { recursive: true });
  await page.screenshot({ path: path.join(OUTPUT, 'site.png') });

  // Pushing a changed template the page uses reloads it.
  await page.evaluate(() => {
    window.beforePush = true;
  });
  const header = SITE_FILES['/partials/header.tpl'].replace('Korvi demo', 'Korvi demo, changed');
  await publishSite(call, { '/partials/header.tpl': header });
  await page.waitForFunction(
    () =>
      !window.beforePush &&
      document.querySelector('h1.brand')?.textContent === 'Korvi demo, changed',
    null,
    { timeout: 10000 },
  );
  // So does a changed stylesheet.
  await page.evaluate(() => {
    window.beforePush = true;
  });
  const css = SITE_FILES['/css/site.css'].replace('rgb(241, 250, 238)', 'rgb(200, 0, 0)');
  await publishSite(call, { '/css/site.css': css });
  await page.waitForFunction(
    () =>
      !window.beforePush &&
      getComputedStyle(document.querySelector('h1.brand')).color === 'rgb(200, 0, 0)',
    null,
    { timeout: 10000 },
  );

  // A record's link leads to its detail page, rendered by content.tpl.
  const [firstTitle] = texts;
  await Promise.all([
    page.waitForURL(/\/site\/demo\/content\/\d+$/),
    page.click('ul.news li a'),
  ]);
  assert.equal(await page.$eval('div.detail h2', (h) => h.textContent), firstTitle);
});
