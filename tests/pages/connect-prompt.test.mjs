// The connect prompt's page in chromium against the stand-in bridge: the
// bubble and its pointer, the invitation with its menu and box, the steps'
// texts and buttons, the order of the view's answers, the busy guard, the
// window's fitting and the logos.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { shows, startPages, until } from './harness.mjs';

let env;
before(async () => {
  env = await startPages();
});
after(() => env.close());

const view = (extra = {}) => ({
  app: 'claude',
  name: 'Claude',
  step: 'invite',
  lasts: 'always',
  dont_ask: false,
  reason: null,
  restart: null,
  host: null,
  session: true,
  ...extra,
});

const text = (page) => page.evaluate(() => document.body.innerText);
const button = (page, name) => page.getByRole('button', { name, exact: true });

async function open(query, answers = {}) {
  const opened = await env.open('/connect-prompt.html' + query, {
    answers: { prompt_view: view(), bubble_fit: null, prompt_close: null, ...answers },
  });
  await opened.page.setViewportSize({ width: 392, height: 400 });
  return opened;
}

async function drawn(page) {
  await page.waitForSelector('section.bubble h2');
}

// How many calls `calls()` holds once none more came for 300 ms (at least one).
async function settledCount(calls) {
  let count = -1;
  let since = Date.now();
  await until(() => {
    const now = calls().length;
    if (now !== count) [count, since] = [now, Date.now()];
    return count >= 1 && Date.now() - since >= 300;
  }, 'the calls to settle');
  return count;
}

describe('bubble', () => {
  test('a pointer only with a known arrow and a numeric at, centred where at says', async () => {
    const cases = [
      ['', null, false],
      ['?arrow=sideways&at=100', null, false],
      ['?arrow=up', 'up', false],
      ['?arrow=down&at=abc', 'down', false],
      ['?arrow=up&at=120', 'up', true],
    ];
    for (const [query, side, pointer] of cases) {
      const { page } = await open(query);
      await drawn(page);
      const facts = await page.evaluate(() => ({
        up: document.querySelector('main').classList.contains('up'),
        down: document.querySelector('main').classList.contains('down'),
        pointer: !document.querySelector('.pointer').hidden,
      }));
      assert.deepEqual(facts, { up: side === 'up', down: side === 'down', pointer }, query);
      await page.close();
    }
  });

  test('arrow=down puts the bubble at the bottom with the pointer under it; bubble-arrow moves it', async () => {
    const { page, bridge } = await open('?arrow=down&at=100');
    await drawn(page);
    const centre = () =>
      page.evaluate(() => {
        const r = document.querySelector('.pointer').getBoundingClientRect();
        return r.x + r.width / 2;
      });
    assert.ok(Math.abs((await centre()) - 100) < 0.6, `pointer centre at ${await centre()}`);
    const geometry = await page.evaluate(() => ({
      bubble: document.querySelector('.bubble').getBoundingClientRect().bottom,
      pointer: document.querySelector('.pointer').getBoundingClientRect().bottom,
      window: innerHeight,
    }));
    assert.ok(Math.abs(geometry.bubble - (geometry.window - 8)) < 1, JSON.stringify(geometry));
    assert.ok(geometry.pointer > geometry.bubble, JSON.stringify(geometry));
    await bridge.emit('bubble-arrow', 250.5);
    assert.ok(Math.abs((await centre()) - 250.5) < 0.6);
    await bridge.emit('bubble-arrow', 'far');
    assert.equal(await page.evaluate(() => document.querySelector('.pointer').hidden), true);
  });

  test('look=plain: the window is the card, opaque, without margins or pointer, and fits it exactly', async () => {
    const { page, bridge } = await open('?look=plain&arrow=down&at=100');
    await drawn(page);
    const facts = await page.evaluate(() => {
      const main = document.querySelector('main').getBoundingClientRect();
      const bubble = document.querySelector('.bubble').getBoundingClientRect();
      return {
        plain: document.documentElement.classList.contains('plain'),
        pointer: !document.querySelector('.pointer').hidden,
        ground: getComputedStyle(document.body).backgroundColor,
        margins: [bubble.left - main.left, bubble.top - main.top],
        radius: getComputedStyle(document.querySelector('.bubble')).borderTopLeftRadius,
        height: Math.ceil(bubble.height),
      };
    });
    assert.equal(facts.plain, true);
    assert.equal(facts.pointer, false);
    assert.notEqual(facts.ground, 'rgba(0, 0, 0, 0)');
    assert.deepEqual(facts.margins, [0, 0]);
    assert.equal(facts.radius, '0px');
    await until(() => bridge.called('bubble_fit').length >= 1, 'a fit');
    assert.equal(bridge.called('bubble_fit').at(-1).args.height, facts.height);
    // The shell's pointer events change nothing here.
    await bridge.emit('bubble-arrow', 200);
    assert.equal(await page.evaluate(() => document.querySelector('.pointer').hidden), true);
  });

  test('growing content asks for one fit in the next frame, rounded up, never past 568', async () => {
    const { page, bridge } = await open('?arrow=down', { prompt_view: view({ step: 'failed', reason: null }) });
    await drawn(page);
    const fits = () => bridge.called('bubble_fit');
    // The first layout may take more than one frame on a busy machine (a
    // font arriving late resizes it again): count from where it settled.
    const settled = await settledCount(fits);
    const first = fits().at(-1).args.height;
    assert.ok(Number.isInteger(first) && first > 40, String(first));
    bridge.answers.prompt_view = view({ step: 'failed', reason: 'The disk is full.' });
    await bridge.emit('prompt-changed', null);
    await shows(page, 'The disk is full.');
    await until(() => fits().length > settled, 'a fit after the reason');
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(fits().length, settled + 1);
    assert.ok(fits().at(-1).args.height > first);

    bridge.answers.prompt_view = view({ step: 'failed', reason: 'A long story. '.repeat(400) });
    await bridge.emit('prompt-changed', null);
    await until(() => fits().length > settled + 1, 'a fit after the long reason');
    assert.ok(fits().at(-1).args.height <= 568);
  });
});

describe('invitation', () => {
  test('one "Always connect" without sessions; the split button and its menu with them', async () => {
    {
      const { page, bridge } = await open('', { prompt_view: view({ session: false }), prompt_connect: null });
      await shows(page, 'Connect Claude to Tarnwick?');
      await shows(page, 'Use your Tarnwick models and backups in Claude.');
      assert.equal(await page.getByRole('button', { name: 'Other ways to connect' }).count(), 0);
      await button(page, 'Always connect').click();
      await until(() => bridge.called('prompt_connect').length === 1);
      assert.deepEqual(bridge.called('prompt_connect')[0].args, { lasts: 'always', dontAsk: false });
      await page.close();
    }
    const { page, bridge } = await open('', { prompt_connect: null });
    await shows(page, 'Connect Claude to Tarnwick?');
    await page.getByLabel("Don't ask again for Claude").check();
    const more = page.getByRole('button', { name: 'Other ways to connect' });
    assert.equal(await more.getAttribute('aria-expanded'), 'false');
    await more.click();
    await shows(page, 'Connect for this session');
    await shows(page, 'Only for this Claude session');
    await until(() => page.evaluate(() => document.activeElement?.getAttribute('role') === 'menuitem'), 'the item focused');
    await page.keyboard.press('Escape');
    await until(async () => !(await text(page)).includes('Connect for this session'), 'the menu closed');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Other ways to connect');
    assert.equal(bridge.called('prompt_close').length, 0);
    await page.keyboard.press('Escape');
    await until(() => bridge.called('prompt_close').length === 1, 'the close');
    assert.deepEqual(bridge.called('prompt_close')[0].args, { dontAsk: true });

    await more.click();
    await page.getByRole('menuitem').click();
    await until(() => bridge.called('prompt_connect').length === 1);
    assert.deepEqual(bridge.called('prompt_connect')[0].args, { lasts: 'session', dontAsk: true });
  });

  test('the box is kept for the same app and reset by another; Not now sends it', async () => {
    const { page, bridge } = await open('', { prompt_not_now: null });
    await shows(page, 'Connect Claude to Tarnwick?');
    const box = () => page.locator('#dont-ask').isChecked();
    await page.locator('#dont-ask').check();
    await bridge.emit('prompt-changed', null);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await box(), true, 'the same app keeps the tick');
    bridge.answers.prompt_view = view({ app: 'codex', name: 'Codex', dont_ask: false });
    await bridge.emit('prompt-changed', null);
    await shows(page, 'Connect Codex to Tarnwick?');
    assert.equal(await box(), false, 'another app takes its own');
    bridge.answers.prompt_view = view({ app: 'opencode', name: 'OpenCode', dont_ask: true, session: false });
    await bridge.emit('prompt-changed', null);
    await shows(page, 'Connect OpenCode to Tarnwick?');
    assert.equal(await box(), true);
    await button(page, 'Not now').click();
    await until(() => bridge.called('prompt_not_now').length === 1);
    assert.deepEqual(bridge.called('prompt_not_now')[0].args, { dontAsk: true });
  });

  test('Codex in ChatGPT names its host and the CLI it changes', async () => {
    const { page } = await open('', { prompt_view: view({ app: 'codex', name: 'Codex', host: 'ChatGPT' }) });
    await shows(page, 'Connect Codex in ChatGPT to Tarnwick?');
    await shows(page, 'This also changes the settings the Codex CLI uses.');
    assert.equal(await page.locator('section.bubble').getAttribute('aria-label'), 'Connect Codex in ChatGPT to Tarnwick');
  });
});

describe('steps', () => {
  test('each step\'s texts, with the reason only where it belongs', async () => {
    const cases = [
      [{ step: 'connecting' }, ['Connecting Claude…', 'Always connect'], ['Open Strell', 'Close']],
      [{ step: 'connected', lasts: 'session' }, ['Connected for this session', 'This session only'], ['Open Strell', 'Done']],
      [{ step: 'connected' }, ['Claude is connected'], ['Open Strell', 'Done']],
      [{ step: 'settings_saved' }, ['Settings saved', 'This shows Connected once it does.'], ['Open Strell', 'Done']],
      [{ step: 'failed', lasts: 'session', reason: 'R1' }, ["Couldn't connect Claude", 'This session only · Not connected', 'R1'], ['Open Strell', 'Retry']],
      [{ step: 'restart_needed', host: 'ChatGPT', app: 'codex', name: 'Codex' }, ['A restart is needed', 'then restart ChatGPT after continuing', 'Always connect · Not saved yet'], ['Back', 'Save connection']],
      // Its state in the words the Connected apps row has for it.
      [{ step: 'waiting_restart', reason: 'R2' }, ['Restart Claude to finish', 'Always connect · Settings saved · Waiting for restart', 'R2'], ['Check again', 'Close']],
      [{ step: 'waiting_restart', restart: 'Claude' }, ['Restart Claude to finish'], ['Close', 'Check again', 'Restart now']],
      [{ step: 'restarting', restart: 'ChatGPT', reason: 'R3' }, ['Restarting ChatGPT…', 'Strell quits ChatGPT'], ['Close']],
      [{ step: 'no_setup', reason: 'R4' }, ['Finish setting up Strell', 'Not connected'], ['Close', 'Open Strell']],
      [{ step: 'session_unavailable' }, ['Temporary connection unavailable', 'This session only · Not connected'], ['Back', 'Open Strell']],
      [{ step: 'something_new' }, ['Connection needs attention', 'Connection status unknown'], ['Close', 'Open Strell']],
    ];
    const { page, bridge } = await open('');
    await shows(page, 'Connect Claude to Tarnwick?');
    for (const [extra, texts, buttons] of cases) {
      bridge.answers.prompt_view = view(extra);
      await bridge.emit('prompt-changed', null);
      for (const t of texts) await shows(page, t);
      const shown = await page.locator('.buttons button').allInnerTexts();
      assert.deepEqual(shown, buttons, extra.step);
      const all = await text(page);
      for (const r of ['R1', 'R2', 'R3', 'R4'])
        if (!texts.includes(r)) assert.ok(!all.split('\n').includes(r), `${extra.step}: ${r}`);
    }
  });

  test('Retry connects the way the last attempt did; Open Strell picks the section', async () => {
    const { page, bridge } = await open('', {
      prompt_view: view({ step: 'failed', lasts: 'session' }),
      prompt_connect: null,
      open_preferences: null,
    });
    await button(page, 'Retry').click();
    await until(() => bridge.called('prompt_connect').length === 1);
    assert.deepEqual(bridge.called('prompt_connect')[0].args, { lasts: 'session', dontAsk: false });
    for (const [step, tab] of [['no_setup', 'models'], ['connected', 'apps']]) {
      bridge.answers.prompt_view = view({ step });
      await bridge.emit('prompt-changed', null);
      await page.locator('.buttons button', { hasText: 'Open Strell' }).waitFor();
      const closes = bridge.called('prompt_close').length;
      await button(page, 'Open Strell').click();
      await until(() => bridge.called('prompt_close').length === closes + 1, 'the close');
      assert.equal(await page.evaluate(() => localStorage.getItem('tarnwick.openTab')), tab);
    }
    assert.equal(bridge.called('open_preferences').length, 2);
  });
});

describe('order and guard', () => {
  test('of two quick changes only the second answer is drawn', async () => {
    const { page, bridge } = await open('');
    await shows(page, 'Connect Claude to Tarnwick?');
    const releases = [];
    bridge.answers.prompt_view = () => new Promise((r) => releases.push(r));
    await bridge.emit('prompt-changed', null);
    await bridge.emit('prompt-changed', null);
    await until(() => releases.length === 2, 'two reads');
    releases[1](view({ step: 'connected' }));
    await shows(page, 'Claude is connected');
    releases[0](view({ step: 'failed' }));
    await new Promise((r) => setTimeout(r, 150));
    assert.ok((await text(page)).includes('Claude is connected'));
  });

  test('a second press while a guarded command runs does nothing; Close still works', async () => {
    let release;
    const { page, bridge } = await open('', { prompt_connect: () => new Promise((r) => (release = r)) });
    await shows(page, 'Connect Claude to Tarnwick?');
    const always = button(page, 'Always connect');
    await always.click();
    await always.click({ force: true });
    await until(() => bridge.called('prompt_connect').length === 1);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(bridge.called('prompt_connect').length, 1);
    assert.equal(await always.isDisabled(), true);
    await page.keyboard.press('Escape');
    await until(() => bridge.called('prompt_close').length === 1, 'the close');
    release(null);
    await until(async () => !(await always.isDisabled()), 'the guard cleared');
  });
});

describe('logos', () => {
  test('by app: the outside marks, OpenCode in the scheme, the product mark otherwise', async () => {
    const src = (page) => page.locator('.logo img').getAttribute('src');
    for (const [app, wanted] of [['claude', '/assets/claude.svg'], ['codex', '/assets/openai.svg'], ['openwhispr', '/assets/openwhispr.svg']]) {
      const { page } = await open('', { prompt_view: view({ app }) });
      await drawn(page);
      assert.equal(await src(page), wanted);
      await page.close();
    }
    for (const [query, frame, fill] of [['?theme=light', '#1F1F1F', '#D2D2D2'], ['?theme=dark', '#FFFFFF', '#5A5858']]) {
      const { page } = await open(query, { prompt_view: view({ app: 'opencode', name: 'OpenCode', session: false }) });
      await drawn(page);
      const svg = decodeURIComponent(await src(page));
      assert.ok(svg.includes(frame) && svg.includes(fill), svg);
      await page.close();
    }
    const { page } = await open('', { prompt_view: view({ app: 'other', name: 'Other' }) });
    await drawn(page);
    assert.equal(await page.locator('.logo img.mark').count(), 1);
  });
});
