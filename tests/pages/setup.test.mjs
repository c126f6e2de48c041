// The set-up page in chromium against the stand-in bridge: which screen each
// state shows, the rail, the sign-in and its failures, the first model's
// catalogue, download and serving, the cloud path, the Ready screens and the
// finish, a device removed from Control, and the still-connecting line.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { shows as showsIn, startPages, until } from './harness.mjs';

let env;
before(async () => {
  env = await startPages();
});
after(() => env.close());

const T0 = new Date('2026-03-02T10:00:00Z').getTime();

function snapshot(extra = {}) {
  return {
    version: '1.0.0',
    edition: 'desktop',
    phase: 'ready',
    engines: [],
    device: { device_id: 'd1', name: 'Desk' },
    models: [],
    transport_connected: true,
    hostname: 'box.corp.example',
    removed_from_control: false,
    connect_revision: 0,
    ...extra,
  };
}

const unregistered = () => snapshot({ phase: 'needs_setup', device: null, transport_connected: false });

function model(id, extra = {}) {
  return { pipeline_id: id, model_name: `${id}.gguf`, display_name: `Model ${id}`, installed: false, serving: false, ...extra };
}

const entry = (id, name, fits = true, size = 2_000_000_000) => ({
  model_id: id,
  display_name: name,
  size_bytes: size,
  filename_on_server: `${id}-Q4_K_M.gguf`,
  fits,
});

async function open(status, answers = {}, options = {}) {
  const opened = await env.open('/setup.html', {
    ...options,
    answers: { status, setup_opened: null, catalog: [], open_control_routing: null, ...answers },
  });
  await opened.page.waitForSelector('#app h1');
  return opened;
}

const mainText = (page) => page.locator('main').innerText();
const railText = (page) => page.locator('nav.rail').innerText();

const shows = (page, text) => showsIn(page, text, 'main');

const heading = (page) => page.locator('main h1').innerText();
const press = (page, name) => page.getByRole('button', { name, exact: true }).click();

// The page on the Download screen of the local path.
async function onDownload(status, answers = {}, options = {}) {
  const opened = await open(status, answers, options);
  await shows(opened.page, 'Where would you like to run AI?');
  await press(opened.page, 'Run a local model Use this computer\'s hardware. Works offline once downloaded.');
  await shows(opened.page, 'Download your first model');
  return opened;
}

describe('frame and screens', () => {
  test('an unregistered device starts on Connect with its rail', async () => {
    const { page, bridge } = await open(unregistered());
    assert.equal(await heading(page), 'Connect this computer');
    assert.equal(await page.title(), 'Tarnwick Strell Setup');
    assert.match(await railText(page), /Not registered yet/);
    assert.equal(await page.locator('[aria-current="step"]').textContent(), '1Connect');
    assert.match(await page.locator('footer').innerText(), /Step 1 of 3/);
    assert.match(await mainText(page), /box\nThis computer · Linux/);
    // The product's name stands on one line beside its mark.
    assert.equal(await page.locator('nav.rail .brand-name').evaluate((n) => n.getClientRects().length), 1);
    const [mark, name] = await Promise.all([page.locator('nav.rail img.mark').boundingBox(), page.locator('nav.rail .brand-name').boundingBox()]);
    assert.ok(Math.abs(mark.y + mark.height / 2 - (name.y + name.height / 2)) < 3, JSON.stringify({ mark, name }));
    assert.equal(bridge.called('setup_opened').length, 1);
    assert.equal(bridge.called('catalog').length, 0);
  });

  test('Tab comes round from the last stop to the first, with no stop where nothing has the focus', async () => {
    const { page } = await open(unregistered());
    const focused = () => page.evaluate(() => document.activeElement?.textContent ?? '');
    await page.getByRole('button', { name: 'Sign in with Tarnwick' }).focus();
    for (const shift of [false, true]) {
      await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab');
      assert.equal(await focused(), 'Sign in with Tarnwick', shift ? 'Shift+Tab' : 'Tab');
    }
  });

  test('a registered device skips to the choice, reads the catalogue, and its rail marks Connect done', async () => {
    const { page, bridge } = await open(snapshot());
    await shows(page, 'Where would you like to run AI?');
    assert.equal(bridge.called('catalog').length, 1);
    assert.match(await railText(page), /Connected to Control/);
    assert.equal(await page.locator('li.step.done').textContent(), '1Connect, done');
    assert.equal(await page.locator('[aria-current="step"]').textContent(), '2Set up');
    assert.match(await mainText(page), /Choose how to start\. You can change this later\./);
  });

  test('each choice shows its screen, and Decide later goes to Ready', async () => {
    const { page, bridge } = await open(snapshot({ transport_connected: false }));
    await shows(page, 'Where would you like to run AI?');
    assert.match(await railText(page), /Connecting to Control/);
    await press(page, 'Use a cloud model Connect your API key in Control. Add backups if you want them.');
    await shows(page, 'Choose your cloud model in Control');
    assert.deepEqual(bridge.called('setup_path_selected').map((c) => c.args), [{ path: 'cloud' }]);
    assert.deepEqual(bridge.called('open_control_routing').map((c) => c.args), [{ intent: 'setup' }]);
    await press(page, 'Change setup choice');
    await shows(page, 'Where would you like to run AI?');
    await press(page, 'Decide later');
    // Registered, but not connected yet: the heading doesn't claim more.
    await shows(page, 'Your computer is registered');
    assert.deepEqual(bridge.called('setup_left').map((c) => c.args), [{ deferred: true }]);
    assert.match(await mainText(page), /Registration\s+Approved · Connecting to Control/);
    assert.match(await mainText(page), /Models\s+None yet/);
    assert.match(await page.locator('footer').innerText(), /Step 3 of 3/);
  });

  test('the Ready heading, its Registration line and the rail follow the link to Control as it comes and goes', async () => {
    const { page, bridge } = await open(snapshot({ transport_connected: false }));
    await shows(page, 'Where would you like to run AI?');
    await press(page, 'Decide later');
    const says = async (linked) => {
      await shows(page, linked ? 'Your computer is connected' : 'Your computer is registered');
      const words = linked ? 'Connected to Control' : 'Connecting to Control';
      assert.match(await mainText(page), new RegExp(`Registration\\s+Approved · ${words}`));
      assert.match(await railText(page), new RegExp(words));
      const all = `${await mainText(page)}\n${await railText(page)}`;
      assert.doesNotMatch(all, linked ? /Connecting to Control|is registered/ : /Connected to Control|is connected/);
    };
    await says(false);
    await bridge.emit('status', snapshot({ transport_connected: true }));
    await says(true);
    await bridge.emit('status', snapshot({ transport_connected: false }));
    await says(false);
  });
});

describe('sign-in', () => {
  test('the code waits for approval, and a success moves on to the choice', async () => {
    let approve;
    const approved = new Promise((r) => (approve = r));
    const { page, bridge } = await open(unregistered(), {
      setup_begin: { user_code: 'WXYZ-1234', verification_uri: 'https://c/d', verification_uri_complete: 'https://c/d?c=1' },
      setup_wait: () => approved.then(() => 'd1'),
      open_verification: { error: 'no browser' },
    });
    await press(page, 'Sign in with Tarnwick');
    await shows(page, 'Waiting for approval in your browser');
    assert.match(await mainText(page), /Check that Control shows the code WXYZ-1234, then approve this computer\./);
    await shows(page, 'no browser');
    assert.deepEqual(bridge.called('open_verification').map((c) => c.args), [{ url: 'https://c/d?c=1' }]);
    approve();
    await shows(page, 'Where would you like to run AI?');
    assert.equal(bridge.called('catalog').length, 1);
  });

  test('a failure says what happened in the page\'s words, the raw text behind Details', async () => {
    const grant = { user_code: 'C', verification_uri: 'https://c/d', verification_uri_complete: null };
    // [the step that fails, its text, the title, the advice]
    const cases = [
      ['begin', "Control didn't answer in time", "Control didn't answer", "Control took too long to answer. Check this computer's internet connection, then try again."],
      ['begin', 'http: connection refused for http://127.0.0.1:9/auth/device/code', "Can't reach Control", "Strell couldn't connect to Control. Check this computer's internet connection and any proxy it needs, then try again."],
      ['begin', 'control api: 500 internal error', "Control couldn't start the sign-in", 'Try again in a moment. If it keeps happening, ask your administrator to check Control.'],
      ['begin', 'http: failed to decode the reply body: missing field `user_code`', "Control couldn't start the sign-in", 'Try again in a moment.'],
      ['wait', 'onboarding: authorization timed out', 'Approval expired', 'Sign in again to connect this computer.'],
      ['wait', 'onboarding: device code expired', 'Approval expired', 'Sign in again to connect this computer.'],
      ['wait', 'onboarding: authorization denied', "This computer wasn't approved", 'Sign in again to connect this computer.'],
      ['wait', 'the request was Rejected', "This computer wasn't approved", 'Sign in again to connect this computer.'],
      ['wait', 'http: connection refused', "Can't reach Control", "Strell couldn't connect to Control."],
      ['wait', 'io: disk full', "Sign-in didn't finish", 'Sign in again to connect this computer.'],
    ];
    for (const [stage, error, title, advice] of cases) {
      const { page } = await open(unregistered(), {
        setup_begin: stage === 'begin' ? { error } : grant,
        setup_wait: { error },
        open_verification: null,
      });
      await press(page, 'Sign in with Tarnwick');
      await shows(page, title);
      const text = await mainText(page);
      assert.ok(text.includes(advice), `${error}: ${text}`);
      assert.ok(!text.includes(error), `${error}: only behind Details`);
      await page.getByText('Details', { exact: true }).click();
      await shows(page, error);
      assert.equal(await heading(page), 'Connect this computer');
      assert.equal(await page.getByRole('button', { name: 'Try again', exact: true }).count(), 1, error);
      await page.close();
    }
  });

  test('a retry after a failure shows no failure while it runs, then the new outcome', async () => {
    // The first attempt fails at once; the second hangs until released.
    let release;
    const second = new Promise((r) => (release = r));
    let attempts = 0;
    const { page } = await open(unregistered(), {
      setup_begin: () => (++attempts === 1 ? { error: 'control api: 500 internal error' } : second),
      setup_wait: { error: 'onboarding: authorization denied' },
      open_verification: null,
    });
    await press(page, 'Sign in with Tarnwick');
    await shows(page, "Control couldn't start the sign-in");
    await press(page, 'Try again');
    await shows(page, 'Opening your browser…');
    const during = await mainText(page);
    assert.ok(!during.includes("Control couldn't start the sign-in"), during);
    assert.equal(await page.locator('main [role="alert"]').count(), 0, during);
    assert.equal(await page.locator('main details').count(), 0, during);
    release({ user_code: 'C', verification_uri: 'https://c/d', verification_uri_complete: null });
    await shows(page, "This computer wasn't approved");
    assert.ok(!(await mainText(page)).includes("Control couldn't start the sign-in"));
  });

  test('a sign-in can be called off while the browser opens and while it waits for approval', async () => {
    let release;
    const late = new Promise((r) => (release = r));
    const grant = { user_code: 'C', verification_uri: 'https://c/d', verification_uri_complete: null };
    let quick = false;
    const { page, bridge } = await open(unregistered(), {
      setup_begin: () => (quick ? grant : late),
      setup_wait: () => new Promise(() => {}),
      setup_cancel: null,
      open_verification: null,
    });
    await press(page, 'Sign in with Tarnwick');
    await shows(page, 'Opening your browser…');
    await press(page, 'Cancel');
    await shows(page, 'Sign in with Tarnwick');
    // The codes that come after the cancel are dropped.
    release(grant);
    await new Promise((r) => setTimeout(r, 200));
    assert.ok(!(await mainText(page)).includes('Waiting for approval'));
    assert.equal(bridge.called('setup_cancel').length, 0, 'nothing was waiting yet');

    quick = true;
    await press(page, 'Sign in with Tarnwick');
    await shows(page, 'Waiting for approval in your browser');
    await press(page, 'Cancel');
    await shows(page, 'Sign in with Tarnwick');
    assert.equal(bridge.called('setup_cancel').length, 1);
    assert.ok(!(await mainText(page)).includes('Waiting for approval'));
  });
});

describe('the first model', () => {
  const catalogue = [entry('large', 'Large 70B', false), entry('small', 'Small 1B'), entry('gemma', 'Gemma 4 XS', false)];

  test('the catalogue puts the recommended first, then what fits, and selects what the device already has', async () => {
    const first = await onDownload(snapshot(), { catalog: catalogue });
    await shows(first.page, 'Gemma 4 XS');
    assert.match(await mainText(first.page), /Gemma 4 XS\s*Recommended first model/);
    assert.match(await mainText(first.page), /2\.0 GB download · Q4_K_M · May not fit this computer's memory/);
    const options = await first.page.locator('select option').allTextContents();
    assert.deepEqual(options, [
      "Gemma 4 XS · 2.0 GB · May not fit this computer's memory",
      'Small 1B · 2.0 GB',
      "Large 70B · 2.0 GB · May not fit this computer's memory",
    ]);

    const second = await onDownload(snapshot({ models: [model('small', { progress: { stage: 'model', pct: 10 } })] }), {
      catalog: catalogue,
    });
    await shows(second.page, 'Small 1B');
    assert.doesNotMatch(await mainText(second.page), /Recommended first model/);

    const single = await onDownload(snapshot(), { catalog: [entry('small', 'Small 1B')] });
    await shows(single.page, 'Small 1B');
    assert.equal(await single.page.locator('details.chooser').count(), 0);
  });

  test('the list of other models keeps the focus while the arrow keys go through it', async () => {
    const { page } = await onDownload(snapshot(), { catalog: catalogue });
    await page.getByText('Choose a different model').click();
    const list = page.getByRole('combobox', { name: 'Tarnwick Library' });
    await list.focus();
    const chosen = [];
    for (let i = 0; i < 2; i += 1) {
      await page.keyboard.press('ArrowDown');
      chosen.push(await list.inputValue());
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Tarnwick Library', `after ${i + 1}`);
    }
    assert.deepEqual(chosen, ['small', 'large']);
    await shows(page, 'Large 70B');
    assert.equal(await page.locator('details.chooser[open]').count(), 1);

    // Closed, then opened again with a status push before its toggle event: it stays open.
    await page.getByText('Choose a different model').click();
    await until(async () => (await page.locator('details.chooser[open]').count()) === 0, 'the list closed');
    await page.evaluate((s) => {
      document.querySelector('details.chooser summary').click();
      window.strellEvent('status', s);
    }, snapshot());
    await new Promise((r) => setTimeout(r, 100));
    await page.evaluate((s) => window.strellEvent('status', s), snapshot({ transport_connected: false }));
    assert.equal(await page.locator('details.chooser[open]').count(), 1, 'opened at a push');
  });

  test('the model block shows the first state that applies', async () => {
    const one = [entry('m', 'Small 1B')];
    const cases = [
      [model('m', { installed: true, size_bytes: 5 }), 'Downloaded · Ready for the next step'],
      [model('m', { progress: { stage: 'model', pct: 40 } }), 'Cancel download'],
      [model('m', { download_error: 'disk full' }), "The download failed. There isn't enough free disk space for this model. Free some space, then retry."],
      [model('m', { retry_at: null }), 'Not downloaded'],
    ];
    for (const [view, text] of cases) {
      const { page } = await onDownload(snapshot({ models: [view] }), { catalog: one });
      await shows(page, text);
    }
    // No view: a download button; a refused request becomes the problem; a
    // sent one is "Requested".
    const refused = await onDownload(snapshot(), { catalog: one, request_deploy: { error: 'Control refused the request: no' } });
    await press(refused.page, 'Download model');
    await shows(refused.page, 'Control refused the request: no. Retry to send it again.');
    assert.deepEqual(refused.bridge.called('request_deploy').map((c) => c.args), [{ modelId: 'm' }]);
    const sent = await onDownload(snapshot(), { catalog: [entry('m2', 'Other')], request_deploy: null });
    await press(sent.page, 'Download model');
    await shows(sent.page, 'Requested. The download starts once Control sends it to this computer.');
    assert.equal(await sent.page.locator('details.chooser').count(), 0);
    // Not connected: the button waits.
    const offline = await onDownload(snapshot({ transport_connected: false }), { catalog: one });
    await shows(offline.page, 'You can download a model once this computer is connected.');
    assert.equal(await offline.page.getByRole('button', { name: 'Download model' }).isDisabled(), true);
  });

  test('a cancelled download is forgot only after the command succeeded; finishing while it downloads', async () => {
    const downloading = snapshot({ models: [model('m', { progress: { stage: 'model', pct: 40 } })] });
    const { page, bridge } = await onDownload(downloading, {
      catalog: [entry('m', 'Small 1B')],
      cancel_download: { error: 'channel closed' },
    });
    await press(page, 'Cancel download');
    await page.waitForFunction(() => document.querySelector('.notice')?.textContent === "Couldn't cancel the download: channel closed");
    assert.deepEqual(bridge.called('cancel_download').map((c) => c.args), [{ pipelineId: 'm' }]);
    assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true);
    await press(page, 'Finish while it downloads');
    await shows(page, 'Your model is downloading');
  });

  test('serving: already serving continues, a failure loses its last full stop, a failed load still moves on', async () => {
    const installed = model('m', { installed: true, size_bytes: 5 });
    const serving = await onDownload(snapshot({ models: [{ ...installed, serving: true, state: 'idle' }] }), {
      catalog: [entry('m', 'Small 1B')],
    });
    await press(serving.page, 'Continue');
    await shows(serving.page, 'Start serving your model');
    assert.equal(await serving.page.getByRole('button', { name: 'Do this later' }).count(), 0);
    await press(serving.page, 'Continue');
    await shows(serving.page, 'Your model is ready to use');

    const { page, bridge } = await onDownload(snapshot({ models: [installed] }), {
      catalog: [entry('m', 'Small 1B')],
      set_serving: { error: "The model's file is missing from this computer." },
    });
    await press(page, 'Continue');
    await press(page, 'Start serving');
    await shows(page, "Couldn't start serving: The model's file is missing from this computer. Try again, or finish with serving off.");
    bridge.answers.set_serving = null;
    await press(page, 'Start serving');
    await shows(page, 'Starting…');
    assert.deepEqual(bridge.called('set_serving').at(-1).args, { pipelineId: 'm', serve: true });
    await bridge.emit('status', snapshot({ models: [{ ...installed, serving: true, state: 'starting' }] }));
    await bridge.emit('status', snapshot({ models: [{ ...installed, serving: true, state: 'failed', load_error: 'oom' }] }));
    await shows(page, "Your model couldn't load");
  });
});

describe('the cloud path', () => {
  const route = (revision, steps, extra = {}) => ({ revision, steps, rules: false, fixed: false, ...extra });
  const cloudStep = { kind: 'cloud', model: 'gpt-x', provider: 'OpenAI' };

  async function onCloud(status, answers = {}) {
    const opened = await open(status, answers);
    await shows(opened.page, 'Where would you like to run AI?');
    await press(opened.page, 'Use a cloud model Connect your API key in Control. Add backups if you want them.');
    return opened;
  }

  test('a route there at the choice waits for a newer revision and offers to keep it', async () => {
    const { page, bridge } = await onCloud(snapshot({ route: route('r1', [cloudStep]) }));
    await shows(page, 'Continue in your browser');
    await press(page, 'Keep the current settings');
    await shows(page, "You're ready to go");
    assert.deepEqual(bridge.called('setup_left').map((c) => c.args), [{ deferred: false }]);
    assert.match(await mainText(page), /Your apps can now use gpt-x through Strell\./);
    assert.match(await mainText(page), /Routing\s+Applied(\n|$)/);
  });

  test('refused, preparing with its failures, then ready', async () => {
    const refusedFirst = await onCloud(snapshot({ route: route(null, [], { refused: { reason: 'No key for OpenAI' } }) }));
    await shows(refusedFirst.page, 'Your settings need attention');
    assert.match(await mainText(refusedFirst.page), /No key for OpenAI/);
    assert.doesNotMatch(await mainText(refusedFirst.page), /Your earlier settings stay in use until then\./);

    const { page, bridge } = await onCloud(snapshot(), { request_deploy: null });
    await shows(page, 'Choose your cloud model in Control');
    assert.equal(await page.getByRole('button', { name: 'Keep the current settings' }).count(), 0);
    await bridge.emit('status', snapshot({ route: route('r2', [cloudStep], { refused: { reason: 'Bad key' } }) }));
    await shows(page, 'Your earlier settings stay in use until then.');

    const steps = [
      { kind: 'local', model: 'qwen', pipeline_id: 'p-q' },
      { kind: 'local', model: 'llama' },
      { kind: 'local', model: 'mist', pipeline_id: 'p-m' },
      cloudStep,
    ];
    await bridge.emit(
      'status',
      snapshot({
        route: route('r3', steps),
        models: [
          model('p-q', { download_error: 'disk full' }),
          model('p-l', { alias: 'llama', installed: true, backup: true, state: 'failed', load_error: 'oom' }),
          model('p-m', { progress: { stage: 'model', pct: 25 } }),
        ],
      }),
    );
    await shows(page, 'Getting your backup ready');
    const text = await mainText(page);
    assert.match(text, /Preparing qwen, llama, mist/);
    assert.match(text, /Model p-l couldn't load on this computer\. It didn't fit in this computer's memory\..* Check it in Models once setup finishes/);
    assert.match(text, /The download of Model p-q failed\. There isn't enough free disk space for this model\./);
    // The raw texts only behind Details.
    assert.ok(!/\boom\b|disk full/.test(text), text);
    assert.equal(await page.getByRole('progressbar', { name: 'Downloading Model p-m' }).count(), 1);
    await page.getByRole('button', { name: 'Retry Model p-q' }).click();
    assert.deepEqual(bridge.called('request_deploy').map((c) => c.args), [{ modelId: 'p-q' }]);

    const ready = (id, extra) => model(id, { installed: true, size_bytes: 5, ...extra });
    await bridge.emit(
      'status',
      snapshot({
        route: route('r3', steps),
        models: [ready('p-q', { backup: true }), ready('p-l', { alias: 'llama', serving: true, state: 'idle' }), ready('p-m', { backup: true })],
      }),
    );
    await shows(page, "You're ready to go");
    assert.deepEqual(await page.locator('ol.route li').allInnerTexts(), [
      'qwen · This computer',
      'llama · This computer',
      'mist · This computer',
      'gpt-x · OpenAI',
    ]);
    assert.match(await mainText(page), /Applied · Backups in the order you chose/);
  });
});

describe('ready and finishing', () => {
  test('the local Ready heading follows the model: downloaded, starting, gone', async () => {
    const installed = model('m', { installed: true, size_bytes: 5 });
    const { page, bridge } = await onDownload(snapshot({ models: [installed] }), { catalog: [entry('m', 'Small 1B')] });
    await press(page, 'Continue');
    await press(page, 'Do this later');
    await shows(page, 'Your model is downloaded');
    assert.match(await mainText(page), /Serving is off\. Start your model whenever you're ready\./);
    const cases = [
      [snapshot({ models: [{ ...installed, serving: true, state: 'starting' }] }), 'Your model is starting'],
      [snapshot({ models: [] }), 'Your computer is connected'],
    ];
    for (const [status, title] of cases) {
      await bridge.emit('status', status);
      await shows(page, title);
      assert.equal(await heading(page), title);
    }
    // This computer's own screen, not the one for deciding later.
    assert.match(await mainText(page), /You can download a model later in Strell or from Control\./);
    assert.match(await mainText(page), /Serving\s+Off/);
  });

  test('Use your model in an app writes the section before finishing; Open Strell leaves it', async () => {
    const status = snapshot({ models: [model('m', { installed: true, size_bytes: 5, serving: true, state: 'loaded' })] });
    // What the section holds when each finish_setup arrives.
    const seen = [];
    let shown = null;
    const { page } = await onDownload(status, {
      catalog: [entry('m', 'Small 1B')],
      finish_setup: async () => {
        seen.push(await shown.evaluate(() => localStorage.getItem('tarnwick.openTab')));
        return null;
      },
    });
    shown = page;
    await press(page, 'Continue');
    await press(page, 'Continue');
    await shows(page, 'Your model is ready to use');
    await press(page, 'Open Strell');
    await page.waitForFunction(() => true);
    while (seen.length < 1) await new Promise((r) => setTimeout(r, 10));
    await press(page, 'Use your model in an app');
    while (seen.length < 2) await new Promise((r) => setTimeout(r, 10));
    assert.deepEqual(seen, [null, 'apps']);

    const failing = await open(snapshot(), { finish_setup: { error: 'channel closed' } });
    await shows(failing.page, 'Where would you like to run AI?');
    await press(failing.page, 'Decide later');
    await press(failing.page, 'Open Strell');
    await failing.page.waitForFunction(() => document.querySelector('.notice')?.textContent === "Couldn't open Strell: channel closed");
    assert.equal(await failing.page.evaluate(() => localStorage.getItem('tarnwick.openTab')), null);
  });
});

describe('a device removed from Control', () => {
  test('stays on Connect with the note and offers the confirmed uninstall', async () => {
    const { page, bridge } = await open(snapshot({ removed_from_control: true, transport_connected: false }), {
      uninstall_device: { error: 'couldn\'t start tarnwick' },
    });
    await shows(page, 'This computer was removed from Control');
    assert.match(await railText(page), /Removed from Control/);
    assert.equal(bridge.called('catalog').length, 0);
    await press(page, 'Uninstall Tarnwick Strell…');
    await page.getByRole('dialog').getByRole('button', { name: 'Uninstall Tarnwick Strell' }).click();
    await page.waitForFunction(() => document.querySelector('.notice')?.textContent === "Couldn't uninstall: couldn't start tarnwick");
    assert.equal(bridge.called('uninstall_device').length, 1);
  });
});

describe('the connection', () => {
  test('a registered device that stays unconnected says so after 20 s of the page clock', async () => {
    const { page } = await onDownload(snapshot({ transport_connected: false }), {}, { clock: T0 });
    await shows(page, 'You can download a model once this computer is connected.');
    // The page looks at its clock every 5 s.
    await page.clock.runFor(15_000);
    await shows(page, 'You can download a model once this computer is connected.');
    await page.clock.runFor(10_000);
    await shows(page, "Still connecting. Strell keeps trying; check this computer's internet connection.");
  });
});
