// The pages' shared runtime in chromium (on the connect prompt's page, whose
// frame is the runtime's own): the texts and formats, the model status lines
// and dots, the download-request tracker on the page clock, the notice line,
// the confirmation dialog and following the agent's status.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, until } from './harness.mjs';

const T0 = new Date('2026-03-02T10:00:00Z').getTime();

let env;
before(async () => {
  env = await startPages();
});
after(() => env.close());

// Runs `fn(words, runtime, arg)` in a page of the app. The function goes in
// as the browser driver's own evaluation: the page's policy forbids the page
// itself to turn text into code.
async function inPage(page, fn, arg) {
  await page.evaluate(async () => {
    window.words ??= await import('/assets/words.js');
    window.runtime ??= await import('/assets/runtime.js');
  });
  return page.evaluate(`(${fn.toString()})(window.words, window.runtime, ${JSON.stringify(arg ?? null)})`);
}

describe('texts and formats', () => {
  test('each helper against its table', async () => {
    const { page } = await env.open('/connect-prompt.html');
    const got = await inPage(page, (w) => ({
      quant: ['model-q4_k_m.gguf', 'model.gguf', 'model_Q4_K_M.gguf', 'x-IQ3_XS.gguf', 'y.BF16.gguf'].map(w.quantLabel),
      node: [w.nodeName('3fa2c9', ''), w.nodeName('3fa2c9', 'Desk'), w.nodeName('ab', '')],
      host: [w.shortHost('box.corp.example'), w.shortHost('.hidden'), w.shortHost('plain')],
      // Files and rates in decimal units, as the tray and the command line
      // write them; memory alone in units of 2^30 and 2^20 bytes.
      size: [w.sizeText(999_999_999), w.sizeText(1e9), w.sizeText(120_000_000), w.sizeText(1_500_000_000), w.sizeText(2 ** 30)],
      memory: [w.memoryText(2 ** 30 - 1), w.memoryText(2 ** 30), w.memoryText(1_500_000_000), w.memoryText(120_000_000)],
      whole: w.wholeGb(16 * 2 ** 30 + 2 ** 29),
      duration: [59, 60, 61, 3540, 3541, 3600].map(w.durationText),
      tokens: w.tokensText(8192),
      age: [0, 59_999, 60_000, 3_599_999, 7_500_000].map(w.ageText),
      progress: [
        w.progressText({ stage: 'model', pct: 0 }),
        w.progressText({ stage: 'model', pct: 12, bytes_per_sec: 2_500_000, eta_secs: 95 }),
        w.progressText({ stage: 'model', pct: 40, bytes_per_sec: 0, eta_secs: 0 }),
      ],
      names: [
        w.modelName({ model_name: 'Qwen-7B.GGUF' }),
        w.modelName({ model_name: 'q.gguf', alias: 'qwen' }),
        w.modelName({ model_name: 'q.gguf', alias: 'qwen', display_name: 'Qwen 7B' }),
      ],
    }));
    assert.deepEqual(got, {
      quant: ['Q4_K_M', 'gguf', 'gguf', 'IQ3_XS', 'BF16'],
      node: ['node-3FA2', 'Desk', 'node-AB'],
      host: ['box', '.hidden', 'plain'],
      size: ['1000.0 MB', '1.0 GB', '120.0 MB', '1.5 GB', '1.1 GB'],
      memory: ['1024 MB', '1.0 GB', '1.4 GB', '114 MB'],
      whole: '17 GB',
      duration: ['59 s', '1 min', '2 min', '59 min', '1 h 0 min', '1 h 0 min'],
      tokens: '8K',
      age: ['just now', 'just now', '1 min ago', '59 min ago', '2 h ago'],
      progress: ['Starting…', '12% · 2.5 MB/s · 2 min left', '40%'],
      names: ['Qwen-7B', 'qwen', 'Qwen 7B'],
    });
  });

  test('a model status line and dot follow the first rule that applies', async () => {
    const { page } = await env.open('/connect-prompt.html');
    const now = 1_000_000;
    const cases = [
      [{ installed: false, progress: { stage: 'model', pct: 0 } }, 'Starting the download…', 'busy'],
      [{ installed: false, progress: { stage: 'model', pct: 5, bytes_per_sec: 1e6 } }, 'Downloading 5% · 1.0 MB/s', 'busy'],
      [{ installed: false, download_error: 'disk full', retry_at: now }, 'Download failed', 'off'],
      [{ installed: false }, 'Not downloaded', 'off'],
      [{ installed: true, serving: false }, 'Downloaded · Not serving', 'off'],
      [{ installed: true, serving: false, backup: true }, "Backup · Loads when your first model can't answer", 'off'],
      [{ installed: true, serving: false, backup: true, state: 'failed' }, "Backup · Couldn't load", 'bad'],
      [{ installed: true, serving: false, backup: true, state: 'loaded' }, 'Backup · Loaded in memory', 'off'],
      [{ installed: true, serving: true, state: 'starting' }, 'Starting serving…', 'busy'],
      [{ installed: true, serving: true, state: 'loading', state_since: now - 50, load_expected_secs: 40 },
        'Ready to serve · Loading into memory · about 99%', 'good'],
      [{ installed: true, serving: true, state: 'loading', state_since: now - 10, load_expected_secs: 40 },
        'Ready to serve · Loading into memory · about 25%', 'good'],
      // No expectation (or a zero one): the seconds so far, never "NaN%".
      [{ installed: true, serving: true, state: 'loading', state_since: now - 50, load_expected_secs: 0 },
        'Ready to serve · Loading into memory · 50 s', 'good'],
      [{ installed: true, serving: true, state: 'loading', state_since: now + 5 }, 'Ready to serve · Loading into memory · 0 s', 'good'],
      [{ installed: true, serving: true, state: 'loading' }, 'Ready to serve · Loading into memory', 'good'],
      [{ installed: true, serving: true, state: 'loaded', layers_on_gpu: 20, layers: 33 },
        'Ready to serve · Loaded, partly on the CPU', 'good'],
      [{ installed: true, serving: true, state: 'loaded', layers_on_gpu: 33, layers: 33 }, 'Ready to serve · Loaded in memory', 'good'],
      // Serving asked for, but it couldn't load: it doesn't serve, and says only that.
      [{ installed: true, serving: true, state: 'failed' }, "Couldn't load on this computer", 'bad'],
      [{ installed: true, serving: true, state: 'idle', settings: { keep_loaded: true } }, 'Ready to serve · Keep loaded requested', 'good'],
      [{ installed: true, serving: true, state: 'idle' }, 'Ready to serve · Loads on its first request', 'good'],
      [{ installed: true, serving: true }, 'Ready to serve', 'good'],
    ];
    const got = await inPage(
      page,
      (w, _r, a) => a.cases.map(([m]) => [w.modelStatusText(m, a.now), w.statusDot(m)]),
      { cases, now },
    );
    cases.forEach(([model, text, dot], i) => assert.deepEqual(got[i], [text, dot], JSON.stringify(model)));
  });

  test('one rule says whether a model serves now', async () => {
    const { page } = await env.open('/connect-prompt.html');
    const cases = [
      [{ serving: true, state: 'loaded' }, true],
      [{ serving: true, state: 'idle' }, true],
      [{ serving: true }, true],
      [{ serving: true, state: 'failed' }, false],
      [{ serving: false, state: 'loaded' }, false],
    ];
    const got = await inPage(page, (w, _r, a) => a.map(([m]) => w.servesNow(m)), cases);
    assert.deepEqual(got, cases.map(([, serves]) => serves));
  });

  test('troubles read as what they mean, whatever the raw text', async () => {
    const { page } = await env.open('/connect-prompt.html');
    const got = await inPage(page, (w) => ({
      download: [
        'artifact store: http: connection refused for http://127.0.0.1:9/manifest.v1.json: Connection refused',
        'not found',
        'write: No space left on device',
        'sha256 mismatch',
        'something else',
      ].map(w.downloadTrouble),
      load: ['cudaMalloc failed: out of memory', 'exit code 1'].map(w.loadTrouble),
      problem: w.problemWords('2026-03-02T10:00:00Z WARN zenoh::net::runtime: transport closed'),
    }));
    assert.deepEqual(got, {
      download: [
        "Strell couldn't reach your Tarnwick Library. Check this computer's internet connection, then retry.",
        "Your Tarnwick Library doesn't have this model's file now. Check the model in Control.",
        "There isn't enough free disk space for this model. Free some space, then retry.",
        'The downloaded file was damaged. Retry to download it again.',
        "The download didn't finish. Retry, or check the model in Control.",
      ],
      load: [
        "It didn't fit in this computer's memory. Choose a shorter context in its serving settings, or stop another model.",
        "It couldn't start on this computer. Check its serving settings, or save diagnostics for support.",
      ],
      problem: 'Strell had trouble staying connected to Control. It keeps trying by itself.',
    });
  });

  test('a download retry shows the next whole minute in local time', async () => {
    const { page } = await env.open('/connect-prompt.html');
    const got = await inPage(page, (w) => {
      const at = new Date(2026, 2, 2, 9, 4, 10).getTime() / 1000;
      return [w.modelStatusText({ installed: false, retry_at: at }), w.modelStatusText({ installed: false, retry_at: at - 10 })];
    });
    assert.deepEqual(got, ['Download retries at 09:05', 'Download retries at 09:04']);
  });
});

describe('download requests', () => {
  // The tracker in the page, with inputs the test turns.
  async function tracker(answers = {}, clock = T0, context = null) {
    const opened = await env.open('/connect-prompt.html', { answers, clock, context });
    await inPage(opened.page, (w) => {
      window.inputs = { connected: true, present: [] };
      window.tracker = w.trackDeployRequests(
        () => window.inputs.connected,
        () => window.inputs.present,
      );
    });
    const set = (inputs) =>
      opened.page.evaluate((i) => {
        Object.assign(window.inputs, i);
        window.tracker.refresh();
      }, inputs);
    const problem = (id) => opened.page.evaluate((m) => window.tracker.problem(m), id);
    const deploy = (id) => opened.page.evaluate((m) => window.tracker.deploy({ model_id: m }), id);
    return { ...opened, set, problem, deploy };
  }

  test('a request waits a minute, then says why the model may not come', async () => {
    const t = await tracker({ request_deploy: null });
    await t.deploy('m1');
    assert.deepEqual(t.bridge.called('request_deploy').map((c) => c.args), [{ modelId: 'm1' }]);
    await t.page.clock.runFor(59_000);
    assert.equal(await t.problem('m1'), null, 'nothing before the minute');
    await t.deploy('m1');
    assert.equal(t.bridge.called('request_deploy').length, 1, 'a request that has not stalled is not sent again');
    // The clock ticks every 5 s: by 65 s the request has stalled.
    await t.page.clock.runFor(6_000);
    assert.equal(await t.problem('m1'), "Requested 1 min ago. Control hasn't started the download yet. Retry, or check the model in Control.");
    await t.page.clock.runFor(2 * 3600_000 + 4 * 60_000 - 5_000);
    assert.equal(await t.problem('m1'), "Requested 2 h ago. Control hasn't started the download yet. Retry, or check the model in Control.");
    // The model shows up: the request is done, in storage too.
    await t.set({ present: ['m1'] });
    assert.equal(await t.problem('m1'), null);
    assert.equal(await t.page.evaluate(() => localStorage.getItem('tarnwick.deployRequests')), '{}');
  });

  test('a connection lost after the request marks it lost; offline it says so', async () => {
    const t = await tracker({ request_deploy: null });
    await t.deploy('m1');
    await t.set({ connected: false });
    await t.page.clock.runFor(65_000);
    assert.equal(await t.problem('m1'), "Requested 1 min ago. This device isn't connected to Control; retry once it is.");
    await t.set({ connected: true });
    assert.equal(
      await t.problem('m1'),
      'Requested 1 min ago. The connection to Control dropped afterwards, so the request may be lost. Retry to send it again.',
    );
    await t.set({ connected: false });
    await t.deploy('m2');
    assert.equal(t.bridge.called('request_deploy').length, 1, 'nothing is sent while offline');
  });

  test('a refused request keeps the error to retry with', async () => {
    const t = await tracker({ request_deploy: { error: 'control api: 409 busy' } });
    await t.deploy('m1');
    assert.equal(await t.problem('m1'), 'control api: 409 busy. Retry to send it again.');
    assert.equal(await t.page.evaluate(() => window.tracker.requested('m1')), false);
    await t.page.evaluate(() => window.tracker.forget('m1'));
    assert.equal(await t.problem('m1'), null);
  });

  test('stored requests a day old are gone when a page reads them', async () => {
    const first = await env.open('/connect-prompt.html', { clock: T0 });
    await first.page.evaluate(
      ([now]) =>
        localStorage.setItem(
          'tarnwick.deployRequests',
          JSON.stringify({ old: now - 86_400_000, fresh: now - 82_800_000, junk: 'yesterday' }),
        ),
      [T0],
    );
    const t = await tracker({}, T0, first.context);
    assert.deepEqual(
      await t.page.evaluate(() => ['old', 'fresh', 'junk'].map((m) => window.tracker.requested(m))),
      [false, true, false],
    );
  });

  test("another page's request clears this page's error for the model", async () => {
    const a = await tracker({ request_deploy: { error: 'offline' } });
    await a.deploy('m1');
    assert.equal(await a.problem('m1'), 'offline. Retry to send it again.');
    const b = await tracker({ request_deploy: null }, T0, a.context);
    await b.deploy('m1');
    await a.page.waitForFunction(() => window.tracker.requested('m1'));
    assert.equal(await a.problem('m1'), null);
  });
});

describe('notice, dialog and status', () => {
  test('a notice shows for 4500 ms, and a new one starts the time again', async () => {
    const { page } = await env.open('/setup.html', { clock: T0 });
    // Read straight from the page: the installed clock holds the locators' own polling.
    const line = () =>
      page.evaluate(() => {
        const el = document.querySelector('.notice');
        return el.hidden ? null : el.textContent;
      });
    await inPage(page, (_w, r) => r.showNotice("Couldn't save: disk full"));
    await page.clock.runFor(4499);
    assert.equal(await line(), "Couldn't save: disk full");
    await page.clock.runFor(1);
    assert.equal(await line(), null);

    await inPage(page, (_w, r) => r.showNotice('first'));
    await page.clock.runFor(3000);
    await inPage(page, (_w, r) => r.showNotice('second'));
    await page.clock.runFor(3000);
    assert.equal(await line(), 'second');
    await page.clock.runFor(1500);
    assert.equal(await line(), null);
  });

  test('the dialog opens on Cancel, closes on Escape and runs its action once', async () => {
    const { page } = await env.open('/setup.html');
    const ask = () =>
      inPage(page, (_w, r) => {
        window.runs = window.runs ?? 0;
        r.askToConfirm({ title: 'Remove the model?', copy: 'It can be downloaded again.', action: 'Remove', danger: true, run: () => window.runs++ });
      });
    await ask();
    const dialog = page.getByRole('dialog', { name: 'Remove the model?' });
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
    assert.match(await dialog.getByRole('button', { name: 'Remove' }).getAttribute('class'), /danger-solid/);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(async () => (await import('/assets/runtime.js')).confirmation.value), null);
    assert.equal(await page.evaluate(() => window.runs), 0);

    await ask();
    await dialog.getByRole('button', { name: 'Remove' }).click();
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => window.runs), 1);
    assert.equal(await page.getByRole('button', { name: 'Remove' }).count(), 0, 'nothing left to press twice');
  });

  test('following the status waits for the first event when the command fails, and keeps the newest', async () => {
    const snapshot = (phase) => ({ version: '2.5.3', edition: 'desktop', phase, engines: [], models: [] });
    const failing = await env.open('/connect-prompt.html', { answers: { status: { error: 'agent starting' } } });
    await inPage(failing.page, (_w, r) => {
      window.seen = [];
      r.followStatus((s) => window.seen.push(s.phase));
    });
    await until(() => failing.bridge.called('status').length === 1);
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(await failing.page.evaluate(() => window.seen), []);
    await failing.bridge.emit('status', snapshot('idle'));
    assert.deepEqual(await failing.page.evaluate(() => window.seen), ['idle']);

    // An answer that comes after an event is older than it.
    let release;
    const late = new Promise((r) => (release = r));
    const slow = await env.open('/connect-prompt.html', { answers: { status: () => late.then(() => snapshot('needs_setup')) } });
    await inPage(slow.page, (_w, r) => {
      window.seen = [];
      window.stop = r.followStatus((s) => window.seen.push(s.phase));
    });
    await slow.bridge.emit('status', snapshot('serving'));
    release();
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(await slow.page.evaluate(() => window.seen), ['serving']);
    await slow.page.evaluate(() => window.stop());
    await slow.bridge.emit('status', snapshot('idle'));
    assert.deepEqual(await slow.page.evaluate(() => window.seen), ['serving'], 'stopped');
  });

  test('a page takes its theme from its address and the mark follows it', async () => {
    for (const [query, theme, fill] of [
      ['?theme=dark', 'dark', '%23FAFAFA'],
      ['?theme=light', 'light', '%230A0A0A'],
      ['?theme=blue', null, '%230A0A0A'],
    ]) {
      const { page } = await env.open('/setup.html' + query);
      await page.waitForSelector('#app .brand img');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme ?? null), theme, query);
      assert.ok((await page.locator('#app .brand img').getAttribute('src')).includes(fill), query);
    }
    const { page } = await env.open('/setup.html?theme=light');
    await page.waitForSelector('#app .brand img');
    await page.evaluate(() => (document.documentElement.dataset.theme = 'dark'));
    await page.waitForFunction(() => document.querySelector('#app .brand img').src.includes('%23FAFAFA'));
  });

  test('the colours are dark for data-theme="dark", or when the system prefers dark and it is not "light"', async () => {
    const LIGHT = 'rgb(250, 250, 250)';
    const DARK = 'rgb(28, 29, 32)';
    const { page } = await env.open('/setup.html');
    await page.waitForSelector('#app .brand img');
    for (const [system, theme, paper] of [
      ['light', null, LIGHT],
      ['light', 'dark', DARK],
      ['dark', null, DARK],
      ['dark', 'light', LIGHT],
      ['dark', 'dark', DARK],
    ]) {
      await page.emulateMedia({ colorScheme: system });
      await page.evaluate((t) => {
        if (t) document.documentElement.dataset.theme = t;
        else document.documentElement.removeAttribute('data-theme');
      }, theme);
      const seen = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(seen, paper, `system ${system}, data-theme ${theme}`);
    }
  });
});
