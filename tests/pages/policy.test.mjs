// The pages as chromium gets them from the program's asset table: which
// addresses find a page, the content policy they come with, and what that
// policy lets a page do.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { startPages } from './harness.mjs';

const PAGES = new URL('../../pages/', import.meta.url).pathname;

let env;
before(async () => {
  env = await startPages();
});
after(() => env.close());

describe('addresses', () => {
  test('pages are found with or without their ending; the root and unknown files are not', async () => {
    const cases = [
      ['/', 404],
      ['/app', 200],
      ['/app.html', 200],
      ['/app.html/', 200],
      ['/setup', 200],
      ['/connect-prompt.html', 200],
      ['/assets/runtime.js', 200],
      ['/assets/nothing-here.js', 404],
      ['/index.html', 404],
    ];
    for (const [path, status] of cases) {
      const reply = await fetch(env.base + path);
      assert.equal(reply.status, status, path);
    }
  });

  test('an HTML page carries the directives and one hash per script file; other files none', async () => {
    const hashes = readdirSync(join(PAGES, 'assets'))
      .filter((f) => f.endsWith('.js'))
      .map((f) => `'sha256-${createHash('sha256').update(readFileSync(join(PAGES, 'assets', f))).digest('base64')}'`)
      .sort();
    const policy = (await fetch(env.base + '/app.html')).headers.get('content-security-policy');
    const directives = Object.fromEntries(
      policy.split('; ').map((d) => [d.slice(0, d.indexOf(' ')), d.slice(d.indexOf(' ') + 1)]),
    );
    assert.deepEqual(directives, {
      'base-uri': "'none'",
      'connect-src': "'none'",
      'default-src': "'self'",
      'font-src': "'self'",
      'form-action': "'none'",
      'frame-src': "'none'",
      'img-src': "'self' data:",
      'object-src': "'none'",
      'script-src': ["'self'", ...hashes].join(' '),
      'style-src': "'self'",
    });
    assert.equal((await fetch(env.base + '/assets/runtime.js')).headers.get('content-security-policy'), null);
  });
});

describe('the policy in the page', () => {
  let foreign;
  before(async () => {
    // Another origin on loopback that would serve a script.
    foreign = createServer((req, res) => {
      res.setHeader('content-type', 'text/javascript');
      res.end('window.foreignRan = true;');
    });
    foreign.listen(0, '127.0.0.1');
    await new Promise((r) => foreign.once('listening', r));
  });
  after(() => foreign.close());

  test('its own modules run; inline and foreign scripts and connections do not; data: images show', async () => {
    const status = { version: '2.5.3', edition: 'desktop', models: [], serve_port: 8100, transport_connected: false };
    const { page, problems } = await env.open('/app.html', { answers: { status } });
    await page.waitForSelector('#app .brand');
    const foreignUrl = `http://127.0.0.1:${foreign.address().port}/x.js`;
    const seen = await page.evaluate(async (foreignScript) => {
      const refused = [];
      document.addEventListener('securitypolicyviolation', (e) => refused.push(e.effectiveDirective));
      const inline = document.createElement('script');
      inline.textContent = 'window.inlineRan = true';
      document.body.append(inline);
      const script = await new Promise((done) => {
        const s = document.createElement('script');
        s.src = foreignScript;
        s.onload = () => done('loaded');
        s.onerror = () => done('blocked');
        document.body.append(s);
      });
      let fetched = 'refused';
      try {
        await fetch('/app.html');
        fetched = 'fetched';
      } catch {}
      const image = await new Promise((done) => {
        const img = new Image();
        img.onload = () => done('loaded');
        img.onerror = () => done('blocked');
        img.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACwAAAAAAQABAAA=';
      });
      await new Promise((r) => setTimeout(r, 50));
      return { inline: window.inlineRan === true, foreign: window.foreignRan === true, script, fetched, image, refused };
    }, foreignUrl);
    assert.equal(seen.inline, false);
    assert.equal(seen.foreign, false);
    assert.equal(seen.script, 'blocked');
    assert.equal(seen.fetched, 'refused');
    assert.equal(seen.image, 'loaded');
    assert.ok(seen.refused.includes('script-src-elem'), seen.refused.join());
    assert.ok(seen.refused.includes('connect-src'), seen.refused.join());
    assert.deepEqual(problems, []);
  });
});
