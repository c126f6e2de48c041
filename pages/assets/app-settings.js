// The Settings section of the preferences page: start at login, the
// appearance, this device's details and health, the logs and diagnostics,
// and uninstalling.
// `P` is the page: { S, render, go, disclosure, copyText, copyWithNotice, startUpdate, tracker }.

import { h } from './render.js';
import {
  askToConfirm,
  getTheme,
  openControl,
  openLogs,
  runAtLogin,
  saveDiagnostics,
  setRunAtLogin,
  setTheme,
  showNotice,
  uninstall,
} from './runtime.js';
import { nodeName, sizeText } from './words.js';
import { healthLines, versionText } from './prefs-words.js';

const THEMES = [
  ['system', 'System'],
  ['light', 'Light'],
  ['dark', 'Dark'],
];

// The section's state, made afresh each time the section is shown.
export function settingsState() {
  return { login: null, loginError: null, toggling: false, loginChanges: 0, theme: 'system', themeChanges: 0, updating: false, diagnostics: null };
}

// An answer to a read sent before the person's change started or ended is
// older than what the page shows, and is dropped.
export function readSettings(P) {
  const T = P.S.settings;
  if (!T) return;
  const login = T.loginChanges;
  const theme = T.themeChanges;
  runAtLogin().then(
    (on) => {
      if (P.S.settings !== T || T.loginChanges !== login) return;
      T.login = !!on;
      T.loginError = null;
      P.render();
    },
    (e) => {
      if (P.S.settings !== T || T.loginChanges !== login) return;
      T.login = null;
      T.loginError = String(e);
      P.render();
    },
  );
  getTheme().then(
    (chosen) => {
      if (P.S.settings !== T || T.themeChanges !== theme || !THEMES.some(([id]) => id === chosen)) return;
      T.theme = chosen;
      P.render();
    },
    () => {},
  );
}

function changeLogin(P, enabled) {
  const T = P.S.settings;
  // The box shows the person's choice while it is made, and goes back if it fails.
  T.login = enabled;
  T.toggling = true;
  T.loginChanges++;
  P.render();
  setRunAtLogin(enabled).catch((e) => {
    T.login = !enabled;
    showNotice(`Couldn't change it: ${e}`);
  }).finally(() => {
    T.toggling = false;
    T.loginChanges++;
    P.render();
  });
}

function chooseTheme(P, theme) {
  const T = P.S.settings;
  const before = T.theme;
  T.theme = theme;
  T.themeChanges++;
  P.render();
  setTheme(theme).then(
    () => {
      T.themeChanges++;
    },
    (e) => {
      T.themeChanges++;
      if (P.S.settings !== T) return;
      // A later choice stands; only this one is undone.
      if (T.theme === theme) T.theme = before;
      showNotice(`Couldn't change the appearance: ${e}`);
      P.render();
    },
  );
}

function themeKey(P, e, index) {
  const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
  if (!step) return;
  e.preventDefault();
  const next = THEMES[(index + step + THEMES.length) % THEMES.length][0];
  chooseTheme(P, next);
  requestAnimationFrame(() => document.querySelector(`[data-theme-choice="${next}"]`)?.focus());
}

function deviceDetails(P, snap) {
  const T = P.S.settings;
  const device = snap.device;
  if (!device) return [h('p', { text: "This computer isn't registered yet." })];
  const updating = { set: (v) => { T.updating = v; P.render(); } };
  const rows = [
    [h('dt', { text: 'Name' }), h('dd', { text: nodeName(device.device_id, device.name) })],
    [
      h('dt', { text: 'Device ID' }),
      h(
        'dd',
        {},
        h('span', { class: 'code', text: device.device_id }),
        ' ',
        h('button', { type: 'button', class: 'text-button', onclick: () => P.copyText('Device ID', device.device_id) }, 'Copy', h('span', { class: 'visually-hidden', text: ' the device ID' })),
      ),
    ],
    [
      h('dt', { text: 'Version' }),
      h(
        'dd',
        {},
        h('span', { text: versionText(snap.version, snap.edition) }),
        snap.update_available
          ? [' ', h('button', { type: 'button', class: 'small', disabled: T.updating, onclick: () => P.startUpdate(updating, (e) => showNotice(`Couldn't update: ${e}`)) }, T.updating ? 'Updating…' : `Update to ${snap.update_available}`)]
          : null,
      ),
    ],
    [h('dt', { text: 'Control' }), h('dd', { text: snap.transport_connected ? 'Connected' : 'Connecting' })],
    [h('dt', { text: 'Local address' }), h('dd', {}, h('span', { class: 'code', text: `http://localhost:${snap.serve_port}/v1` }))],
    snap.lan_api ? [h('dt', { text: 'Network address' }), h('dd', {}, h('span', { class: 'code', text: snap.lan_api }))] : null,
    Array.isArray(snap.gpus)
      ? [
          h('dt', { text: 'GPU' }),
          h('dd', { text: snap.gpus.length === 0 ? 'None, models run on the CPU' : snap.gpus.map((g) => `${g.name}, ${sizeText(g.free_bytes)} free`).join('; ') }),
        ]
      : null,
  ];
  const health = snap.health;
  if (health) {
    const verdict = health.verdict === 'healthy' ? ['No problems', null] : health.verdict === 'warnings' ? ['Warnings', 'warn'] : ['Problems', 'error'];
    rows.push([h('dt', { text: 'Health' }), h('dd', { class: verdict[1], text: verdict[0] })]);
  }
  const problems =
    health && health.verdict !== 'healthy'
      ? [
          (health.conditions ?? []).map((c) => h('p', { class: 'quiet', text: typeof c === 'string' ? c : c.message ?? String(c) })),
          healthLines(health.recent, P.tracker.now).map((line) => [
            h(
              'p',
              { class: ['health-line', line.error ? 'error' : 'quiet'] },
              h('span', { text: line.text }),
              h('span', { class: 'quiet age', text: ` · ${line.age}` }),
            ),
            P.disclosure(
              `problem-${line.words}`,
              h('summary', { class: 'quiet' }, 'Details', h('span', { class: 'visually-hidden', text: ` of ${line.words}, ${line.age}` })),
              line.raws.map((raw) => h('p', { class: 'code', text: raw })),
              'raw',
            ),
          ]),
        ]
      : null;
  return [h('dl', { class: 'data' }, rows), problems];
}

export function settingsSection(P) {
  const snap = P.S.snapshot;
  const T = P.S.settings;
  const save = () => {
    T.diagnostics = null;
    P.render();
    saveDiagnostics().then(
      (path) => {
        T.diagnostics = { ok: true, text: `Saved to ${path}` };
        P.render();
      },
      (e) => {
        T.diagnostics = { ok: false, text: `Couldn't save diagnostics: ${e}` };
        P.render();
      },
    );
  };
  return [
    h('h1', { tabIndex: -1, text: 'Settings' }),
    h('p', { text: 'How Tarnwick Strell runs on this computer.' }),
    // The box is named by its title alone; the line under it describes it.
    h(
      'label',
      { class: 'setting-row' },
      h(
        'span',
        {},
        h('strong', { class: 'block', id: 'login-title', text: 'Start at login' }),
        h('span', { class: 'quiet block', id: 'login-about', text: 'Open Tarnwick Strell when you sign in to this computer.' }),
        T.loginError ? h('span', { class: 'quiet block', id: 'login-error', text: T.loginError }) : null,
      ),
      h('input', {
        type: 'checkbox',
        checked: T.login === true,
        disabled: T.toggling || T.login === null,
        'aria-labelledby': 'login-title',
        'aria-describedby': T.loginError ? 'login-about login-error' : 'login-about',
        onchange: (e) => changeLogin(P, e.target.checked),
      }),
    ),
    h(
      'div',
      { class: 'setting-row' },
      h('span', {}, h('strong', { class: 'block', id: 'appearance-label', text: 'Appearance' }), h('span', { class: 'quiet block', text: 'Match your desktop, or choose a theme.' })),
      h(
        'div',
        { class: 'segmented', role: 'radiogroup', 'aria-labelledby': 'appearance-label' },
        THEMES.map(([id, label], i) =>
          h('button', {
            type: 'button',
            role: 'radio',
            'aria-checked': T.theme === id ? 'true' : 'false',
            tabIndex: T.theme === id ? 0 : -1,
            attrs: { 'data-theme-choice': id, 'data-key': `theme-${id}` },
            class: T.theme === id && 'chosen',
            onclick: () => chooseTheme(P, id),
            onkeydown: (e) => themeKey(P, e, i),
            text: label,
          }),
        ),
      ),
    ),
    P.disclosure('device-details', h('summary', { text: 'Device details' }), [
      deviceDetails(P, snap),
      h('button', { type: 'button', class: 'text-button', onclick: () => openControl().catch(() => {}) }, 'Open Control'),
    ]),
    P.disclosure('logs', h('summary', { text: 'Logs and diagnostics' }), [
      h('p', { text: 'For support: the logs folder, and a diagnostics file to send.' }),
      h(
        'div',
        { class: 'inline' },
        h('button', { type: 'button', onclick: () => openLogs().catch(() => {}) }, 'Open logs folder'),
        h('button', { type: 'button', onclick: save }, 'Save diagnostics'),
      ),
      T.diagnostics ? h('p', { class: T.diagnostics.ok ? 'quiet' : 'error', role: 'status', text: T.diagnostics.text }) : null,
    ]),
    P.disclosure('uninstall', h('summary', { text: 'Uninstall Tarnwick Strell' }), [
      h('p', { text: 'Removes Strell and its downloaded models from this computer, and this device from Control.' }),
      h(
        'button',
        {
          type: 'button',
          class: 'danger-solid',
          onclick: () =>
            askToConfirm({
              title: 'Uninstall Tarnwick Strell?',
              copy: "This removes Tarnwick Strell from this device and deregisters it from Control. Downloaded models are deleted. Connected apps go back to their own settings; restart any Claude Code or Codex session that's open.",
              action: 'Uninstall Tarnwick Strell',
              danger: true,
              run: () => uninstall().catch((e) => showNotice(`Couldn't uninstall: ${e}`)),
            }),
        },
        'Uninstall Tarnwick Strell…',
      ),
    ]),
  ];
}
