// The audit trail as the manager reads it: the chain intact and the
// logons of the walk listed; a filter and its CSV; a mailbox user refused
// (and the refusal listed); then a line of the trail edited by hand, which
// the page names, and put back, leaving the demo as it was.
'use strict';
const fs = require('fs');
const path = require('path');

module.exports = async ({ context, page, demo, manager, mailbox, step, expect, shoot, checkPage,
  checkLabels, logOn, open, has }) => {
  if (!has('/Audit')) return;
  const trail = path.join(demo, '_private', 'audit.log');
  const chain = async () => (await page.locator('#chain').textContent()).trim();
  const rows = async () => page.locator('table.audit tbody tr').allTextContents();

  await step('audit: the manager sees the chain intact and the logons', async () => {
    await open(page, '/Audit');
    await logOn(page, manager.user, manager.pass);
    await checkPage(page, 'audit');
    await checkLabels(page, 'audit');
    expect(/^Intact/.test(await chain()), `chain: ${await chain()}`);
    const first = (await rows())[0] || '';
    expect(first.includes('manager') && first.includes('logon') && first.includes('accepted'),
      `the newest entry is not the manager's logon: ${first}`);
    expect(!(await page.content()).includes(manager.pass), 'a pass phrase on the page');
    await shoot(page, 'audit');
  });

  await step('audit: a mailbox user is refused, and the refusal is listed', async () => {
    const other = await context.newPage();
    try {
      await other.goto(`${page.url().split('?')[0]}`);
      await logOn(other, mailbox, 'Mailbox-Demo-1');
      expect((await other.content()).includes('Only Manager user can view the audit trail.'),
        'no refusal');
      await shoot(other, 'audit-refused');
    } finally {
      await other.close();
    }
    await page.getByLabel('User', { exact: true }).fill(mailbox);
    await page.getByLabel('Action', { exact: true }).fill('page refused');
    await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Show' }).click()]);
    const listed = await rows();
    expect(listed.length >= 1 && listed.every((row) => row.includes('page refused')),
      `filtered rows: ${listed.join(' / ')}`);
    expect(listed[0].includes('/Audit'), `the refusal does not name the page: ${listed[0]}`);
    const href = await page.getByRole('link', { name: /CSV/ }).getAttribute('href');
    const csv = await context.request.get(new URL(href, page.url()).href);
    expect(/^text\/csv/.test(csv.headers()['content-type']), `CSV type ${csv.headers()['content-type']}`);
    const records = (await csv.text()).split('\r\n').filter(Boolean);
    expect(records[0] === 'time,user,remote,action,mailbox,outcome,detail', `CSV header ${records[0]}`);
    expect(records.length === listed.length + 1, `CSV has ${records.length - 1} entries, the page ${listed.length}`);
    await shoot(page, 'audit-filtered');
  });

  await step('audit: a line edited by hand is named', async () => {
    const original = fs.readFileSync(trail, 'utf8');
    const lines = original.split('\n');
    expect(lines.length > 3, 'too short a trail to edit');
    const edited = lines[1].replace(/\t(logon|logoff|create|update|delete|config|page refused)\t/, '\tdelete\t');
    const changed = edited === lines[1] ? lines[1].replace(/^\d{4}/, '1999') : edited;
    fs.writeFileSync(trail, original.replace(lines[1], changed));
    try {
      await open(page, `/Audit?security=${new URL(page.url()).searchParams.get('security')}`);
      expect(/^Broken at audit\.log line 2: changed/.test(await chain()), `chain: ${await chain()}`);
      const marked = page.locator('tr.broken');
      expect(await marked.count() === 1, `${await marked.count()} rows marked broken`);
      expect((await marked.textContent()).includes('chain breaks here'), 'the broken row says nothing');
      await shoot(page, 'audit-broken');
    } finally {
      const now = fs.readFileSync(trail, 'utf8');
      fs.writeFileSync(trail, now.replace(changed, lines[1]));
    }
    await page.reload();
    expect(/^Intact/.test(await chain()), `not intact again: ${await chain()}`);
  });
};
