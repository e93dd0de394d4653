// The second factor, as a mailbox user meets it: enrolment from the QR
// page's Base32 secret (the codes computed here, as an authenticator app
// would), a logon with a code, a reused code refused, a logon with a
// recovery code. The demo's policy is "optional"; a mailbox user enrols (not
// the manager, whom the later walks log on as) and switches the factor off
// again at the end, leaving the demo as it was.
'use strict';
const crypto = require('crypto');

const user = 'referrals@northside-gp.example';
const pass = 'Mailbox-Demo-1';

function base32Decode(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of text.replace(/[\s=]/g, '').toUpperCase()) {
    const value = alphabet.indexOf(c);
    if (value < 0) throw new Error(`not Base32: ${c}`);
    bits += value.toString(2).padStart(5, '0');
  }
  const bytes = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) bytes.push(parseInt(bits.slice(i, i + 8), 2));
  return Buffer.from(bytes);
}

// RFC 6238 with HMAC-SHA-1, 30-second steps, six digits.
function totp(secret, step) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(step));
  const mac = crypto.createHmac('sha1', secret).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  const value = (mac.readUInt32BE(offset) & 0x7fffffff) % 1000000;
  return String(value).padStart(6, '0');
}

function stepNow() { return Math.floor(Date.now() / 1000 / 30); }

module.exports = async ({ page, step, expect, shoot, checkPage, checkLabels, logOn, open }) => {
  let secret = null;
  let enrolStep = 0;
  let recovery = [];

  async function submit(button) {
    await Promise.all([page.waitForNavigation(), button.click()]);
  }
  async function logOff() {
    await submit(page.getByRole('link', { name: 'Log off' }));
  }
  // The logon's first step, from a page that returns to the user's own mailbox.
  async function passPhrase() {
    await open(page, '/User');
    await logOn(page, user, pass);
    expect(await page.getByRole('heading', { name: /second step/i }).count() === 1,
      'no second step after the pass phrase');
  }
  async function code(value) {
    await page.getByLabel('Code', { exact: true }).fill(value);
    await submit(page.getByRole('button', { name: 'Log on' }));
  }

  await step('second factor: a mailbox user enrols; a wrong code keeps it off', async () => {
    await open(page, '/User');
    await logOn(page, user, pass);
    await submit(page.getByRole('link', { name: 'Second factor' }));
    await checkPage(page, 'second factor');
    await checkLabels(page, 'second factor');
    expect(/Off/.test(await page.locator('#state').textContent()), 'the factor is not off');
    expect(await page.locator('#enrol svg path').count() === 1, 'no QR code');
    secret = base32Decode(await page.locator('#secret').textContent());
    expect(secret.length === 20, `secret of ${secret.length} bytes`);
    await shoot(page, 'factor-offer');

    const wrong = String((Number(totp(secret, stepNow())) + 1) % 1000000).padStart(6, '0');
    await page.getByLabel(/code the app shows/i).fill(wrong);
    await submit(page.getByRole('button', { name: 'Switch on' }));
    expect(/stays off/.test(await page.locator('#message').textContent()), 'wrong code accepted');

    enrolStep = stepNow();
    await page.getByLabel(/code the app shows/i).fill(totp(secret, enrolStep));
    await submit(page.getByRole('button', { name: 'Switch on' }));
    await checkPage(page, 'second factor on');
    recovery = await page.locator('#codes li code').allTextContents();
    expect(recovery.length === 10, `${recovery.length} recovery codes`);
    expect(/^On/.test(await page.locator('#state').textContent()), 'the factor is not on');
    await shoot(page, 'factor-recovery-codes');
    await logOff();
  });

  await step('second factor: logon with a code; the same code again is refused', async () => {
    expect(secret, 'not enrolled');
    // The step after the enrolment's: within the one step of drift allowed.
    const next = totp(secret, enrolStep + 1);
    await passPhrase();
    await checkPage(page, 'logon second step');
    await checkLabels(page, 'logon second step');
    await shoot(page, 'logon-code');
    await code(next);
    expect(/\/Display\?/.test(page.url()), `the code did not log on: ${page.url()}`);
    await logOff();

    await passPhrase();
    await code(next);
    expect(/not accepted/.test(await page.locator('#logonmessage').textContent()),
      'a reused code was accepted');
    await shoot(page, 'logon-code-reused');
  });

  await step('second factor: a recovery code logs on once; switched off again', async () => {
    expect(recovery.length === 10, 'no recovery codes');
    // Still on the code page of the refused logon (its step lasts two minutes).
    await code(recovery[0].toUpperCase());
    expect(/\/Display\?/.test(page.url()), `the recovery code did not log on: ${page.url()}`);
    await logOff();
    await passPhrase();
    await code(recovery[0]);
    expect(/not accepted/.test(await page.locator('#logonmessage').textContent()),
      'a recovery code worked twice');
    await code(recovery[1]);
    await submit(page.getByRole('link', { name: 'Second factor' }));
    await page.getByLabel(/current code/i).fill(recovery[2]);
    await submit(page.getByRole('button', { name: 'Switch off' }));
    expect(/^Off/.test(await page.locator('#state').textContent()), 'the factor is still on');
    await logOff();
  });
};
