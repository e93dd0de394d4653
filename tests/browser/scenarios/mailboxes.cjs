// The mailbox pages as an administrator uses them, at desktop width and at
// a phone's 390 px: the list as a sortable, filterable table with its CSV
// export; a mailbox created under a UTF-8 name and shown as typed; a
// refused name that says why; passwords hidden with a show toggle and a
// generator; an update from a page whose record changed meanwhile, which
// sends nothing; a failed key download shown as a page; a deletion that
// asks first. Then the list with 5,000 mailboxes, timed. Every mailbox made
// here is deleted again.
'use strict';

const NAME = '\u0141ukasz \u017b\u00f3\u0142\u0107 \u674e';  // "Łukasz Żółć 李"

module.exports = async (kit) => {
  const { step, expect, shoot, checkPage, checkLabels, token, logOn, open, has, base,
    fitsTheScreen } = kit;
  if (!['/List', '/Display', '/Create', '/Update', '/Delete'].every(has)) return;
  const page = kit.page;

  await step('mailboxes: log on as the manager', async () => {
    await page.goto(`${base}/List`);
    await logOn(page, kit.manager.user, kit.manager.pass);
    expect(await page.locator('#mailboxes').count() === 1, 'no mailbox table after the logon');
  });

  async function list(tab) {
    await open(tab, `/List?security=${await token(tab)}`);
  }

  async function walk(tab, label, width) {
    const phone = width < 500;
    const user = `utf8.${label}`;
    const check = async (what) => {
      await checkPage(tab, `${what} (${label})`);
      if (phone) await fitsTheScreen(tab, `${what} (${label})`);
    };

    await step(`mailboxes (${label}): the list is a table with sortable columns`, async () => {
      await list(tab);
      await check('list');
      await checkLabels(tab, 'list');
      const heads = await tab.locator('#mailboxes thead th').allTextContents();
      expect(heads.map((h) => h.trim()).join('|') === 'Address|Name|Type|Description',
        `columns: ${heads.join('|')}`);
      const newLink = tab.getByRole('link', { name: 'New mailbox' });
      const box = await newLink.boundingBox();
      expect(box && box.y < 250, '"New mailbox" is not at the top');
      const firstCell = () => tab.locator('#mailboxes tbody tr:visible td:first-child').first().textContent();
      const address = tab.getByRole('button', { name: 'Address' });
      await address.click();  // ascending already: now descending
      const last = await firstCell();
      expect(await tab.locator('#mailboxes th[aria-sort="descending"]').count() === 1, 'no descending mark');
      await address.click();
      const first = await firstCell();
      expect(first.localeCompare(last) < 0, `sorting: "${first}" before "${last}"`);
      await tab.getByRole('button', { name: 'Type' }).click();
      await shoot(tab, `mailboxes-${label}-sorted-by-type`);
      await address.click();
      await newLink.click();
      await tab.waitForFunction(() => document.activeElement && document.activeElement.id === 'username');
    });

    await step(`mailboxes (${label}): the filter says when nothing matches`, async () => {
      await tab.locator('#filter').fill('no-such-mailbox-anywhere');
      expect(await tab.locator('#nomatch').isVisible(), 'no "nothing matches" message');
      expect(/No mailbox matches/.test(await tab.locator('#nomatch').textContent()), 'wrong message');
      await shoot(tab, `mailboxes-${label}-no-match`);
      await tab.locator('#filter').fill('clinic.example');
      expect(!(await tab.locator('#nomatch').isVisible()), 'the message stays with matches');
    });

    await step(`mailboxes (${label}): the CSV has one record a line`, async () => {
      const rows = await tab.locator('#mailboxes tbody tr:visible').count();
      const [download] = await Promise.all([tab.waitForEvent('download'), tab.locator('#csv').click()]);
      const text = require('fs').readFileSync(await download.path(), 'utf8');
      expect(text.endsWith('\r\n'), 'the last record has no line end');
      const lines = text.split('\r\n').slice(0, -1);
      expect(lines[0] === 'address,name,type,description', `header: ${lines[0]}`);
      expect(lines.length === rows + 1, `${lines.length - 1} records for ${rows} rows`);
      expect(!/[^\r]\n/.test(text), 'a line break inside a record');
      // The page's own field function, taken from the template: text a
      // mailbox user typed cannot become a spreadsheet formula.
      const template = require('fs').readFileSync(
        require('path').join(__dirname, '../../../install/_private/Userlist.htm'), 'utf8');
      const field = new Function(`${/function field\(v\) \{[\s\S]*?\n  \}/.exec(template)[0]}; return field;`)();
      for (const [value, want] of [['=HYPERLINK("x")', '"\'=HYPERLINK(""x"")"'], ['-1', '"\'-1"'],
        ['@a', '"\'@a"'], ['-', '-'], ['a, b', '"a, b"'], ['plain', 'plain']]) {
        expect(field(value) === want, `CSV field of ${value}: ${field(value)}`);
      }
      await tab.locator('#filter').fill('');
    });

    await step(`mailboxes (${label}): a refused name says which character and why`, async () => {
      await tab.locator('#username').fill(user);
      await tab.locator('form#new-mailbox input[name="name"]').fill('Say "hello"');
      await Promise.all([tab.waitForNavigation(), tab.locator('form#new-mailbox [type="submit"]').click()]);
      await check('refused name');
      const body = await tab.locator('main').textContent();
      expect(/double quote \(\"\) would end the quoted value/.test(body), `no reason: ${body}`);
      await shoot(tab, `mailboxes-${label}-refused-name`);
    });

    await step(`mailboxes (${label}): a UTF-8 name is created and shown as typed`, async () => {
      await list(tab);
      await tab.locator('#username').fill(user);
      await tab.locator('form#new-mailbox input[name="name"]').fill(NAME);
      await tab.locator('#type').selectOption('5');  // Email: no key file
      await Promise.all([tab.waitForNavigation(), tab.locator('form#new-mailbox [type="submit"]').click()]);
      await check('created');
      const result = (await tab.locator('#result').textContent()).trim();
      expect(result === `Mailbox ${user} created`, `result line: "${result}"`);
      expect(await tab.locator('#Name').inputValue() === NAME, 'the name did not come back as typed');
      expect((await tab.title()).includes(NAME), `title: ${await tab.title()}`);
      // In the page's bytes as typed, not as character references.
      const html = await (await tab.request.get(tab.url())).text();
      expect(html.includes(`value="${NAME}"`), 'the name is not in the page as UTF-8 bytes');
      await shoot(tab, `mailboxes-${label}-created`);
    });

    await step(`mailboxes (${label}): passwords hidden, shown on request, generated`, async () => {
      const field = tab.locator('#emailpassword');
      expect(await field.getAttribute('type') === 'password', 'the e-mail password is shown');
      const show = tab.locator('.secret button.show').first();
      await show.click();
      expect(await field.getAttribute('type') === 'text', 'show did not show');
      await show.click();
      expect(await field.getAttribute('type') === 'password', 'hide did not hide');
      await tab.locator('.secret button.generate').nth(1).click();
      const zip = await tab.locator('#zippassword').inputValue();
      expect(/^[A-Za-z0-9]{20}$/.test(zip), `generated: "${zip}"`);
      expect(await tab.locator('#zippassword').getAttribute('type') === 'text', 'a generated one is hidden');
      const key = tab.locator('#currentkey');
      expect(await key.getAttribute('readonly') !== null, 'the key is not read-only');
      const look = await key.evaluate((el) => getComputedStyle(el).borderStyle + ' ' + getComputedStyle(el).backgroundColor);
      expect(/dashed/.test(look) && !/255, 255, 255/.test(look), `the key does not look read-only: ${look}`);
      await shoot(tab, `mailboxes-${label}-passwords`);
      await check('mailbox page');
      await checkLabels(tab, 'mailbox page');
    });

    await step(`mailboxes (${label}): a change made meanwhile is not overwritten`, async () => {
      const display = tab.url();
      const other = await kit.context.newPage();
      try {
        await other.goto(display);
        await other.locator('#delivery').fill('changed meanwhile');
        await Promise.all([other.waitForNavigation(), other.locator('#delivery').press('Enter')]);
        expect((await other.content()).includes('Updated successfully'), 'the other update failed');
      } finally {
        await other.close();
      }
      await tab.locator('#Name').fill(`${NAME} (edited)`);
      await Promise.all([tab.waitForNavigation(), tab.locator('#Name').press('Enter')]);
      await check('changed meanwhile');
      const body = await tab.locator('main').textContent();
      expect(body.includes('This mailbox was changed since you opened it'), 'no lost-update warning');
      // The field changed meanwhile, with the value as opened and as stored now.
      const row = await tab.locator('main table tr', { hasText: 'delivery' }).allTextContents();
      expect(row.length === 1 && row[0].includes('changed meanwhile'), `not both values: ${row}`);
      expect(!body.includes('(edited)'), 'a field not changed meanwhile is listed');
      await shoot(tab, `mailboxes-${label}-changed-meanwhile`);
      await Promise.all([tab.waitForNavigation(), tab.getByRole('link', { name: 'Open the mailbox again' }).click()]);
      expect(await tab.locator('#Name').inputValue() === NAME, 'the refused update was sent');
      await tab.locator('#Name').fill(`${NAME} (edited)`);
      await Promise.all([tab.waitForNavigation(), tab.locator('#Name').press('Enter')]);
      expect(/Updated successfully/.test(await tab.locator('#result').textContent()), 'no "updated" sentence');
    });

    await step(`mailboxes (${label}): a failed key download is a page, not a file`, async () => {
      expect(await tab.locator('a[download]').count() === 0, 'a link forces saving');
      let saved = false;
      const onDownload = () => { saved = true; };
      tab.on('download', onDownload);
      await Promise.all([tab.waitForNavigation(), tab.getByRole('link', { name: /Key file/ }).click()]);
      tab.off('download', onDownload);
      expect(!saved, 'the failure was saved as a file');
      await check('failed download');
      expect(/The key file of .* could not be downloaded/.test(await tab.locator('main').textContent()),
        'the page does not say what failed');
      await shoot(tab, `mailboxes-${label}-failed-download`);
      await tab.goBack();
    });

    await step(`mailboxes (${label}): delete asks first, then says it is done`, async () => {
      const display = tab.url();
      // A plain GET of /Delete only asks.
      await open(tab, `/Delete?username=${encodeURIComponent(user)}&security=${await token(tab)}`);
      await tab.goto(display);
      expect(await tab.locator('#Name').count() === 1, 'the GET deleted the mailbox');

      const [answer] = await Promise.all([tab.waitForNavigation(),
        tab.getByRole('link', { name: 'Delete Mailbox' }).click()]);
      expect(answer.headers()['cache-control'] === 'no-store', 'the question may be cached');
      await check('delete question');
      const question = await tab.locator('main').textContent();
      expect(question.includes(`Delete the mailbox ${user}`), `the question does not name it: ${question}`);
      await shoot(tab, `mailboxes-${label}-delete-question`);
      await Promise.all([tab.waitForNavigation(), tab.locator('form.confirm button[type="submit"]').click()]);
      await check('deleted');
      const done = await tab.locator('main').textContent();
      expect(done.includes(`Mailbox ${user}`) && /deleted\./.test(done), `no "deleted" sentence: ${done}`);
      await shoot(tab, `mailboxes-${label}-deleted`);
      const listLink = await tab.getByRole('link', { name: 'Back to the mailbox list' }).getAttribute('href');
      // Back shows a fresh answer: the question is asked of the server again.
      let asked = 0;
      const count = (request) => { if (request.url().includes('/Delete?')) asked++; };
      tab.on('request', count);
      const back = await tab.goBack();
      tab.off('request', count);
      expect(back !== null && asked === 1, 'Back showed a kept copy');
      await tab.goto(new URL(listLink, `${base}/Delete`).toString());
      expect(await tab.locator('#mailboxes').count() === 1, 'the link does not lead to the list');
      await tab.locator('#filter').fill(user);
      expect(await tab.locator('#nomatch').isVisible(), 'the deleted mailbox is still listed');
    });
  }

  await page.setViewportSize({ width: 1100, height: 800 });
  await walk(page, 'desktop', 1100);
  await page.setViewportSize({ width: 390, height: 844 });
  await walk(page, 'phone', 390);

  // 5,000 mailboxes: the demo's list, its rows repeated under new
  // addresses until there are 5,000, served in place of the real answer
  // (the page's script and its hash are untouched).
  for (const [label, width] of [['desktop', 1100], ['phone', 390]]) {
    await step(`mailboxes (${label}): 5,000 mailboxes stay quick`, async () => {
      await page.setViewportSize({ width, height: width < 500 ? 844 : 800 });
      const url = `${base}/List?security=${await token(page)}`;
      await page.route(url, async (route) => {
        // The web server may close a kept-alive connection just as the
        // fetch reuses it ("socket hang up"): the fetch is tried again.
        let real;
        for (let attempt = 1; !real; attempt++) {
          try {
            real = await route.fetch();
          } catch (error) {
            if (attempt === 3) throw error;
          }
        }
        const html = await real.text();
        const rows = html.match(/<tr><td><a href="Display[^\n]*<\/tr>/g) || [];
        const many = [];
        for (let i = 0; many.length < 5000; i++) {
          const row = rows[i % rows.length];
          many.push(row.replace(/username=([^@&"]*)@/, `username=$1.${i}@`).replace(/>([^<@]*)@([^<]*)<\/a>/, `>$1.${i}@$2</a>`));
        }
        const body = html.replace(/<tbody>[\s\S]*<\/tbody>/, `<tbody>\n${many.join('\r\n')}\n</tbody>`);
        const headers = real.headers();
        delete headers['content-length'];
        await route.fulfill({ status: real.status(), headers, body });
      });
      const started = Date.now();
      await page.goto(url);
      await page.waitForFunction(() => /5000 mailboxes shown/.test(document.getElementById('shown').textContent));
      const loaded = Date.now() - started;
      const time = (run) => page.evaluate(run);
      const filter = await time(() => {
        const box = document.getElementById('filter');
        const t = performance.now();
        box.value = 'alice'; box.dispatchEvent(new Event('input')); void document.body.offsetHeight;
        box.value = ''; box.dispatchEvent(new Event('input')); void document.body.offsetHeight;
        return (performance.now() - t) / 2;
      });
      const sort = await time(() => {
        const button = document.querySelector('#mailboxes th:nth-child(2) button');
        const t = performance.now();
        button.click(); void document.body.offsetHeight;
        return performance.now() - t;
      });
      console.log(`   5,000 mailboxes (${label}): page ready ${loaded} ms, filter ${filter.toFixed(0)} ms, sort ${sort.toFixed(0)} ms`);
      expect(await page.locator('#mailboxes tbody tr').count() === 5000, 'not 5,000 rows');
      // The figures are printed; the bounds only catch work that grows with
      // the square of the rows (a lookup per row per row), which takes
      // minutes at 5,000. On a two-core machine shared with other builds a
      // bare 5,000-row table already needs seconds to lay out again.
      expect(loaded < 30000 && filter < 8000 && sort < 15000, 'too slow');
      if (width < 500) await fitsTheScreen(page, '5,000 mailboxes (phone)');
      await shoot(page, `mailboxes-${label}-5000`);
      await page.unroute(url);
    });
  }
};
