// The program's own address as someone types it, without an action: it
// shows the logon page, and the logon leads the manager to the mailbox list
// and a mailbox user to their own mailbox. With a token (a bookmark of the
// address after a logon) it leads there at once.
'use strict';

const user = 'alice.nguyen@clinic.example';
const pass = 'Mailbox-Demo-1';

module.exports = async ({ page, step, expect, checkPage, logOn, token, has, base, manager }) => {
  if (!['/List', '/Display'].every(has)) return;

  async function logOnAtTheBareAddress(who, password) {
    await page.goto(base);
    expect(await page.locator('input[name="passphrase"]').count() === 1,
      `no logon form at ${page.url()}`);
    await checkPage(page, 'logon page at the bare address');
    await logOn(page, who, password);
  }

  await step('first page: the manager logs on at the bare address and sees the list', async () => {
    await logOnAtTheBareAddress(manager.user, manager.pass);
    expect(new URL(page.url()).pathname.endsWith('/List'), `landed on ${page.url()}`);
    expect(await page.locator('#mailboxes').count() === 1, 'no mailbox table after the logon');
    await checkPage(page, 'list after the logon at the bare address');
    await page.goto(`${base}?security=${await token(page)}`);
    expect(await page.locator('#mailboxes').count() === 1, `with a token: landed on ${page.url()}`);
  });

  await step('first page: a mailbox user logs on at the bare address and sees their mailbox', async () => {
    await logOnAtTheBareAddress(user, pass);
    const landed = new URL(page.url());
    expect(landed.pathname.endsWith('/Display') && landed.searchParams.get('username') === user,
      `landed on ${page.url()}`);
    expect((await page.content()).includes(user), 'the own mailbox is not on the page');
    await checkPage(page, 'own mailbox after the logon at the bare address');
  });
};
