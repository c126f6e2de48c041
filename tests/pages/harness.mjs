// What the page tests share: the stand-in page server (the program's own asset
// table and content policy over HTTP on 127.0.0.1), Debian's chromium driven
// by playwright-core, and a stand-in command bridge with scripted answers, a
// log of the calls and events sent into the page.
//
//   const env = await startPages();            // server and browser
//   const { page, bridge } = await env.open('/app.html', { answers: { status: snapshot } });
//   bridge.calls                               // [{cmd, args}, ...]
//   await bridge.emit('status', snapshot);
//   await env.close();

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const SERVER = process.env.STRELL_PAGE_SERVER;

// A limit as it holds on an idle machine, stretched by how busy the machine
// is, as the C++ tests' limits are (tests/support/patience.hpp): the run
// queue over the processors this process may use, at least 1, times
// STRELL_TEST_PATIENCE when that is set; never past 10.
export function patience(idleMs) {
  let queue = 0;
  try {
    const [minute, running] = readFileSync('/proc/loadavg', 'utf8').split(' ');
    queue = Math.max(Number(minute) || 0, (Number(running.split('/')[0]) || 1) - 1);
  } catch {
    // No load to read: the plain limit.
  }
  const chosen = Number(process.env.STRELL_TEST_PATIENCE);
  const factor = chosen > 0 ? chosen : 1;
  return idleMs * Math.min(10, Math.max(1, queue / availableParallelism()) * factor);
}
const CHROMIUM = process.env.STRELL_CHROMIUM ?? '/usr/bin/chromium';

async function startServer() {
  if (!SERVER) throw new Error('STRELL_PAGE_SERVER names the stand-in page server');
  const child = spawn(SERVER, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const [line] = await once(lines, 'line');
  const port = Number(/^port (\d+)$/.exec(line)?.[1]);
  if (!port) throw new Error(`the page server said: ${line}`);
  return { child, base: `http://127.0.0.1:${port}` };
}

// An answer: a value (the command's result), { error: text }, or a function
// of the call's arguments giving either (a promise for a late answer).
// Commands without one answer "Command {} not found", as the program does
// for a body still to come.
export function standInBridge(answers = {}) {
  const bridge = {
    calls: [],
    answers: { ...answers },
    page: null,
    async handle(message) {
      bridge.calls.push(message);
      const { cmd, args } = message;
      if (!(cmd in bridge.answers)) return { error: `Command ${cmd} not found` };
      let answer = bridge.answers[cmd];
      if (typeof answer === 'function') answer = await answer(args);
      if (answer && typeof answer === 'object' && 'error' in answer) return { error: answer.error };
      return { ok: answer ?? null };
    },
    // The event as the shell hands it to the page.
    emit(event, payload) {
      return bridge.page.evaluate(([e, p]) => window.strellEvent(e, p), [event, payload]);
    },
    called(cmd) {
      return bridge.calls.filter((c) => c.cmd === cmd);
    },
  };
  return bridge;
}

export async function startPages() {
  const server = await startServer();
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    // CI runs as root, where chromium's sandbox can't start.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  const env = {
    base: server.base,
    browser,
    // A page of the app in a context of its own (or the given one), with the
    // stand-in bridge and, when asked, the page clock (standing still).
    async open(path, { answers = {}, clock = null, context = null } = {}) {
      const ctx = context ?? (await browser.newContext());
      // Playwright's own waits (30 s for an action) stretch like ours.
      ctx.setDefaultTimeout(patience(30_000));
      const bridge = standInBridge(answers);
      const page = await ctx.newPage();
      bridge.page = page;
      await page.exposeFunction('__standInBridge', (message) => bridge.handle(message));
      await page.addInitScript(() => {
        window.webkit = { messageHandlers: { strell: { postMessage: (m) => window.__standInBridge(m) } } };
      });
      // The page clock stands still from a second after `clock` on: only
      // runFor and the like move it. It is installed a minute earlier, as
      // it runs in real time until the pause, which can only go forwards:
      // nothing of the page runs before the pause, as it loads after.
      if (clock) {
        await page.clock.install({ time: clock - 60_000 });
        await page.clock.pauseAt(clock + 1000);
      }
      const problems = [];
      page.on('pageerror', (e) => problems.push(String(e)));
      await page.goto(server.base + path);
      return { page, bridge, context: ctx, problems };
    },
    async close() {
      await browser.close();
      server.child.kill('SIGTERM');
      await once(server.child, 'exit');
    },
  };
  return env;
}

// Polls `holds` until it is true; `what` (a text, or a function giving one)
// names it when the time runs out.
export async function until(holds, what = 'the condition', limit = 10_000) {
  const end = Date.now() + patience(limit);
  for (;;) {
    if (await holds()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Waits for the text of the page's `within` element (the body unless given)
// to hold `text`. It is looked for from here, not by the page: a page clock
// that stands still holds the page's own timers and animation frames too.
export async function shows(page, text, within = 'body') {
  let last = '';
  await until(
    async () => (last = await page.evaluate((s) => document.querySelector(s)?.innerText ?? '', within)).includes(text),
    () => `"${text}" in:\n${last}`,
  );
}
