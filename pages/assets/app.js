// The page of the preferences window: this device as the agent reports it,
// in four sections (Models, Routing, Connected apps, Settings) under a header
// with the account and update notes. It knows only what the status snapshot
// and the commands tell it, and keeps nothing when the window closes but the
// two local-storage keys the pages share. This file holds the frame: the
// state, the header, the navigation and what the sections share (the page
// `P` they are given); each section is a file of its own (app-models.js,
// app-routing.js, app-apps.js, app-settings.js).

import { h, keptOpen, patch } from './render.js';
import { applyUpdate, followStatus, OPEN_TAB_KEY, openSetup, pageFrame, showNotice } from './runtime.js';
import { Brand } from './mark.js';
import { nodeName, onDevice, trackDeployRequests } from './words.js';
import { followPanels, modelsSection, modelsState } from './app-models.js';
import { routingSection } from './app-routing.js';
import { appsSection, appsState, followTools, loadTools } from './app-apps.js';
import { readSettings, settingsSection, settingsState } from './app-settings.js';

const SECTIONS = [
  ['models', 'Models'],
  ['routing', 'Routing'],
  ['apps', 'Connected apps'],
  ['settings', 'Settings'],
];
const UPDATE_HOLD_MS = 60_000;

const S = {
  snapshot: null,
  section: 'models',
  tools: { rows: [], loading: true, error: null }, // the apps list (app-apps.js), read by Models too
  toolLoads: 0,
  toolsKey: null,
  updating: false,
  open: new Set(), // the disclosures open now
  models: null,
  routingError: null,
  apps: null,
  settings: null,
};

// ---- shared by the sections ----

// A disclosure that stays open or closed across redraws.
function disclosure(key, summary, body, extraClass = null) {
  return h(
    'details',
    {
      class: ['disclosure', extraClass],
      ...keptOpen(S.open.has(key), (open) => (open ? S.open.add(key) : S.open.delete(key))),
    },
    summary,
    h('div', { class: 'disclosure-body' }, body),
  );
}

// Copies `text`; the notice says so, or shows the text itself when the
// clipboard refuses, so that the user can still read it.
function copyWithNotice(text, copied, refused) {
  try {
    navigator.clipboard.writeText(text).then(
      () => showNotice(copied),
      () => showNotice(refused),
    );
  } catch {
    showNotice(refused);
  }
}

const copyText = (label, text) => copyWithNotice(text, `${label} copied`, `${label}: ${text}`);

// The section shown last: the window lets its page go while it is closed and
// comes back on the same section.
const SHOWN_SECTION_KEY = 'tarnwick.shownSection';

function lastSection() {
  try {
    const value = localStorage.getItem(SHOWN_SECTION_KEY);
    return SECTIONS.some(([id]) => id === value) ? value : null;
  } catch {
    return null;
  }
}

function go(section) {
  if (!SECTIONS.some(([id]) => id === section)) return;
  // Only leaving a section starts it afresh: asked for the one it shows (its
  // tab, or another page's request), the page keeps what the person has there.
  const leaving = section !== S.section;
  S.section = section;
  try {
    localStorage.setItem(SHOWN_SECTION_KEY, section);
  } catch {
    // The next opening starts on the first section.
  }
  if (leaving) resetSection(section);
  render();
  requestAnimationFrame(() => document.querySelector('main h1')?.focus());
}

function resetSection(section) {
  S.open.clear();
  S.models = section === 'models' ? modelsState(render) : null;
  S.routingError = null;
  if (S.apps?.noteTimer) clearTimeout(S.apps.noteTimer);
  S.apps = section === 'apps' ? appsState(render) : null;
  S.settings = section === 'settings' ? settingsState() : null;
  if (section === 'models') followPanels(P);
  if (section === 'settings') readSettings(P);
}

// ---- following the status ----

function onSnapshot(snapshot) {
  S.snapshot = snapshot;
  followTools(P);
  if (S.models) followPanels(P);
  tracker.refresh();
  render();
}

function readOpenTab() {
  try {
    const value = localStorage.getItem(OPEN_TAB_KEY);
    if (!value) return;
    localStorage.removeItem(OPEN_TAB_KEY);
    go(value);
  } catch {
    // Storage that can't be read is ignored.
  }
}

// ---- the header ----

// Shared with Settings: `flag` holds the button while the update starts and a
// while after, as the agent restarts on the new version.
function startUpdate(flag, onFail) {
  flag.set(true);
  applyUpdate().then(
    () => setTimeout(() => flag.set(false), UPDATE_HOLD_MS),
    (e) => {
      flag.set(false);
      onFail?.(e);
    },
  );
}

const headerUpdating = {
  set: (v) => {
    S.updating = v;
    render();
  },
};

function header(snap) {
  const device = snap.device;
  return h(
    'div',
    { class: 'prefs-header' },
    h(
      'div',
      { class: 'brand-block' },
      Brand({ size: 26 }),
      device ? h('div', { class: 'quiet', text: `${nodeName(device.device_id, device.name)} · This computer` }) : null,
    ),
    device
      ? h(
          'div',
          { class: ['control-state', snap.transport_connected ? 'good' : 'warn'] },
          h('span', { class: 'dot' }),
          h('span', { text: snap.transport_connected ? 'Connected to Control' : 'Connecting to Control' }),
        )
      : null,
  );
}

function nav() {
  return h(
    'nav',
    { class: 'sections', 'aria-label': 'Strell sections' },
    SECTIONS.map(([id, label]) =>
      h('button', { type: 'button', class: ['section-button', S.section === id && 'current'], 'aria-current': S.section === id ? 'page' : false, onclick: () => go(id) }, label),
    ),
  );
}

function accountNote(snap) {
  if (snap.removed_from_control) {
    return h(
      'div',
      { key: 'account', class: 'note alert', role: 'alert' },
      h('h3', { text: 'This computer was removed from Control' }),
      h('p', { text: 'Its models no longer serve. Set it up again to connect it, or uninstall Strell.' }),
      h('button', { type: 'button', class: 'primary', onclick: () => openSetup().catch(() => {}) }, 'Set up again'),
    );
  }
  if (!snap.device) {
    return h(
      'div',
      { key: 'account', class: 'note' },
      h('h3', { text: "This computer isn't set up yet" }),
      h('p', { text: 'Connect it to Tarnwick to download and serve models.' }),
      h('button', { type: 'button', class: 'primary', onclick: () => openSetup().catch(() => {}) }, 'Set up Tarnwick Strell'),
    );
  }
  if (!snap.transport_connected) {
    return h(
      'div',
      { key: 'account', class: 'note' },
      h('h3', { text: 'Connecting to Control' }),
      h('p', { text: 'Models on this computer keep serving. Your Dashboard shows its last known state until Strell connects.' }),
    );
  }
  return null;
}

function updateNote(snap) {
  if (!snap.update_available) return null;
  return h(
    'div',
    { key: 'update', class: 'note' },
    h('h3', { text: `Tarnwick Strell ${snap.update_available} is available` }),
    h('p', { text: 'Strell restarts on the new version; models start serving again by themselves.' }),
    h('button', { type: 'button', class: 'primary', disabled: S.updating, onclick: () => startUpdate(headerUpdating) }, S.updating ? 'Updating…' : 'Update now'),
  );
}

// ---- drawing ----

let view = null;
const P = { S, render: () => render(), go, disclosure, copyText, copyWithNotice, startUpdate, tracker: null };

function section() {
  switch (S.section) {
    case 'models':
      return modelsSection(P);
    case 'routing':
      return routingSection(P);
    case 'apps':
      return appsSection(P);
    default:
      return settingsSection(P);
  }
}

function render() {
  if (!view) return;
  const snap = S.snapshot;
  if (!snap) {
    patch(view.content, h('p', { class: 'quiet starting', text: 'Starting…' }));
    return;
  }
  patch(view.top, header(snap), nav());
  patch(view.content, accountNote(snap), updateNote(snap), section());
}

const tracker = trackDeployRequests(
  () => S.snapshot?.transport_connected === true,
  () => (S.snapshot?.models ?? []).filter(onDevice).map((m) => m.pipeline_id),
  () => render(),
);
P.tracker = tracker;
S.section = lastSection() ?? S.section;
resetSection(S.section);
view = pageFrame('prefs');
view.content.classList.add('prefs-main');
render();
readOpenTab();
window.addEventListener('storage', (e) => {
  if (e.key === OPEN_TAB_KEY && e.newValue) readOpenTab();
});
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState !== 'visible') return;
  loadTools(P);
  if (S.section === 'settings') readSettings(P);
});
followStatus(onSnapshot);
