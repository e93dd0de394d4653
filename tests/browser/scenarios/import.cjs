// Bulk import as the manager uses it: a CSV file of 50 mailboxes, two of
// them bad (one exists already, one has a client type that does not), is
// checked first (nothing sent, the two refusals named), then run (48
// created), the result file with the generated passwords is downloaded
// from the page, and the list shows the new mailboxes. A mailbox user is
// refused. Every mailbox made here is deleted again.
'use strict';

const fs = require('fs');

module.exports = async (kit) => {
  const { step, expect, shoot, checkPage, checkLabels, token, logOn, open, has, base } = kit;
  if (!['/Import', '/List', '/Delete'].every(has)) return;
  const page = kit.page;
  const stamp = Date.now().toString(36);
  const made = [];
  const rows = ['address,name,type,delivery'];
  for (let i = 1; i <= 48; i++) {
    const address = `import.${stamp}.${String(i).padStart(2, '0')}@clinic.example`;
    made.push(address);
    rows.push(`${address},"Imported, No. ${i}",${i % 2 ? 'Quorvel' : 6},`);
  }
  rows.splice(10, 0, `${kit.mailbox},Already There,Lite,`);
  rows.splice(30, 0, `import.${stamp}.typo@clinic.example,Typo,Quorvell,`);
  const csv = rows.join('\r\n') + '\r\n';

  await step('import: the manager opens the page from the menu', async () => {
    await page.goto(`${base}/List`);
    await logOn(page, kit.manager.user, kit.manager.pass);
    await Promise.all([page.waitForNavigation(), page.getByRole('link', { name: 'Import' }).click()]);
    await checkPage(page, 'import form');
    await checkLabels(page, 'import form');
    expect(await page.locator('a[aria-current="page"]').textContent() === 'Import', 'menu: not current');
    expect(!(await page.locator('#rows').isVisible()), 'a table before any check');
    await shoot(page, 'import-form');
  });

  await step('import: the check of 50 rows names 2 refusals and sends nothing', async () => {
    await page.locator('#csvfile').setInputFiles({ name: 'mailboxes.csv', mimeType: 'text/csv',
      buffer: Buffer.from(csv, 'utf8') });
    await Promise.all([page.waitForNavigation(), page.locator('#check').click()]);
    await checkPage(page, 'import check');
    const message = await page.locator('#message').textContent();
    expect(message.includes('Nothing was sent: 48 of 50 mailboxes would be created, 2 are refused.'),
      `message: ${message}`);
    const bad = await page.locator('#rows tbody tr.bad td:last-child').allTextContents();
    expect(bad.length === 2, `refused rows: ${bad.length}`);
    expect(bad[0].includes('the mailbox exists already'), `first refusal: ${bad[0]}`);
    expect(bad[1].includes('is not a client type'), `second refusal: ${bad[1]}`);
    expect(await page.locator('#run').textContent() === 'Create 48 mailboxes', 'no confirmation');
    expect(!(await page.locator('#result').isVisible()), 'a result file before the run');
    await shoot(page, 'import-dry-run');
  });

  let listed = [];
  await step('import: the run creates 48 and hands out their passwords once', async () => {
    await Promise.all([page.waitForNavigation(), page.locator('#run').click()]);
    await checkPage(page, 'import run');
    const message = await page.locator('#message').textContent();
    expect(message.includes('48 of 50 mailboxes created. 2 refused.'), `message: ${message}`);
    expect(await page.locator('#rows tbody tr.ok').count() === 48, 'not 48 created rows');
    expect(!(await page.locator('#confirm').isVisible()), 'the run offers to run again');
    expect(await page.locator('#csvtext').inputValue() === '', 'the run page keeps the file');
    await shoot(page, 'import-run');
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#result').click()]);
    expect(download.suggestedFilename() === 'import-result.csv', `file name ${download.suggestedFilename()}`);
    const lines = fs.readFileSync(await download.path(), 'utf8').split('\r\n');
    expect(lines[0] === 'address,result,password', `header: ${lines[0]}`);
    const created = lines.filter((l) => /,created,[A-Za-z2-9]{16}$/.test(l));
    expect(created.length === 48, `created lines with a password: ${created.length}`);
    expect(lines.filter((l) => l.startsWith('import.') || l.startsWith(kit.mailbox)).length === 50,
      'not every row in the result file');
  });

  await step('import: the list shows the new mailboxes', async () => {
    await open(page, `/List?security=${await token(page)}`);
    await page.locator('#filter').fill(`import.${stamp}`);
    listed = await page.locator('#mailboxes tbody tr:visible td:first-child').allTextContents();
    expect(listed.length === 48, `listed: ${listed.length}`);
    expect(made.every((a) => listed.some((l) => l.trim() === a)), 'a created mailbox is missing');
    await shoot(page, 'import-listed');
  });

  await step('import: the audit trail lists the 48 creations, its chain intact', async () => {
    if (!has('/Audit')) return;
    const query = new URLSearchParams({ security: await token(page), action: 'create',
      mailbox: `import.${stamp}` });
    await open(page, `/Audit?${query}`);
    const chain = (await page.locator('#chain').textContent()).trim();
    expect(/^Intact/.test(chain), `chain: ${chain}`);
    const entries = await page.locator('table.audit tbody tr').allTextContents();
    expect(entries.length === 48, `audit entries of the import: ${entries.length}`);
    expect(entries.every((row) => row.includes('import row')), 'an entry without its import row');
    expect(!(await page.content()).includes(',created,'), 'the result file on the audit page');
    await shoot(page, 'import-audited');
  });

  await step('import: a mailbox user is refused', async () => {
    const other = await kit.context.newPage();
    try {
      await other.goto(`${base}/Import`);
      await logOn(other, kit.mailbox, 'Mailbox-Demo-1');
      const text = await other.locator('body').textContent();
      expect(text.includes('Only Manager user can import mailboxes'), 'not refused');
      await shoot(other, 'import-refused');
    } finally {
      await other.close();
    }
  });

  await step('import: the mailboxes made here are deleted again', async () => {
    const security = await token(page);
    for (const address of made) {
      const name = encodeURIComponent(address);
      const answer = await page.request.get(
        `${base}/Delete?username=${name}&confirm=${name}&security=${security}`);
      expect(/deleted/.test(await answer.text()), `${address} not deleted`);
    }
  });
};
