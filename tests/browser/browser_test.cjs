// Drives headless Chromium through the demo installation's pages, as a
// person would: log on, then every page whose action the program has.
// Environment: QUORVEL_BASE (".../quorvel.cgi"), QUORVEL_LANDED (paths of
// the action table), QUORVEL_SHOTS (screenshot folder), QUORVEL_PROFILE (a
// fresh browser profile folder), CHROMIUM (the browser), QUORVEL_DEMO (the
// demo's installation folder, for walks that look at its files).
'use strict';
const { chromium } = require('playwright-core');
const path = require('path');

const base = process.env.QUORVEL_BASE;
const landed = new Set((process.env.QUORVEL_LANDED || '').split(/\s+/).filter(Boolean)
  .map((p) => p.toLowerCase()));
const shots = process.env.QUORVEL_SHOTS;
const manager = { user: 'manager', pass: 'Harbour-Lantern-42' };
const mailbox = 'alice.nguyen@clinic.example';

let failures = 0;
let shotNumber = 0;

function has(pathName) { return landed.has(pathName.toLowerCase()); }

async function step(name, run) {
  try {
    await run();
    console.log(`ok: ${name}`);
  } catch (error) {
    failures++;
    console.log(`FAIL: ${name}: ${error.message}`);
  }
}

function expect(condition, message) { if (!condition) throw new Error(message); }

async function shoot(page, name) {
  shotNumber++;
  const file = path.join(shots, `${String(shotNumber).padStart(2, '0')}-${name}.png`);
  // Whole pages, up to a length that a screenshot takes in reasonable time
  // (the week-long event log is far longer).
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.screenshot({ path: file, fullPage: height <= 6000 });
}

// Every answer of the installation carries the protective headers, and no
// page breaks its Content-Security-Policy (Chromium reports a violation on
// the console; the page's own listener reports one too). watchProtection
// watches the whole browser context; checkProtection tells what went wrong
// since it was last called.
const protectionFaults = [];
const protectiveHeaders = {
  'cache-control': 'no-store',
  'x-content-type-options': 'nosniff',
  'x-frame-options': 'DENY',
  'referrer-policy': 'no-referrer',
};

function checkHeaders(response) {
  if (!response.url().startsWith(base)) return;
  const headers = response.headers();
  const where = `${response.status()} ${response.url().replace(base, '')}`;
  for (const [name, value] of Object.entries(protectiveHeaders)) {
    if (headers[name] !== value) protectionFaults.push(`${where}: ${name} is "${headers[name]}"`);
  }
  const policy = headers['content-security-policy'] || '';
  if (!policy.startsWith("default-src 'none'") || !policy.includes("frame-ancestors 'none'") ||
      /unsafe-/.test(policy)) {
    protectionFaults.push(`${where}: content-security-policy is "${policy}"`);
  }
  const type = headers['content-type'] || '';
  if (/^text\//i.test(type) && !/;\s*charset=/i.test(type)) {
    protectionFaults.push(`${where}: content-type "${type}" names no charset`);
  }
}

async function watchProtection(context) {
  context.on('response', checkHeaders);
  context.on('console', (message) => {
    if (/Content Security Policy|securitypolicyviolation/i.test(message.text())) {
      protectionFaults.push(`${message.location().url}: ${message.text()}`);
    }
  });
  await context.addInitScript(() => document.addEventListener('securitypolicyviolation', (event) =>
    console.error(`securitypolicyviolation: ${event.violatedDirective} ${event.blockedURI} ` +
      `${event.sourceFile}:${event.lineNumber}`)));
}

function checkProtection(what) {
  const faults = protectionFaults.splice(0);
  expect(faults.length === 0, `${what}: ${faults.join('; ')}`);
}

// Every page: no error page, the referrer kept to ourselves, a title, the
// protective headers and no policy violation.
async function checkPage(page, what, { referrer = true } = {}) {
  checkProtection(what);
  const body = await page.content();
  expect(!body.includes('Internal Server Error'), `${what}: error page`);
  if (referrer) {
    const meta = await page.locator('meta[name="referrer"][content="no-referrer"]').count();
    expect(meta === 1, `${what}: no referrer meta`);
  }
  expect((await page.title()).length > 0, `${what}: no title`);
}

// No sideways scrolling outside the tables, which scroll on their own.
async function fitsTheScreen(tab, what) {
  const wide = await tab.evaluate(() => {
    const width = document.documentElement.clientWidth;
    return Array.from(document.querySelectorAll('body *'))
      .filter((el) => !el.closest('.table-wrap') && el.getBoundingClientRect().right > width + 1)
      .map((el) => el.tagName + (el.id ? '#' + el.id : ''));
  });
  expect(wide.length === 0, `${what}: wider than the screen: ${wide.slice(0, 5).join(' ')}`);
  const scroll = await tab.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
  expect(!scroll, `${what}: the page scrolls sideways`);
}

// Every form field has a label a screen reader announces.
async function checkLabels(page, what) {
  const unlabelled = await page.evaluate(() =>
    Array.from(document.querySelectorAll('input:not([type=hidden]):not([type=submit]), select, textarea'))
      .filter((el) => !(el.labels && el.labels.length) && !el.getAttribute('aria-label'))
      .map((el) => el.name || el.id));
  expect(unlabelled.length === 0, `${what}: fields without a label: ${unlabelled.join(', ')}`);
}

// The fresh token that the page's links carry (or, on a page without
// links, its own address), as it stands in a URL.
// A page without either (the status page needs no logon) gives the last
// token seen.
let lastToken = '';
async function token(page) {
  const links = page.locator('a[href*="security="]');
  const source = (await links.count()) ? await links.first().getAttribute('href') : page.url();
  const match = /[?&]security=([^&#]*)/i.exec(source);
  if (match) lastToken = match[1];
  expect(lastToken, 'no token on the page');
  return lastToken;
}

// Fills and sends the logon form; lands where the logon returns to.
async function logOn(page, user, pass) {
  await page.getByLabel(/e-mail/i).fill(user);
  await page.getByLabel(/pass phrase/i).fill(pass);
  await Promise.all([page.waitForNavigation(), page.getByLabel(/pass phrase/i).press('Enter')]);
}

async function open(page, pathAndQuery) {
  const response = await page.goto(`${base}${pathAndQuery}`);
  expect(response.status() === 200, `${pathAndQuery}: HTTP ${response.status()}`);
  return response;
}

// A log off ends the logon in every tab: after the log off in `page`, a
// link of a page opened earlier in another tab leads to the logon page.
async function logOffEndsEveryTab(context, page) {
  const earlier = await context.newPage();
  try {
    await open(earlier, `/List?security=${await token(page)}`);
    const logOff = page.getByRole('link', { name: 'Log off' });
    expect(await logOff.count() === 1, 'no "Log off" link on the page');
    await Promise.all([page.waitForNavigation(), logOff.click()]);
    expect(/You are logged off/.test(await page.content()), 'no "logged off" message');
    expect(await page.locator('input[name="passphrase"]').count() === 1, 'no logon form after the log off');
    await shoot(page, 'logged-off');
    const link = earlier.getByRole('link', { name: 'Mailboxes' });
    await Promise.all([earlier.waitForNavigation(), link.click()]);
    expect(await earlier.locator('input[name="passphrase"]').count() === 1,
      'a link of a page from before the log off still works');
  } finally {
    await earlier.close();
  }
}

(async () => {
  const context = await chromium.launchPersistentContext(process.env.QUORVEL_PROFILE, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    acceptDownloads: true,
    viewport: { width: 1100, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  await watchProtection(context);
  const page = context.pages()[0] || await context.newPage();
  // Nothing but the installation is ever asked for.
  const outside = [];
  page.on('request', (request) => {
    if (!request.url().startsWith(base) && !request.url().startsWith('data:')) outside.push(request.url());
  });

  // The first page that asks for the logon and comes back to itself.
  const start = ['/List', '/log', '/history', '/Config'].find(has);
  await step('log on as the manager', async () => {
    await open(page, start || '/User');
    await checkPage(page, 'logon page');
    await checkLabels(page, 'logon page');
    await shoot(page, 'logon');
    await logOn(page, manager.user, 'wrong pass phrase');
    expect(await page.locator('input[name="passphrase"]').count() === 1, 'a wrong pass phrase logged on');
    expect(/pass phrase was not accepted/.test(await page.content()), 'the refused logon does not say why');
    expect(await page.getByLabel(/e-mail/i).inputValue() === manager.user, 'the typed user id is gone');
    await shoot(page, 'logon-refused');
    await open(page, `${start || '/User'}?security=no-longer-valid`);
    expect(/session has ended/.test(await page.content()), 'a dead link leads to a logon page without a word');
    if (!start) return;  // "/User" goes on to "/Display"
    await logOn(page, manager.user, manager.pass);
    expect(/[?&]security=/i.test(page.url()), `no token after the logon: ${page.url()}`);
    expect(await page.locator('input[name="passphrase"]').count() === 0, 'still the logon page');
    await token(page);
  });

  await step('phone-sized logon page has no sideways scrolling', async () => {
    const phone = await context.newPage();
    await phone.setViewportSize({ width: 360, height: 740 });
    await phone.goto(`${base}/User`);
    const wide = await phone.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);
    expect(!wide, 'the page is wider than a phone');
    await shoot(phone, 'logon-phone');
    await phone.close();
  });

  if (has('/List')) {
    await step('mailbox list and filter', async () => {
      await checkPage(page, 'list');
      await checkLabels(page, 'list');
      await shoot(page, 'list');
      const entries = page.locator('#mailboxes a');
      const all = await entries.count();
      expect(all > 100, `only ${all} mailboxes listed`);
      await page.locator('#filter').fill('alice.nguyen');
      const shown = await page.locator('#mailboxes a:visible').count();
      expect(shown >= 1 && shown < all, `filter shows ${shown} of ${all}`);
      await shoot(page, 'list-filtered');
    });
    await step('export the filtered list as CSV', async () => {
      const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#csv').click()]);
      const csv = require('fs').readFileSync(await download.path(), 'latin1').split('\r\n');
      expect(csv[0] === 'address,name,type,description', `CSV header: ${csv[0]}`);
      expect(csv.some((line) => line.startsWith('alice.nguyen@clinic.example,')), 'no row for the mailbox');
      expect(csv.filter(Boolean).length < 10, 'the export ignores the filter');
    });
  }

  if (has('/Display')) {
    await step('display a mailbox', async () => {
      await open(page, `/Display?username=${encodeURIComponent(mailbox)}&security=${await token(page)}`);
      await checkPage(page, 'display');
      await checkLabels(page, 'display');
      expect((await page.content()).includes(mailbox), 'the mailbox is not shown');
      await shoot(page, 'display');
    });
    if (has('/Update')) {
      await step('update a mailbox', async () => {
        const name = page.locator('input[name="Name" i]').first();
        await name.fill('Alice Nguyen (updated)');
        await Promise.all([page.waitForNavigation(), name.press('Enter')]);
        expect((await page.content()).includes('Updated successfully'), 'no "Updated successfully"');
        await shoot(page, 'updated');
      });
    }
    await step('download the account file', async () => {
      let href = await page.locator('a[href*=".aci" i]').first().getAttribute('href');
      if (!/[?&]security=/i.test(href)) href += `${href.includes('?') ? '&' : '?'}security=${await token(page)}`;
      const answer = await page.request.get(new URL(href, page.url()).toString());
      expect(answer.status() === 200, `account file: HTTP ${answer.status()}`);
      const body = (await answer.body()).toString('latin1');
      expect(!body.includes('passphrase'), 'the logon page came instead of the file');
      expect(body.toLowerCase().includes('alice.nguyen'), 'not the account file of the mailbox');
      checkHeaders(answer);
      checkProtection('account file');
      const disposition = answer.headers()['content-disposition'] || '';
      expect(disposition.startsWith('attachment; filename="') && disposition.includes("filename*=UTF-8''"),
        `account file: content-disposition "${disposition}"`);
    });
  }

  if (has('/Create') && has('/Delete')) {
    await step('create and delete a mailbox', async () => {
      const tok = await token(page);
      await open(page, `/List?security=${tok}`);
      await page.locator('form[action="Create"] input[name="username"]').fill('browser.test');
      await page.locator('form[action="Create"] input[name="name"]').fill('Browser Test');
      await Promise.all([page.waitForNavigation(),
        page.locator('form[action="Create"] [type="submit"]').click()]);
      await checkPage(page, 'created');
      expect((await page.content()).includes('browser.test@'), 'the new mailbox is not shown');
      await shoot(page, 'created');
      // The deletion asks first; the question's form confirms it.
      await open(page, `/Delete?username=browser.test&security=${await token(page)}`);
      await Promise.all([page.waitForNavigation(), page.locator('form.confirm [type="submit"]').click()]);
      await checkPage(page, 'deleted');
      expect(/deleted/i.test(await page.content()), 'no deletion reported');
      await shoot(page, 'deleted');
    });
  }

  const monitor = [
    ['/Status', 'status', ''],
    ['/Config', 'configuration', ''],
    ['/log', 'log', ''],
    ['/log', 'graph', '&filters=GRAPH'],
    ['/history', 'history', ''],
  ];
  // What each monitoring page must show beyond loading.
  const check = {
    status: async () => expect(/Running/.test(await page.content()), 'no running service'),
    configuration: async () => {
      const description = page.locator('input[name="mydescription"]');
      await description.fill('Harbourside (changed by the browser test)');
      await Promise.all([page.waitForNavigation(), description.press('Enter')]);
      await checkPage(page, 'configuration saved');
      expect(await page.locator('input[name="mydescription"]').inputValue() ===
        'Harbourside (changed by the browser test)', 'the change did not come back');
    },
    log: async () => expect(await page.locator('table tr').count() > 5, 'no log rows'),
    graph: async () => {
      expect(await page.locator('svg polyline').count() === 1, 'no graph line');
      const points = await page.locator('#points tbody tr').count();
      expect(points > 10, `only ${points} points in the table`);
      const tok = await token(page);
      await open(page, `/log?filters=GRAPH&lowdate=2090-01-01&highdate=2090-01-02&security=${tok}`);
      expect(await page.locator('#nodata').isVisible(), 'no "no data" state for an empty period');
      await shoot(page, 'graph-no-data');
      await open(page, `/log?filters=GRAPH&security=${tok}`);
    },
    history: async () => expect(/Files sent by/i.test(await page.content()), 'no history heading'),
  };
  for (const [action, name, extra] of monitor) {
    if (!has(action)) continue;
    await step(`${name} page`, async () => {
      const tok = has('/List') || start ? `security=${await token(page)}` : '';
      await open(page, `${action}?${tok}${extra}`);
      await checkPage(page, name);
      if (check[name]) await check[name]();
      await shoot(page, name);
    });
  }

  if (has('/log')) {
    await step('a refusal is a response page in the same look', async () => {
      // The log is the manager's: a mailbox user who logs on there is refused.
      const other = await context.newPage();
      await other.goto(`${base}/log`);
      await logOn(other, mailbox, 'Mailbox-Demo-1');
      await checkPage(other, 'response page');
      expect((await other.content()).includes('Only Manager user can view logfiles.'), 'no refusal');
      await shoot(other, 'response');
      // The back link is bound by the page's own script (no javascript: address).
      await Promise.all([other.waitForNavigation(), other.locator('#back').click()]);
      expect(await other.locator('input[name="passphrase"]').count() === 1, 'back did not go back');
      await other.close();
    });
  }

  // Further walks, one file each under scenarios/ (run in name order, each
  // in its own tab, after the pages above and before the log off).
  const scenarios = path.join(__dirname, 'scenarios');
  const fs = require('fs');
  const kit = { context, base, demo: process.env.QUORVEL_DEMO, manager, mailbox, shots, has, step,
    expect, shoot, checkPage, checkLabels, checkHeaders, checkProtection, token, logOn, open, fitsTheScreen };
  for (const file of (fs.existsSync(scenarios) ? fs.readdirSync(scenarios) : []).sort()) {
    if (!file.endsWith('.cjs')) continue;
    const tab = await context.newPage();
    tab.on('request', (request) => {
      if (!request.url().startsWith(base) && !request.url().startsWith('data:')) outside.push(request.url());
    });
    try {
      await require(path.join(scenarios, file))({ ...kit, page: tab });
    } catch (error) {
      failures++;
      console.log(`FAIL: ${file}: ${error.message}`);
    }
    await tab.close();
  }

  if (has('/LogOff') && has('/List')) {
    await step('log off ends the logon in every tab', () => logOffEndsEveryTab(context, page));
  }
  await step('every answer protected, no policy violated', async () => checkProtection('last pages'));

  await step('no request left the installation', async () => {
    expect(outside.length === 0, `outside requests: ${outside.join(' ')}`);
  });

  await context.close();
  console.log(failures === 0 ? 'browser tests: all passed' : `browser tests: ${failures} failed`);
  process.exit(failures === 0 ? 0 : 1);
})().catch((error) => { console.error(error); process.exit(1); });
