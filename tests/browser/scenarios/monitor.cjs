// The monitoring pages as an administrator uses them, at desktop width and
// at a phone's 390 px: the event log a page at a time, newest first, with
// older pages, a day range, an address filter and the program's own logons
// left out unless asked for; the configuration page refusing a bad value
// (naming the field), asking before it moves the manager server, and saying
// "Configuration saved"; the status page with the time it was taken and a
// refresh. The configuration is left as it was found.
'use strict';

const PAGE_ROWS = 200;
const MOST_LOG_BYTES = 250 * 1024;

module.exports = async (kit) => {
  const { step, expect, shoot, checkPage, checkLabels, token, logOn, open, has, base,
    fitsTheScreen } = kit;
  if (!['/Status', '/Config', '/log'].every(has)) return;
  const page = kit.page;

  await step('monitor: log on as the manager', async () => {
    await page.goto(`${base}/log`);
    await logOn(page, kit.manager.user, kit.manager.pass);
    expect(await page.locator('table.log').count() === 1, 'no log table after the logon');
  });

  // The log's conversations as shown: time, peer, user and lines of each.
  const conversations = (tab) => tab.evaluate(() =>
    Array.from(document.querySelectorAll('table.log tbody tr'))
      .filter((tr) => tr.cells.length === 5)
      .map((tr) => ({
        stamp: tr.cells[0].textContent,
        peer: tr.cells[3].textContent,
        user: tr.cells[4].textContent,
        lines: tr.nextElementSibling ? tr.nextElementSibling.textContent : '',
      })));

  // Conversations in which the program only logged on and off.
  const ownLogons = (rows) => rows.filter((row) => /Logon manager/.test(row.lines) &&
    !/Created|Deleted|Updated|Configuration/.test(row.lines)).length;

  async function submit(tab, locator) {
    await Promise.all([tab.waitForNavigation(), locator.click()]);
  }

  async function walk(tab, label, width) {
    const phone = width < 500;
    const check = async (what) => {
      await checkPage(tab, `${what} (${label})`);
      if (phone) await fitsTheScreen(tab, `${what} (${label})`);
    };

    await step(`monitor (${label}): the log opens on the newest page, within size`, async () => {
      const response = await open(tab, `/log?security=${await token(tab)}`);
      const bytes = (await response.body()).length;
      console.log(`   event log, first page (${label}): ${bytes} bytes of HTML`);
      expect(bytes < MOST_LOG_BYTES, `the first page has ${bytes} bytes`);
      await check('log');
      await checkLabels(tab, 'log');
      const rows = await conversations(tab);
      expect(rows.length > 0 && rows.length <= PAGE_ROWS, `${rows.length} conversations shown`);
      expect(rows[0].stamp >= rows[rows.length - 1].stamp, 'not newest first');
      expect(ownLogons(rows) === 0, 'the program\'s own logons are shown');
      expect(await tab.getByRole('link', { name: 'Newer' }).first().isHidden(), 'a newer page offered');
      await shoot(tab, `log-${label}`);

      await submit(tab, tab.getByRole('link', { name: 'Older' }).first());
      await check('log, page 2');
      const older = await conversations(tab);
      expect(older.length > 0 && older[0].stamp <= rows[rows.length - 1].stamp,
        'page 2 does not go on where page 1 ended');
      expect(/page 2 of/.test(await tab.locator('.pager .note').textContent()), 'not page 2');
      expect(await tab.getByRole('link', { name: 'Newer' }).first().isVisible(), 'no way back');
      await shoot(tab, `log-page2-${label}`);
    });

    await step(`monitor (${label}): the log narrows to an address and a day`, async () => {
      await open(tab, `/log?security=${await token(tab)}`);
      const address = 'alice.nguyen@clinic.example';
      await tab.getByLabel(/^Address/).fill(address);
      await submit(tab, tab.getByRole('button', { name: 'Show' }));
      await check('log for an address');
      const rows = await conversations(tab);
      expect(rows.length > 0, 'nothing for the address');
      expect(rows.every((row) => (row.peer + row.user + row.lines).toLowerCase().includes(address)),
        'a conversation without the address');
      expect(await tab.getByLabel(/^Address/).inputValue() === address, 'the form forgot the address');
      const day = rows[0].stamp.slice(0, 10);
      await tab.getByLabel('From day').fill(day);
      await tab.getByLabel('To day').fill(day);
      await submit(tab, tab.getByRole('button', { name: 'Show' }));
      const dayRows = await conversations(tab);
      expect(dayRows.length > 0 && dayRows.every((row) => row.stamp.startsWith(day)),
        `conversations outside ${day}`);
      await shoot(tab, `log-filtered-${label}`);
    });

    await step(`monitor (${label}): the program's own logons on request`, async () => {
      await open(tab, `/log?security=${await token(tab)}`);
      const without = ownLogons(await conversations(tab));
      await tab.getByLabel(/own logons/).check();
      await submit(tab, tab.getByRole('button', { name: 'Show' }));
      const withOwn = ownLogons(await conversations(tab));
      expect(without === 0 && withOwn > 0, `own logons: ${without} without, ${withOwn} with`);
    });

    await step(`monitor (${label}): a bad value is refused, naming the field`, async () => {
      await open(tab, `/Config?security=${await token(tab)}`);
      await check('configuration');
      await checkLabels(tab, 'configuration');
      const before = await tab.locator('input[name="trustedlan"]').inputValue();
      await tab.locator('input[name="trustedlan"]').fill('garbage');
      await submit(tab, tab.getByRole('button', { name: 'Save' }));
      await check('configuration refused');
      const message = await tab.locator('#message').textContent();
      expect(/Nothing was sent/.test(message) && /trustedlan/.test(message) &&
        /"garbage" is not an IPv4 address and mask/.test(message), `message: ${message}`);
      expect(await tab.locator('input[name="trustedlan"]').inputValue() === 'garbage',
        'the refused value is not shown for correction');
      await shoot(tab, `config-refused-${label}`);
      await tab.locator('input[name="trustedlan"]').fill(before);
    });

    await step(`monitor (${label}): a new manager port is sent only when confirmed`, async () => {
      const port = tab.locator('input[name="clientport"]');
      const was = await port.inputValue();
      await port.fill(String(Number(was) + 1));
      await submit(tab, tab.getByRole('button', { name: 'Save' }));
      await check('configuration question');
      const message = await tab.locator('#message').textContent();
      expect(/save again to confirm/.test(message), `no question: ${message}`);
      expect(await tab.locator('input[name="confirm"]').inputValue() !== '', 'no confirm field');
      await shoot(tab, `config-confirm-${label}`);
      // Not confirmed: the page opened again still shows the old port.
      await open(tab, `/Config?security=${await token(tab)}`);
      expect(await port.inputValue() === was, 'the port changed without a confirmation');
    });

    await step(`monitor (${label}): a save says so`, async () => {
      const description = tab.locator('input[name="mydescription"]');
      const was = await description.inputValue();
      await description.fill(`${was} (${label})`);
      await submit(tab, tab.getByRole('button', { name: 'Save' }));
      await check('configuration saved');
      expect(/Configuration saved/.test(await tab.locator('#message').textContent()), 'no "saved"');
      await shoot(tab, `config-saved-${label}`);
      await tab.locator('input[name="mydescription"]').fill(was);
      await submit(tab, tab.getByRole('button', { name: 'Save' }));
      expect(await tab.locator('input[name="mydescription"]').inputValue() === was, 'not restored');
    });

    await step(`monitor (${label}): the status page says when and looks again`, async () => {
      await open(tab, `/Status?security=${await token(tab)}`);
      await check('status');
      const taken = await tab.locator('#taken').textContent();
      expect(/Taken at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.$/.test(taken.trim()), `taken: ${taken}`);
      expect(await tab.locator('meta[http-equiv="refresh"]').getAttribute('content') !== null,
        'no refresh element');
      await submit(tab, tab.getByRole('link', { name: 'Every 30 s' }));
      expect(/looks again every 30 seconds/.test(await tab.locator('#taken').textContent()),
        'the refresh is not shown');
      const content = await tab.locator('meta[http-equiv="refresh"]').getAttribute('content');
      expect(/^30;url=Status\?refresh=30&security=./.test(content), `refresh: ${content}`);
      await shoot(tab, `status-${label}`);
      await open(tab, `/Status?security=${await token(tab)}`);  // and stop looking again
    });

    if (phone) {
      await step(`monitor (${label}): graph and history fit the screen`, async () => {
        await open(tab, `/log?filters=GRAPH&security=${await token(tab)}`);
        await check('graph');
        await shoot(tab, `graph-${label}`);
        if (has('/history')) {
          await open(tab, `/history?security=${await token(tab)}`);
          await check('history');
          await shoot(tab, `history-${label}`);
        }
      });
    }
  }

  await page.setViewportSize({ width: 1100, height: 800 });
  await walk(page, 'desktop', 1100);
  await page.setViewportSize({ width: 390, height: 844 });
  await walk(page, 'phone', 390);
};
