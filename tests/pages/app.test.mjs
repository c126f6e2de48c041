// The preferences page in chromium against the stand-in bridge: the frame
// and its notes, the apps list's loads, section requests from other pages,
// the Settings, Models, Routing and Connected apps sections, and the serving
// settings panel's figures.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { shows, startPages, until } from './harness.mjs';

let env;
before(async () => {
  env = await startPages();
});
after(() => env.close());

const T0 = new Date('2026-03-02T10:00:00Z').getTime();
const GIB = 2 ** 30;

function snapshot(extra = {}) {
  return {
    version: '2.5.3',
    edition: 'desktop',
    phase: 'ready',
    engines: [],
    device: { device_id: 'd1a2b3', name: 'Desk' },
    models: [],
    transport_connected: true,
    removed_from_control: false,
    connect_revision: 0,
    serve_port: 8100,
    routing: { revision: 'r1' },
    ...extra,
  };
}

function model(id, extra = {}) {
  return { pipeline_id: id, model_name: `${id}.gguf`, display_name: `Model ${id}`, installed: true, serving: false, ...extra };
}

const row = (id, name, extra = {}) => ({
  id,
  name,
  state: 'off',
  installed: true,
  waiting_connect: false,
  waiting_disconnect: false,
  picks_model: true,
  model: null,
  pending: [],
  invitations_off: false,
  ...extra,
});

async function open(status, answers = {}, options = {}) {
  const opened = await env.open('/app.html', { ...options, answers: { status, tools: [], ...answers } });
  if (status) await opened.page.waitForSelector('main h1');
  return opened;
}

const mainText = (page) => page.evaluate(() => document.querySelector('main')?.innerText ?? '');
const pageText = (page) => page.evaluate(() => document.body.innerText);

async function lacks(page, text) {
  await new Promise((r) => setTimeout(r, 100));
  assert.ok(!(await pageText(page)).includes(text), `"${text}" should not show`);
}

const refuseClipboard = (page) =>
  page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
  });

const button = (page, name) => page.getByRole('button', { name, exact: true });
const tab = (page, name) => page.getByRole('navigation', { name: 'Strell sections' }).getByRole('button', { name, exact: true });

async function onSection(status, name, answers = {}, options = {}) {
  const opened = await open(status, answers, options);
  await tab(opened.page, name).click();
  await until(async () => (await opened.page.locator('main h1').first().innerText()).length > 0);
  return opened;
}

const focusedOn = (page, selector) => page.evaluate((sel) => document.activeElement?.matches(sel) ?? false, selector);

// A control's colours as drawn: text, ground and frame.
const look = (locator) =>
  locator.evaluate((el) => {
    const c = getComputedStyle(el);
    return { color: c.color, background: c.backgroundColor, border: c.borderTopColor };
  });

// The contrast ratio of two computed colours ("rgb(r, g, b)").
function contrast(a, b) {
  const lum = (text) => {
    const [r, g, b2] = text.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b2;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe('frame', () => {
  test('only "Starting…" before the first snapshot; then the header, the notes and their order', async () => {
    let release;
    const late = new Promise((r) => (release = r));
    const { page, bridge } = await open(null, { status: () => late });
    await shows(page, 'Starting…');
    assert.equal(await page.locator('nav').count(), 0);
    assert.equal((await pageText(page)).trim(), 'Starting…');
    release(snapshot());
    await shows(page, 'Desk · This computer');
    await shows(page, 'Connected to Control');

    const cases = [
      [{ removed_from_control: true, device: null }, 'This computer was removed from Control', ["This computer isn't set up yet", 'This computer ·']],
      [{ removed_from_control: true, transport_connected: false }, 'This computer was removed from Control', ['until Strell connects']],
      [{ device: null, transport_connected: false }, "This computer isn't set up yet", ['until Strell connects', 'Connecting to Control']],
      // It may never have been connected: nothing says "again".
      [{ transport_connected: false }, 'until Strell connects.', ['Connected to Control', 'again']],
    ];
    for (const [extra, note, absent] of cases) {
      await bridge.emit('status', snapshot(extra));
      await shows(page, note);
      for (const text of absent) assert.ok(!(await pageText(page)).includes(text), `${note}: ${text}`);
    }
    // One state, one word: the header and the note say the same.
    const text = await pageText(page);
    assert.ok(text.includes('Connecting to Control'));
    assert.ok(!/offline|unavailable/i.test(text), text);
    await button(page, 'Set up Tarnwick Strell').count().then((n) => assert.equal(n, 0));
  });

  test('"Update now" stays held for a minute after a success, and not after a failure', async () => {
    let fail = false;
    const { page, bridge } = await open(snapshot({ update_available: '2.6.0' }), { apply_update: () => (fail ? { error: 'offline' } : null) }, { clock: T0 });
    await shows(page, 'Tarnwick Strell 2.6.0 is available');
    await button(page, 'Update now').click();
    await until(async () => (await button(page, 'Updating…').count()) === 1, 'Updating…');
    assert.ok(await button(page, 'Updating…').isDisabled());
    await page.clock.runFor(59_000);
    assert.equal(await button(page, 'Updating…').count(), 1);
    await page.clock.runFor(2_000);
    await until(async () => (await button(page, 'Update now').count()) === 1, 'Update now again');
    fail = true;
    await button(page, 'Update now').click();
    await until(async () => bridge.called('apply_update').length === 2);
    await until(async () => (await button(page, 'Update now').isEnabled()), 'enabled after the failure');
  });

  test('the apps list loads again on serving, revisions and visibility, and a late answer loses', async () => {
    const answers = [];
    const { page, bridge } = await open(snapshot(), {
      tools: () =>
        new Promise((resolve) => {
          answers.push(resolve);
        }),
    });
    await until(async () => bridge.called('tools').length === 1);
    answers[0]([row('codex', 'Codex')]);
    const serving = model('p1', { serving: true, alias: 'qwen', context: 8192 });
    for (const [extra, loads] of [
      [{ models: [serving] }, 2],
      [{ models: [serving], connect_revision: 1 }, 3],
      [{ models: [serving], connect_revision: 1, routing: { revision: 'r2' } }, 4],
      [{ models: [serving], connect_revision: 1, routing: { revision: 'r2' }, transport_connected: false }, 4],
    ]) {
      await bridge.emit('status', snapshot(extra));
      await new Promise((r) => setTimeout(r, 50));
      assert.equal(bridge.called('tools').length, loads, JSON.stringify(extra));
    }
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await until(async () => bridge.called('tools').length === 5);
    // Load 5 answers before load 4: load 4's older rows are dropped.
    await tab(page, 'Connected apps').click();
    answers[4]([row('claude', 'Claude')]);
    answers[3]([row('opencode', 'OpenCode')]);
    await shows(page, 'Claude');
    await lacks(page, 'OpenCode');
  });

  test('a section asked for by another page opens, and the key goes; an unknown one is only removed', async () => {
    const { page, context } = await open(snapshot());
    const other = await context.newPage();
    await other.goto(env.base + '/connect-prompt.html');
    await other.evaluate(() => localStorage.setItem('tarnwick.openTab', 'apps'));
    await until(async () => (await page.locator('main h1').innerText()) === 'Connected apps', 'the apps section');
    assert.equal(await page.evaluate(() => localStorage.getItem('tarnwick.openTab')), null);
    await until(async () => (await page.evaluate(() => document.activeElement?.textContent)) === 'Connected apps',
      'the focus on the apps tab');
    await other.evaluate(() => localStorage.setItem('tarnwick.openTab', 'elsewhere'));
    await until(async () => (await page.evaluate(() => localStorage.getItem('tarnwick.openTab'))) === null, 'the key removed');
    assert.equal(await page.locator('main h1').innerText(), 'Connected apps');
  });
});

describe('settings', () => {
  test('start at login: unknown while unread, the choice shown while it is made, put back when it fails', async () => {
    let release;
    let fail;
    const read = new Promise((r) => (release = r));
    const { page } = await onSection(snapshot(), 'Settings', {
      run_at_login: () => read,
      get_theme: 'system',
      set_run_at_login: () => new Promise((r) => (fail = () => r({ error: 'schtasks query failed' }))),
    });
    // Named by its title alone; the line under it is its description.
    const box = page.getByRole('checkbox', { name: 'Start at login', exact: true });
    await until(async () => (await box.count()) === 1);
    assert.equal(
      await box.evaluate((b) => document.getElementById(b.getAttribute('aria-describedby')).textContent),
      'Open Tarnwick Strell when you sign in to this computer.',
    );
    assert.ok(await box.isDisabled());
    release(true);
    await until(async () => await box.isEnabled(), 'the box enabled');
    assert.ok(await box.isChecked());
    await box.click();
    await until(async () => fail !== undefined, 'the change asked for');
    assert.ok(!(await box.isChecked()), 'the choice shown while it is made');
    fail();
    await shows(page, "Couldn't change it: schtasks query failed");
    await until(async () => await box.isChecked(), 'the box put back');
  });

  test('the theme radios: arrows choose and move the focus, wrapping; a failure restores', async () => {
    let failing = false;
    const { page, bridge } = await onSection(snapshot(), 'Settings', {
      run_at_login: false,
      get_theme: 'dark',
      set_theme: () => (failing ? { error: 'no settings' } : null),
    });
    const radio = (name) => page.getByRole('radio', { name, exact: true });
    await until(async () => (await radio('Dark').getAttribute('aria-checked')) === 'true', 'Dark chosen');
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll('[role=radio]')].map((b) => b.tabIndex)),
      [-1, -1, 0],
    );
    await radio('Dark').focus();
    await page.keyboard.press('ArrowRight');
    await until(async () => (await radio('System').getAttribute('aria-checked')) === 'true', 'System chosen');
    await until(async () => (await page.evaluate(() => document.activeElement?.textContent)) === 'System', 'focus on System');
    assert.deepEqual(bridge.called('set_theme').map((c) => c.args.theme), ['system']);
    failing = true;
    await page.keyboard.press('ArrowUp');
    await shows(page, "Couldn't change the appearance: no settings");
    await until(async () => (await radio('System').getAttribute('aria-checked')) === 'true', 'System restored');
  });

  test("answers that come after the person's change leave it shown", async () => {
    const reads = { run_at_login: [], get_theme: [] };
    const late = (cmd) => () => new Promise((resolve) => reads[cmd].push(resolve));
    const { page, bridge } = await onSection(snapshot(), 'Settings', {
      run_at_login: late('run_at_login'),
      get_theme: late('get_theme'),
      set_run_at_login: null,
      set_theme: null,
    });
    const radio = (name) => page.getByRole('radio', { name, exact: true });
    const box = page.getByRole('checkbox', { name: /Start at login/ });
    await until(async () => reads.run_at_login.length === 1 && reads.get_theme.length === 1, 'the first reads');
    reads.run_at_login[0](false);
    await until(async () => await box.isEnabled(), 'the box enabled');
    // Shown again, the window reads both afresh; the person changes both before the answers come.
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await until(async () => reads.run_at_login.length === 2 && reads.get_theme.length === 2, 'the second reads');
    await radio('Dark').click();
    await box.click();
    await until(async () => bridge.called('set_theme').length === 1 && bridge.called('set_run_at_login').length === 1);
    await until(async () => await box.isEnabled(), 'the change done');
    for (const answer of reads.get_theme) answer('system');
    reads.run_at_login[1](false);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await radio('Dark').getAttribute('aria-checked'), 'true', 'the theme chosen');
    assert.ok(await box.isChecked(), 'start at login as set');

    // A choice that fails after a later one was made undoes only itself.
    let failLight;
    bridge.answers.set_theme = ({ theme }) => (theme === 'light' ? new Promise((r) => (failLight = () => r({ error: 'no settings' }))) : null);
    await radio('Light').click();
    await until(async () => failLight !== undefined);
    await radio('System').click();
    failLight();
    await shows(page, "Couldn't change the appearance: no settings");
    assert.equal(await radio('System').getAttribute('aria-checked'), 'true');
  });

  test('device details, the refused clipboard, diagnostics and the uninstall dialog', async () => {
    let diagnostics = '/data/logs/diagnostics/tarnwick-diagnostics-1.txt';
    const zenoh = 'WARN zenoh::net::runtime::orchestrator: Unable to connect to tcp/10.0.0.1:7447! Connection refused';
    const store = 'WARN strell_core::store::install: store not reached; using the installed engine, and checking the store in the background artifact="llama" error="connection refused"';
    const now = Math.floor(Date.now() / 1000);
    // Newest first, as the agent keeps them: two problems that read alike
    // apart, and more kinds than Health lists.
    const recent = [
      { severity: 'error', message: 'problem a', count: 1, at: now - 90 },
      { severity: 'warning', message: zenoh, count: 3, at: now - 600 },
      { severity: 'warning', message: store, count: 1, at: now - 700 },
      { severity: 'warning', message: 'problem b', count: 2, at: now - 4000 },
      { severity: 'warning', message: 'model download: connection reset by peer', count: 1, at: now - 5000 },
      { severity: 'warning', message: 'llama-server exited with 1', count: 1, at: now - 6000 },
      { severity: 'warning', message: 'update check failed', count: 1, at: now - 7000 },
    ];
    const status = snapshot({
      edition: 'headless',
      lan_api: 'http://10.0.0.2:8100',
      gpus: [],
      health: { verdict: 'warnings', conditions: ['The GPU is hot'], recent },
    });
    const { page, bridge } = await onSection(status, 'Settings', {
      run_at_login: true,
      get_theme: 'system',
      save_diagnostics: () => (diagnostics ? diagnostics : { error: 'io: disk full' }),
      uninstall_device: { error: 'Control is unreachable' },
    });
    await page.getByText('Device details').click();
    const text = await mainText(page);
    for (const line of ['2.5.3 · headless · Alpha', 'None, models run on the CPU', 'http://localhost:8100/v1', 'http://10.0.0.2:8100', 'Warnings', 'The GPU is hot']) {
      assert.ok(text.includes(line), line);
    }
    // Problems that read alike make one line, with their count and the time
    // of the latest; the store out of reach beside an installed engine says
    // nothing is wrong with the library; nothing offers a retry; five lines.
    const lines = await page.locator('p.health-line').allInnerTexts();
    assert.deepEqual(lines, [
      'Strell ran into a problem. Save diagnostics if it keeps happening. (3 times) · 1 min ago',
      'Strell had trouble staying connected to Control. It keeps trying by itself. (3 times) · 10 min ago',
      "Strell couldn't check your Tarnwick Library for a newer engine, so it uses the one on this computer. · 11 min ago",
      "Strell couldn't reach your Tarnwick Library. Check this computer's internet connection. · 1 h ago",
      'A model engine stopped or failed to start. Strell starts it again by itself. · 1 h ago',
    ]);
    assert.ok(!/retry/i.test(lines.join('\n')), lines.join('\n'));
    // The log lines themselves only behind each one's Details, which a
    // screen reader tells apart.
    assert.ok(!text.includes('zenoh::') && !text.includes('problem a'), text);
    const health = page.locator('details.raw');
    assert.equal(await health.count(), 5);
    const names = await health.locator('summary').evaluateAll((all) => all.map((s) => s.textContent));
    assert.equal(new Set(names).size, 5, names.join('\n'));
    assert.equal(names[1], 'Details of Strell had trouble staying connected to Control. It keeps trying by itself., 10 min ago');
    await health.nth(0).locator('summary').click();
    await until(async () => /problem a[\s\S]*problem b/.test(await mainText(page)), 'both raw lines of the first');
    await refuseClipboard(page);
    await page.getByRole('button', { name: 'Copy the device ID' }).click();
    await shows(page, 'Device ID: d1a2b3');

    await bridge.emit('status', snapshot({ gpus: undefined }));
    await until(async () => !(await mainText(page)).includes('None, models run'), 'no GPU row');

    await page.getByText('Logs and diagnostics').click();
    await button(page, 'Save diagnostics').click();
    await shows(page, `Saved to ${diagnostics}`);
    diagnostics = null;
    await button(page, 'Save diagnostics').click();
    await shows(page, "Couldn't save diagnostics: io: disk full");

    await page.getByText('Uninstall Tarnwick Strell', { exact: true }).click();
    await button(page, 'Uninstall Tarnwick Strell…').click();
    const dialog = page.getByRole('dialog', { name: 'Uninstall Tarnwick Strell?' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Uninstall Tarnwick Strell' }).click();
    await shows(page, "Couldn't uninstall: Control is unreachable");
  });

  test('the version line names the edition and the channel unless it is prod', async () => {
    const { page } = await open(snapshot());
    const lines = await page.evaluate(async () => {
      const w = await import('/assets/prefs-words.js');
      return [w.versionText('2.5.3', 'desktop'), w.versionText('2.5.3', 'headless', 'prod'), w.versionText('2.5.3', 'desktop', '')];
    });
    assert.deepEqual(lines, ['2.5.3 · Desktop · Alpha', '2.5.3 · headless', '2.5.3 · Desktop']);
  });
});

describe('models', () => {
  test('each row shows its state, error and one button', async () => {
    const status = snapshot({
      models: [
        model('starting', { serving: true, state: 'starting' }),
        model('fresh', { installed: false, progress: { stage: 'downloading', pct: 0 } }),
        model('broken', { serving: true, state: 'failed', load_error: 'out of memory' }),
        model('later', { installed: false, retry_at: Math.floor(T0 / 1000) + 30 }),
        model('failed', { installed: false, download_error: 'checksum mismatch' }),
      ],
    });
    const { page } = await open(status);
    await shows(page, 'Model starting');
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll('.model-row')].map((r) => ({
        text: r.querySelector('.row-main').innerText,
        buttons: [...r.querySelectorAll('button')].map((b) => `${b.firstChild.textContent}${b.disabled ? ' (off)' : ''}`),
      })),
    );
    assert.ok(rows[0].buttons.includes('Starting… (off)'));
    assert.ok(rows[1].text.includes('Starting the download…'));
    assert.ok(rows[1].buttons.includes('Cancel download'));
    assert.ok(!rows[1].buttons.includes('Remove download'));
    // A model that couldn't load doesn't claim to serve; the raw error waits behind Details.
    assert.ok(rows[2].text.includes("Couldn't load on this computer"), rows[2].text);
    assert.ok(!rows[2].text.includes('Ready to serve'), rows[2].text);
    assert.ok(rows[2].text.includes("It didn't fit in this computer's memory."), rows[2].text);
    assert.ok(!rows[2].text.includes('out of memory'), rows[2].text);
    assert.match(rows[3].text, /Download retries at \d\d:\d\d/);
    assert.deepEqual(rows[3].buttons, ['Remove download']);
    assert.ok(rows[4].text.includes('The downloaded file was damaged. Retry to download it again.'), rows[4].text);
    assert.ok(!rows[4].text.includes('checksum mismatch'));
    assert.ok(rows[4].buttons.includes('Retry download'));
    const raw = page.locator('.model-row').nth(4).locator('details.raw');
    await raw.locator('summary').click();
    await until(async () => (await raw.innerText()).includes('checksum mismatch'), 'the raw download error');
  });

  test('removing a model a connected app uses points to Connected apps; otherwise it is removed', async () => {
    const status = snapshot({ models: [model('p1', { serving: true, alias: 'qwen', context: 8192 }), model('p2')] });
    // The removal is answered when the test says: a busy machine could let
    // the 600 ms hold after an answer pass before the button is looked at.
    let answerRemoval;
    const removal = new Promise((resolve) => (answerRemoval = resolve));
    const { page, bridge } = await open(status, {
      tools: [row('codex', 'Codex', { state: 'connected', model: 'qwen' })],
      remove_model: () => removal,
    });
    await until(async () => bridge.called('tools').length >= 1);
    await page.locator('.model-row').nth(0).getByText('Model details').click();
    await page.locator('.model-row').nth(0).getByRole('button', { name: 'Remove download' }).click();
    const dialog = page.getByRole('dialog', { name: 'Remove this model?' });
    await dialog.waitFor();
    assert.ok((await dialog.innerText()).includes('Codex uses Model p1. Choose another model for it, or disconnect it, first.'));
    await dialog.getByRole('button', { name: 'Manage connected apps' }).click();
    await until(async () => (await page.locator('main h1').innerText()) === 'Connected apps');
    assert.equal(bridge.called('remove_model').length, 0);

    await tab(page, 'Models').click();
    await page.locator('.model-row').nth(1).getByText('Model details').click();
    const remove = page.locator('.model-row').nth(1).getByRole('button', { name: 'Remove download' });
    await remove.click();
    await page.getByRole('dialog').getByRole('button', { name: 'Remove download' }).click();
    await until(async () => bridge.called('remove_model').length === 1);
    assert.deepEqual(bridge.called('remove_model')[0].args, { pipelineId: 'p2' });
    assert.ok(await remove.isDisabled(), 'held while the removal runs');
    answerRemoval(null);
    await until(async () => await remove.isEnabled(), 'free again');
  });

  test('a removal under way keeps Remove held after leaving Models and coming back', async () => {
    const { page, bridge } = await open(snapshot({ models: [model('p2')] }), {
      remove_model: () => new Promise(() => {}),
      run_at_login: false,
      get_theme: 'system',
    });
    await page.locator('.model-row').nth(0).getByText('Model details').click();
    await page.locator('.model-row').nth(0).getByRole('button', { name: 'Remove download' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Remove download' }).click();
    await until(async () => bridge.called('remove_model').length === 1);
    await tab(page, 'Settings').click();
    await tab(page, 'Models').click();
    await page.locator('.model-row').nth(0).getByText('Model details').click();
    assert.ok(await page.locator('.model-row').nth(0).getByRole('button', { name: 'Remove download' }).isDisabled());
    assert.equal(bridge.called('remove_model').length, 1);
  });

  test('the catalogue: offers on the device left out, too-large ones behind a button, a failure with Try again', async () => {
    const entry = (id, fits) => ({ model_id: id, display_name: `Offer ${id}`, size_bytes: 4e9, filename_on_server: `${id}-Q4_K_M.gguf`, fits });
    let failing = false;
    // A model whose download failed isn't on the device: it is offered again.
    const { page } = await open(snapshot({ models: [model('here'), model('gone', { installed: false, download_error: 'not found' })] }), {
      catalog: () =>
        failing ? { error: 'Control is unreachable' } : [entry('here', true), entry('gone', true), entry('a', false), entry('b', false), entry('c', false)],
    });
    await button(page, 'Add model').click();
    await shows(page, 'Offer gone');
    await lacks(page, 'Offer here');
    await lacks(page, 'Offer a');
    await lacks(page, 'already on this device');
    await button(page, 'Show 3 too large for this device').click();
    await shows(page, "Offer a4.0 GB · Q4_K_M · May not fit this device's memory".replace("a4", "a\n4"));
    await button(page, 'Hide models too large for this device').waitFor();
    failing = true;
    await button(page, 'Back to models').click();
    await button(page, 'Add model').click();
    await shows(page, "Couldn't read your Tarnwick Library: Control is unreachable");
    failing = false;
    await button(page, 'Try again').click();
    await shows(page, 'Offer gone');

    // Not connected: the note above the section says so once; the view adds
    // what that means for downloads.
    const offline = await open(snapshot({ transport_connected: false }), { catalog: [entry('a', true)] });
    await button(offline.page, 'Add model').click();
    await shows(offline.page, 'Downloads are available once this device is connected.');
    assert.equal((await mainText(offline.page)).split('Connecting to Control').length - 1, 1, await mainText(offline.page));
  });
});

describe('serving settings', () => {
  const steps = (n) => Array.from({ length: n }, (_, i) => ({ tokens: 4096 * 2 ** i, bytes: 1000 * 2 ** i, compact_bytes: 500 * 2 ** i }));
  const choices = (extra = {}) => ({ trained: null, steps: steps(5), weights: 4 * GIB, current: null, ram: 32 * GIB, budget: 16 * GIB, gpus: null, slots: 3, others: [], auto: 16384, ...extra });
  const served = (extra = {}) => model('p1', { serving: true, alias: 'qwen', context: 16384, settings: { context: null, fit_more_context: false, keep_loaded: false }, ...extra });

  async function panel(models, answer, more = {}) {
    const opened = await open(snapshot({ models }), { model_context_choices: answer, ...more });
    await opened.page.locator('.model-row').first().getByText('Serving settings').click();
    return opened;
  }

  test('tick marks: three for ten steps, every one for six', async () => {
    for (const [n, marks] of [
      [10, ['4K', '64K', '2048K']],
      [6, ['4K', '8K', '16K', '32K', '64K', '128K']],
    ]) {
      const { page } = await panel([served()], choices({ steps: steps(n) }));
      await until(async () => (await page.locator('.tick').count()) > 0);
      assert.deepEqual(await page.locator('.tick').allInnerTexts(), marks, `${n} steps`);
    }
  });

  test('a context from Control, the slider, Apply on Auto and a length between steps', async () => {
    const { page, bridge } = await panel([served({ context: 8192, context_source: 'control' })], choices(), { set_model_settings: null });
    await shows(page, '8K tokens · From Control');
    await shows(page, 'Set in Control. Moving the slider sets it on this device instead.');
    const apply = button(page, 'Apply');
    assert.ok(await apply.isDisabled());
    await page.locator('input[type=range]').fill('3');
    await shows(page, 'Unsaved changes');
    assert.ok((await mainText(page)).includes('32K tokens'));
    await shows(page, 'Changes not applied');
    assert.ok(await apply.isEnabled());
    await button(page, 'Use Auto').click();
    await button(page, 'Discard changes').waitFor();
    // The link goes with the choice it offered; the focus stays on the slider.
    assert.ok(await focusedOn(page, '.context-slider'), 'the focus after Use Auto');
    // Back on Auto: nothing differs from the saved settings, so nothing to
    // apply or discard, and the buttons look it beside one in use.
    assert.ok(await apply.isDisabled());
    assert.ok(await button(page, 'Discard changes').isDisabled());
    const [off, on] = await Promise.all([look(button(page, 'Discard changes')), look(button(page, 'Add model'))]);
    assert.notEqual(off.color, on.color, 'muted text');
    assert.notEqual(off.border, on.border, 'a fainter frame');
    assert.equal(off.background, 'rgba(0, 0, 0, 0)', 'no ground');
    await page.getByRole('checkbox', { name: /Keep loaded/ }).check();
    await apply.click();
    await until(async () => bridge.called('set_model_settings').length === 1);
    assert.deepEqual(bridge.called('set_model_settings')[0].args.settings, { context: null, fit_more_context: false, keep_loaded: true });
    await shows(page, 'Applied. Strell reloads the model with these settings on its next request.');

    const between = await page.evaluate(async () => {
      const w = await import('/assets/prefs-words.js');
      const c = { steps: [{ tokens: 4096, bytes: 1000, compact_bytes: 500 }, { tokens: 8192, bytes: 3000, compact_bytes: 1500 }], current: { tokens: 5000, bytes: 7, compact_bytes: 3 } };
      return [w.contextMemory(c, 6000, false), w.contextMemory(c, 6000, true), w.contextMemory(c, 5000, false), w.contextMemory(c, 9000, false)];
    });
    assert.deepEqual(between, [Math.round((3000 * 6000) / 8192), Math.round((1500 * 6000) / 8192), 7, Math.round((3000 * 9000) / 8192)]);
  });

  test('other models: loaded together within the slots and the budget, else taking turns; memory above RAM first', async () => {
    const others = [{ pipeline_id: 'p2', bytes: GIB }, { pipeline_id: 'p3', bytes: GIB }];
    const list = [served(), model('p2', { serving: true, settings: {} }), model('p3', { serving: true, settings: {} })];
    const together = await panel(list, choices({ others, slots: 3 }));
    await shows(together.page, ', with Model p2 and Model p3 loaded too.');
    const bar = (opened) => opened.page.locator('.model-row').first().locator('.bar .part');
    assert.equal(await bar(together).count(), 4);
    assert.ok((await mainText(together.page)).includes('Model p2 1.0 GB'));

    const turns = await panel(list, choices({ others, slots: 2 }));
    await shows(turns.page, "It won't stay loaded next to Model p2 and Model p3: they take turns, and a request to the one not loaded waits while it loads.");
    assert.equal(await bar(turns).count(), 2);

    const huge = await panel([served()], choices({ weights: 40 * GIB, gpus: ['RTX'] }));
    await shows(huge.page, "More than this device's 32 GB of memory: it will fail to load or run very slowly.");
    assert.equal(await huge.page.locator('.bar .context.over').count(), 1);
  });

  test('changes not applied outlive leaving Models; a request for the section shown keeps its place', async () => {
    const { page, bridge, context } = await panel([served()], choices(), { run_at_login: false, get_theme: 'system' });
    await page.locator('input[type=range]').fill('3');
    await shows(page, 'Changes not applied');
    await tab(page, 'Settings').click();
    await tab(page, 'Models').click();
    await shows(page, 'Unsaved changes');
    await page.locator('.model-row').first().getByText('Serving settings').click();
    await shows(page, 'Changes not applied');
    assert.ok((await mainText(page)).includes('32K tokens'));
    await until(async () => bridge.called('model_context_choices').length === 2, 'the choices read again');
    const other = await context.newPage();
    await other.goto(env.base + '/connect-prompt.html');
    await other.evaluate(() => localStorage.setItem('tarnwick.openTab', 'models'));
    await until(async () => (await page.evaluate(() => localStorage.getItem('tarnwick.openTab'))) === null, 'the request read');
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await page.locator('.model-row').first().locator('details[open]').count(), 1, 'the panel stays open');
    await shows(page, 'Changes not applied');
  });

  test('crossing answers: the latest request counts; a failure before any choices says so, after keeps them', async () => {
    const pending = [];
    // p2 is not downloaded here, so only p1 has a panel asking for choices.
    const list = (ctx) => [served(), model('p2', { installed: false, serving: true, context: ctx, settings: {} })];
    const { page, bridge } = await panel(list(4096), () => new Promise((resolve, reject) => pending.push({ resolve, reject })));
    await until(async () => pending.length === 1);
    pending[0].reject('busy');
    await shows(page, "This model's file doesn't give its context length, so its settings can't be changed here.");
    await bridge.emit('status', snapshot({ models: list(8192) }));
    await until(async () => pending.length === 2);
    await bridge.emit('status', snapshot({ models: list(16384) }));
    await until(async () => pending.length === 3);
    pending[2].resolve(choices({ auto: 32768 }));
    pending[1].resolve(choices({ steps: steps(2) }));
    await shows(page, 'Auto · 16K tokens');
    assert.equal(await page.locator('.tick').count(), 5);
    await bridge.emit('status', snapshot({ models: list(4096) }));
    await until(async () => pending.length === 4);
    pending[3].reject('busy');
    await lacks(page, "doesn't give its context length");
  });
});

describe('routing', () => {
  test('captions, the failing peer in words and the button', async () => {
    const words = await (await open(snapshot())).page.evaluate(async () => {
      const w = await import('/assets/prefs-words.js');
      const local = { kind: 'local' };
      const cloud = { kind: 'cloud' };
      return {
        one: [w.stepCaption(local, 0, 1)],
        localLast: [0, 1, 2].map((i) => w.stepCaption(i === 2 ? local : cloud, i, 3)),
        cloudLast: [0, 1, 2].map((i) => w.stepCaption(cloud, i, 3)),
        refused: w.stepCondition({ now: 'failing', trouble: 'refused', endpoint: '192.168.1.20:8100' }),
        none: w.troubleText('silent', undefined),
        https: w.troubleText('blocked', 'https://peer.example'),
        plain: w.stepCondition({ now: 'failing' }),
        ready: w.stepCondition({ now: 'ready' }),
      };
    });
    assert.deepEqual(words.one, ['Primary']);
    assert.deepEqual(words.localLast, ['Primary', 'Backup 1', 'Final backup']);
    assert.deepEqual(words.cloudLast, ['Primary', 'Backup 1', 'Backup 2']);
    assert.equal(
      words.refused,
      'Failing. The computer at 192.168.1.20 turned the connection away: check that Tarnwick Strell is running there with sharing on, and that its firewall allows port 8100. Strell tries it again now and then.',
    );
    assert.ok(words.none.startsWith("The computer isn't answering") && words.none.endsWith('port 8100'));
    assert.ok(words.https.includes('computer at peer.example on your network') && words.https.includes('port 443 '));
    assert.equal(words.plain, 'Failing: Strell skips it and tries it again now and then');
    assert.equal(words.ready, null);

    const { page, bridge } = await onSection(snapshot({ route: { steps: [], refused: { reason: 'an unknown provider' } } }), 'Routing', {
      open_control_routing: { error: 'no browser' },
    });
    await shows(page, "Strell couldn't use the routing Control last sent: an unknown provider.");
    await lacks(page, "Routing isn't set up");
    await button(page, 'Manage in Control').click();
    await shows(page, 'no browser');
    assert.deepEqual(bridge.called('open_control_routing')[0].args, { intent: 'manage' });
  });
});

describe('connected apps', () => {
  const serving = [model('p1', { serving: true, alias: 'qwen', context: 8192, display_name: 'Qwen' }), model('p2', { serving: true, alias: 'llama', context: 8192, display_name: 'Llama' })];

  test('shown and other rows, summaries, buttons and the picker', async () => {
    const rows = [
      row('codex', 'Codex', { state: 'connected', model: 'llama', summary: 'Connected · uses Llama' }),
      row('claude', 'Claude', { state: 'connected', model: 'route' }),
      row('opencode', 'OpenCode', { state: 'paused' }),
      row('openwhispr', 'OpenWhispr', { installed: false }),
      row('waiting', 'Waiter', { installed: false, waiting_connect: true }),
    ];
    const { page } = await onSection(snapshot({ models: serving }), 'Connected apps', { tools: rows });
    await shows(page, 'Connected · uses Llama');
    await shows(page, 'Other supported apps (1 not found on this computer)');
    await shows(page, 'Waiting for a model to serve; OpenCode uses its own models until then');
    assert.equal(await page.getByRole('combobox').count(), 1, 'no picker for the routed app');
    assert.equal(await page.getByRole('combobox', { name: 'Model for Codex' }).inputValue(), 'llama');
    assert.equal(await button(page, 'Turn off OpenCode').count(), 1);
    assert.equal(await page.getByRole('button', { name: /Waiter/ }).count(), 0);

    const one = await onSection(snapshot({ models: serving.slice(0, 1) }), 'Connected apps', { tools: rows });
    await shows(one.page, 'Connected · uses Llama');
    assert.equal(await one.page.getByRole('combobox').count(), 0, 'one alias: no picker');

    // Three apps to connect: the first one's button is the section's one
    // primary button; the others are plain.
    const off = [row('codex', 'Codex'), row('claude', 'Claude'), row('opencode', 'OpenCode')];
    const three = await onSection(snapshot({ models: serving }), 'Connected apps', { tools: off });
    await shows(three.page, 'OpenCode');
    assert.equal(await three.page.locator('main button').filter({ hasText: /^Connect/ }).count(), 3);
    assert.deepEqual(await three.page.locator('main button.primary').allTextContents(), ['Connect Codex']);
  });

  test('a failed connect and a failed model change, the answer shown for 20 s without repeating the waiting change', async () => {
    const rows = [row('codex', 'Codex'), row('claude', 'Claude', { state: 'connected', model: 'qwen', pending: ['Claude switches to Llama when it closes'] })];
    let claudeCalls = 0;
    const { page, bridge } = await onSection(
      snapshot({ models: serving }),
      'Connected apps',
      {
        tools: rows,
        connect_tool: (args) => {
          if (args.tool === 'codex') return { error: 'Codex is not ready' };
          claudeCalls += 1;
          if (claudeCalls === 1) return { error: 'the file is locked' };
          return { info: ['Claude switches to Llama when it closes.', 'Claude now uses Llama.'], notes: ['Restart Claude.'] };
        },
      },
      { clock: T0 },
    );
    await button(page, 'Connect Codex').click();
    await shows(page, 'Codex: Codex is not ready');
    assert.deepEqual(bridge.called('connect_tool')[0].args, { tool: 'codex', model: null });
    await until(async () => bridge.called('tools').length >= 2, 'reloaded');
    await until(async () => await button(page, 'Connect Codex').isEnabled(), 'Connect again after the reload');

    const picker = page.getByRole('combobox', { name: 'Model for Claude' });
    await picker.selectOption('llama');
    await shows(page, 'Claude: the file is locked');
    await until(async () => (await picker.inputValue()) === 'qwen', 'the picker back on qwen');

    await picker.selectOption('llama');
    await shows(page, 'Claude now uses Llama.');
    await shows(page, 'Restart Claude.');
    const shown = await page.locator('.app-note .info').allInnerTexts();
    assert.deepEqual(shown, ['Claude now uses Llama.'], 'the line repeating the waiting change is left out');
    await page.clock.runFor(20_500);
    await lacks(page, 'Claude now uses Llama.');
  });

  test('the picker shows the model chosen while the change runs, through status pushes', async () => {
    let done;
    const rows = [row('codex', 'Codex', { state: 'connected', model: 'qwen' })];
    const { page, bridge } = await onSection(snapshot({ models: serving }), 'Connected apps', {
      tools: () => rows,
      connect_tool: () => new Promise((resolve) => (done = resolve)),
    });
    const picker = page.getByRole('combobox', { name: 'Model for Codex' });
    await picker.selectOption('llama');
    await until(async () => bridge.called('connect_tool').length === 1);
    await bridge.emit('status', snapshot({ models: serving, connect_revision: 1 }));
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await picker.inputValue(), 'llama', 'while connecting');
    rows[0] = { ...rows[0], model: 'llama' };
    done(null);
    await until(async () => await picker.isEnabled(), 'the change done');
    assert.equal(await picker.inputValue(), 'llama', 'once done');
  });

  test('a connect under way keeps its app held after leaving the section and coming back', async () => {
    const { page, bridge } = await onSection(snapshot({ models: serving }), 'Connected apps', {
      tools: [row('codex', 'Codex')],
      connect_tool: () => new Promise(() => {}),
    });
    await button(page, 'Connect Codex').click();
    await until(async () => bridge.called('connect_tool').length === 1);
    await tab(page, 'Routing').click();
    await tab(page, 'Connected apps').click();
    await shows(page, 'Connecting…');
    assert.ok(await button(page, 'Connecting… Codex').isDisabled());
    assert.equal(bridge.called('connect_tool').length, 1);
  });

  test('copying the address, and the notice that shows it when the clipboard refuses', async () => {
    const { page } = await onSection(snapshot({ serve_port: 8111 }), 'Connected apps', { tools: [row('codex', 'Codex')] });
    await button(page, 'Copy address').click();
    await shows(page, 'Address copied');
    await refuseClipboard(page);
    await button(page, 'Copy address').click();
    await shows(page, 'The address: http://localhost:8111/v1');
  });
});

describe('layout', () => {
  test('the header stays while the content scrolls; the empty models list keeps its button off the lines below', async () => {
    const many = Array.from({ length: 30 }, (_, i) => model(`m${i}`));
    const { page, bridge } = await open(snapshot({ models: many }));
    await page.setViewportSize({ width: 860, height: 500 });
    await page.mouse.wheel(0, 2000);
    await until(() => page.evaluate(() => scrollY > 500), 'scrolled');
    const top = await page.evaluate(() => {
      const header = document.querySelector('.frame-top').getBoundingClientRect();
      return [header.top, document.querySelector('nav.sections').getBoundingClientRect().bottom > 0];
    });
    assert.deepEqual(top, [0, true]);

    await bridge.emit('status', snapshot({ models: [] }));
    await shows(page, 'No models downloaded');
    const gap = await page.evaluate(() => {
      const button = document.querySelector('.empty button').getBoundingClientRect();
      return document.querySelector('.footer-lines').getBoundingClientRect().top - button.bottom;
    });
    assert.ok(gap >= 16, `${gap} px`);
  });
});

describe('keeping the place', () => {
  const settled = { context: null, fit_more_context: false, keep_loaded: false };
  const qwen = (extra = {}) => model('p1', { serving: true, alias: 'qwen', context: 16384, state: 'loaded', display_name: 'Qwen', settings: settled, ...extra });
  const llama = (extra = {}) => model('p2', { serving: true, alias: 'llama', context: 8192, state: 'loaded', display_name: 'Llama', settings: settled, ...extra });
  // Two pushes: one that changes what a row says, then the same again.
  const pushes = async (bridge, models) => {
    await bridge.emit('status', snapshot({ models: models('idle') }));
    await bridge.emit('status', snapshot({ models: models('idle') }));
  };
  const marked = (page) => page.evaluate(() => (window.__focused = document.activeElement) !== document.body);
  const stillFocused = (page) => page.evaluate(() => document.activeElement === window.__focused && window.__focused.isConnected);
  // Opening a section gives its heading the focus in the next frame; the test
  // moves the focus only after that, or a late frame would take it back.
  const opened = (page, name) =>
    until(() => page.evaluate(() => document.activeElement === document.querySelector('main h1')), `${name}'s heading focused`);

  test('focus on a section tab, a model button and a select survives status pushes, and Return still works', async () => {
    const models = (state = 'loaded') => [qwen({ state }), llama({ state })];
    const { page, bridge } = await open(snapshot({ models: models() }), { tools: [row('codex', 'Codex', { state: 'connected', model: 'llama' })] });
    await tab(page, 'Routing').focus();
    assert.ok(await marked(page));
    await pushes(bridge, models);
    await shows(page, 'Loads on its first request');
    assert.ok(await stillFocused(page), 'the tab');
    await page.keyboard.press('Enter');
    await until(async () => (await page.locator('main h1').innerText()) === 'Routing', 'Routing opened from the keyboard');

    await tab(page, 'Models').click();
    await opened(page, 'Models');
    await page.locator('.model-row').first().locator('button.action').focus();
    assert.ok(await marked(page));
    await bridge.emit('status', snapshot({ models: models() }));
    await pushes(bridge, models);
    assert.ok(await stillFocused(page), "the model's button");

    await tab(page, 'Connected apps').click();
    await opened(page, 'Connected apps');
    const picker = page.getByRole('combobox', { name: 'Model for Codex' });
    await picker.focus();
    assert.ok(await marked(page));
    await bridge.emit('status', snapshot({ models: models() }));
    await pushes(bridge, models);
    assert.ok(await stillFocused(page), 'the select');
  });

  test('a selection and an open disclosure survive a push; an unchanged status and the clock touch nothing', async () => {
    const models = (state = 'loaded') => [qwen({ state })];
    const { page, bridge } = await onSection(snapshot({ models: models() }), 'Connected apps', { tools: [] }, { clock: T0 });
    const selected = await page.evaluate(() => {
      const address = [...document.querySelectorAll('main .code')].find((e) => e.textContent.startsWith('http://localhost'));
      getSelection().selectAllChildren(address);
      return getSelection().toString();
    });
    assert.equal(selected, 'http://localhost:8100/v1');
    await pushes(bridge, models);
    assert.equal(await page.evaluate(() => getSelection().toString()), selected);

    const same = snapshot({ models: models() });
    await bridge.emit('status', same);
    await tab(page, 'Models').click();
    await page.locator('.model-row').first().getByText('Model details').click();
    await page.evaluate(() => {
      window.__changes = 0;
      window.__what = [];
      new MutationObserver((records) => {
        window.__changes += records.length;
        for (const r of records) window.__what.push(`${r.type} ${r.attributeName ?? ''} ${r.target.nodeName}.${r.target.className ?? ''} ${r.target.textContent?.slice(0, 40)}`);
      }).observe(document.body, {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
      });
    });
    await bridge.emit('status', same);
    await bridge.emit('status', same);
    await page.clock.runFor(6000);
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(await page.evaluate(() => window.__changes), 0, await page.evaluate(() => window.__what.join('\n')));
    assert.equal(await page.locator('.model-row').first().locator('details[open]').count(), 1, 'the details stay open');
    await bridge.emit('status', snapshot({ models: models('idle') }));
    await shows(page, 'Loads on its first request');
    assert.ok((await page.evaluate(() => window.__changes)) > 0);
    assert.equal(await page.locator('.model-row').first().locator('details[open]').count(), 1);

    // A push that comes between the click and the disclosure's own toggle event leaves it open.
    await page.evaluate((s) => {
      [...document.querySelectorAll('summary')].find((e) => e.textContent.startsWith('Serving settings')).click();
      window.strellEvent('status', s);
    }, snapshot({ models: models() }));
    await new Promise((r) => setTimeout(r, 100));
    await bridge.emit('status', snapshot({ models: models('idle') }));
    assert.equal(await page.locator('.model-row').first().locator('details[open]').count(), 2, 'both disclosures open');
  });

  test("a model's serving button keeps the focus through its busy moment", async () => {
    const idle = model('p1', { alias: 'qwen', display_name: 'Qwen' });
    const { page, bridge } = await open(snapshot({ models: [idle] }), { set_serving: null });
    const action = page.locator('.model-row').first().locator('button.action');
    await action.focus();
    await page.keyboard.press('Enter');
    await until(async () => bridge.called('set_serving').length === 1);
    await bridge.emit('status', snapshot({ models: [{ ...idle, serving: true, state: 'starting' }] }));
    await bridge.emit('status', snapshot({ models: [{ ...idle, serving: true, state: 'loaded' }] }));
    await until(async () => (await action.innerText()).startsWith('Stop serving'), 'Stop serving');
    await until(
      () => page.evaluate(() => document.activeElement?.getAttribute('data-key') === 'serve-p1'),
      'the focus back on the button',
    );
    await page.keyboard.press('Enter');
    await until(async () => bridge.called('set_serving').length === 2, 'stopped from the keyboard');
    assert.deepEqual(bridge.called('set_serving')[1].args, { pipelineId: 'p1', serve: false });
  });
});

describe('the context slider', () => {
  const steps = (n) => Array.from({ length: n }, (_, i) => ({ tokens: 4096 * 2 ** i, bytes: 1000 * 2 ** i, compact_bytes: 500 * 2 ** i }));
  const choices = { trained: null, steps: steps(6), weights: 4 * GIB, current: null, ram: 32 * GIB, budget: 16 * GIB, gpus: null, slots: 3, others: [], auto: 16384 };
  const served = model('p1', { serving: true, alias: 'qwen', context: 16384, settings: { context: null, fit_more_context: false, keep_loaded: false } });

  async function panel() {
    const opened = await open(snapshot({ models: [served] }), { model_context_choices: choices, set_model_settings: null });
    await opened.page.locator('.model-row').first().getByText('Serving settings').click();
    await opened.page.locator('.context-slider').waitFor();
    return opened;
  }
  const value = (page) => page.locator('.context-slider').evaluate((s) => Number(s.value));

  test('follows a drag over the whole range and the keys, keeping the focus', async () => {
    const { page } = await panel();
    const box = await page.locator('.context-slider').boundingBox();
    const at = (i) => box.x + 8 + ((box.width - 16) * i) / 5;
    await page.mouse.move(at(0), box.y + box.height / 2);
    await page.mouse.down();
    for (let x = at(0); x <= at(5); x += 10) await page.mouse.move(x, box.y + box.height / 2);
    await page.mouse.move(at(5), box.y + box.height / 2);
    await page.mouse.up();
    assert.equal(await value(page), 5, 'the right end');
    await shows(page, '128K tokens');
    assert.ok(await focusedOn(page, '.context-slider'));
    for (const expected of [4, 3, 2]) {
      await page.keyboard.press('ArrowLeft');
      assert.equal(await value(page), expected);
      assert.ok(await focusedOn(page, '.context-slider'), `focused at ${expected}`);
    }
    await page.keyboard.press('End');
    assert.equal(await value(page), 5);
  });

  test('its marks stand under the positions they name at every width the window allows', async () => {
    const { page } = await panel();
    for (const width of [600, 860, 1400]) {
      await page.setViewportSize({ width, height: 800 });
      const off = await page.evaluate(() => {
        const r = document.querySelector('.context-slider').getBoundingClientRect();
        const ticks = [...document.querySelectorAll('.tick')];
        return ticks.map((t, i) => {
          const m = t.getBoundingClientRect();
          const want = r.left + 8 + ((r.width - 16) * i) / (ticks.length - 1);
          return Math.abs(m.left + m.width / 2 - want);
        });
      });
      assert.equal(off.length, 6);
      for (const d of off) assert.ok(d < 1.5, `${width}: ${off}`);
    }
  });

  test('Keep loaded and Fit more context keep the focus as they toggle', async () => {
    const { page } = await panel();
    const keep = page.getByRole('checkbox', { name: /Keep loaded/ });
    await keep.focus();
    for (const checked of [true, false]) {
      await page.keyboard.press('Space');
      assert.equal(await keep.isChecked(), checked);
      assert.ok(await focusedOn(page, 'input[type=checkbox]'), 'Keep loaded');
    }
    await page.getByText('Advanced memory settings').click();
    const fit = page.getByRole('checkbox', { name: /Fit more context/ });
    await fit.focus();
    await page.keyboard.press('Space');
    assert.ok(await fit.isChecked());
    assert.equal(await page.evaluate(() => document.activeElement.closest('label')?.innerText.startsWith('Fit more context')), true);
    await shows(page, 'Unsaved changes');
  });
});

describe('look and semantics', () => {
  const openThemed = async (theme, status, answers = {}) => {
    const opened = await env.open(`/app.html?theme=${theme}`, { answers: { status, tools: [], ...answers } });
    await opened.page.waitForSelector('main h1');
    return opened;
  };

  test('the destructive button stays readable under the pointer, and a ticked box is ink, in both themes', async () => {
    for (const theme of ['light', 'dark']) {
      const { page } = await openThemed(theme, snapshot(), { run_at_login: true, get_theme: theme });
      await tab(page, 'Settings').click();
      await page.getByText('Uninstall Tarnwick Strell', { exact: true }).click();
      const uninstall = button(page, 'Uninstall Tarnwick Strell…');
      await uninstall.hover();
      const hovered = await look(uninstall);
      assert.ok(contrast(hovered.color, hovered.background) >= 4.5, `${theme}: ${JSON.stringify(hovered)}`);
      // The dialog's confirming button too.
      await uninstall.click();
      const confirm = page.locator('dialog').getByRole('button', { name: 'Uninstall Tarnwick Strell', exact: true });
      await confirm.hover();
      const confirmLook = await look(confirm);
      assert.ok(contrast(confirmLook.color, confirmLook.background) >= 4.5, `${theme} dialog: ${JSON.stringify(confirmLook)}`);
      await page.keyboard.press('Escape');

      const box = page.getByRole('checkbox', { name: 'Start at login', exact: true });
      await until(async () => await box.isChecked(), 'the box ticked');
      const ink = await page.evaluate(() => getComputedStyle(document.body).color);
      assert.equal((await look(box)).background, ink, `${theme}: the ticked box`);
    }
  });

  test('a wide window keeps the content to a readable width, in the middle', async () => {
    const { page } = await open(snapshot({ models: [model('p1')] }));
    await page.setViewportSize({ width: 3840, height: 1200 });
    const boxes = await page.evaluate(() =>
      ['.prefs-header', '.sections', '.prefs-main'].map((s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        return { left: r.left, right: innerWidth - r.right, width: r.width };
      }),
    );
    for (const b of boxes) {
      assert.ok(b.width <= 1040, JSON.stringify(boxes));
      assert.ok(Math.abs(b.left - b.right) < 2, JSON.stringify(boxes));
    }
  });

  test('disclosures are buttons that say whether they are open, each named apart', async () => {
    const models = [model('p1', { alias: 'a1' }), model('p2', { alias: 'a2' })];
    const { page, bridge } = await open(snapshot({ models }));
    const summaries = page.locator('main summary');
    await until(async () => (await summaries.count()) === 2);
    assert.deepEqual(await summaries.evaluateAll((all) => all.map((s) => [s.getAttribute('role'), s.getAttribute('aria-expanded')])), [
      ['button', 'false'],
      ['button', 'false'],
    ]);
    assert.deepEqual(await summaries.allTextContents(), ['Model details for Model p1', 'Model details for Model p2']);
    await page.getByRole('button', { name: 'Model details for Model p2' }).click();
    await until(async () => (await summaries.nth(1).getAttribute('aria-expanded')) === 'true', 'opened');
    assert.equal(await summaries.nth(0).getAttribute('aria-expanded'), 'false');
    // A status push redraws the page: the state stays what it is.
    await bridge.emit('status', snapshot({ models, transport_connected: false }));
    await shows(page, 'Connecting to Control');
    assert.equal(await summaries.nth(1).getAttribute('aria-expanded'), 'true');
    await page.getByRole('button', { name: 'Model details for Model p2' }).click();
    await until(async () => (await summaries.nth(1).getAttribute('aria-expanded')) === 'false', 'closed');
  });
});
