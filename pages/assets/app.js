// The page of the preferences window: this device as the agent reports it,
// in four sections (Models, Routing, Connected apps, Settings) under a header
// with the account and update notes. It knows only what the status snapshot
// and the commands tell it, and keeps nothing when the window closes but the
// two local-storage keys the pages share.

import { h, keptOpen, patch, watchedSet } from './render.js';
import {
  applyUpdate,
  askToConfirm,
  cancelPendingTool,
  connectTool,
  disconnectTool,
  followStatus,
  getTheme,
  invitationsOn,
  OPEN_TAB_KEY,
  openControl,
  openControlRouting,
  openLogs,
  openSetup,
  pageFrame,
  runAtLogin,
  saveDiagnostics,
  setRunAtLogin,
  setTheme,
  showNotice,
  tools,
  uninstall,
} from './runtime.js';
import { Brand } from './mark.js';
import { modelName, modelStatusText, nodeName, onceAtATime, onDevice, sizeText, trackDeployRequests } from './words.js';
import {
  appButton,
  appSummary,
  healthLines,
  infoLines,
  isConnected,
  servingAliases,
  shownApp,
  showsPicker,
  somethingServes,
  stepCaption,
  stepCondition,
  versionText,
} from './prefs-words.js';
import { followPanels, modelsSection, modelsState } from './app-models.js';

const SECTIONS = [
  ['models', 'Models'],
  ['routing', 'Routing'],
  ['apps', 'Connected apps'],
  ['settings', 'Settings'],
];
const UPDATE_HOLD_MS = 60_000;
const APP_NOTE_MS = 20_000;
const THEMES = [
  ['system', 'System'],
  ['light', 'Light'],
  ['dark', 'Dark'],
];

const S = {
  snapshot: null,
  section: 'models',
  tools: { rows: [], loading: true, error: null },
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

// The apps' busy marks outlive the section, as the models' do: an action
// still running when the person leaves and comes back keeps its app held.
const appsBusy = watchedSet(() => render());
const appsDisconnecting = new Set();
// The model each app is being moved to, shown in its list while the change
// and the reload after it run.
const appsPicking = new Map();

function resetSection(section) {
  S.open.clear();
  S.models = section === 'models' ? modelsState(render) : null;
  S.routingError = null;
  if (S.apps?.noteTimer) clearTimeout(S.apps.noteTimer);
  S.apps = section === 'apps' ? { busy: appsBusy, disconnecting: appsDisconnecting, error: null, note: null, noteTimer: null } : null;
  S.settings =
    section === 'settings'
      ? { login: null, loginError: null, toggling: false, loginChanges: 0, theme: 'system', themeChanges: 0, updating: false, diagnostics: null }
      : null;
  if (section === 'models') followPanels(P);
  if (section === 'settings') readSettings();
}

// ---- the apps list ----

function loadTools() {
  const number = ++S.toolLoads;
  S.tools.loading = true;
  render();
  return tools().then(
    (rows) => {
      if (number !== S.toolLoads) return;
      S.tools.rows = rows ?? [];
      S.tools.error = null;
      S.tools.loading = false;
      render();
    },
    (e) => {
      if (number !== S.toolLoads) return;
      S.tools.error = String(e);
      S.tools.loading = false;
      render();
    },
  );
}

function toolsKey(snap) {
  const aliases = (snap.models ?? []).filter((m) => m.serving && m.alias).map((m) => m.alias).join(',');
  return `${aliases}|${snap.connect_revision ?? 0}|${snap.routing?.revision ?? ''}`;
}

// ---- following the status ----

function onSnapshot(snapshot) {
  S.snapshot = snapshot;
  const key = toolsKey(snapshot);
  if (key !== S.toolsKey) {
    S.toolsKey = key;
    loadTools();
  }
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

// ---- Routing ----

function localModelOf(step) {
  const list = S.snapshot.models ?? [];
  if (step.pipeline_id) return list.find((m) => m.pipeline_id === step.pipeline_id) ?? null;
  return list.find((m) => m.alias != null && m.alias === step.model) ?? null;
}

function stepName(step) {
  if (step.kind === 'local') {
    const m = localModelOf(step);
    if (m?.display_name) return m.display_name;
  }
  if (step.model) return step.model;
  return { local: 'The model serving on this computer', peer: 'A model on another device', cloud: 'A cloud model' }[step.kind] ?? 'A model';
}

function stepPlace(step) {
  if (step.kind === 'cloud') return `${step.provider ?? 'Cloud provider'} · Cloud API`;
  if (step.kind === 'peer') return 'Another Strell device';
  return 'This computer';
}

function stepItem(step, index, count) {
  const condition = stepCondition(step);
  let status = null;
  if (step.kind === 'local' && step.pipeline_id) {
    const m = localModelOf(step);
    status = m ? modelStatusText(m) : 'Not on this computer yet';
  }
  return h(
    'li',
    { class: ['route-step', step.now === 'in_use' && 'in-use'] },
    h('span', { class: 'step-number', text: String(index + 1) }),
    h(
      'div',
      {},
      h('div', { class: 'quiet caption', text: stepCaption(step, index, count) }),
      h('h3', { text: stepName(step) }),
      h('div', { class: 'quiet', text: stepPlace(step) }),
      condition ? h('div', { class: ['condition', step.now !== 'in_use' && 'warn'], text: condition }) : null,
      status ? h('div', { class: 'quiet', text: status }) : null,
    ),
  );
}

function routingSection() {
  const snap = S.snapshot;
  const route = snap.route ?? {};
  const steps = route.steps ?? [];
  const refused = route.refused;
  let sentence;
  if (route.fixed) sentence = 'Set in Control: every request goes here.';
  else if (steps.length > 1) sentence = 'Strell tries these destinations in order for each new request.';
  else sentence = 'Requests from your apps go here.';
  let ruleLine = null;
  if (route.by_rule) ruleLine = `A rule set in Control sends requests to ${stepName(route.by_rule)} (${stepPlace(route.by_rule)}) right now.`;
  else if (route.rules) ruleLine = 'Rules set in Control can send a request somewhere else first.';
  const manage = steps.length > 0 || !!refused;
  const openRouting = (intent) => {
    S.routingError = null;
    render();
    openControlRouting(intent).catch((e) => {
      S.routingError = String(e);
      render();
    });
  };
  return [
    h('h1', { tabIndex: -1, text: 'Routing' }),
    h('p', { text: 'Chosen in Control. Strell applies it to each request from this computer.' }),
    refused
      ? h(
          'div',
          { class: 'note alert', role: 'alert' },
          h('h3', { class: 'warn', text: "An update couldn't be applied" }),
          h('p', { text: `Strell couldn't use the routing Control last sent${steps.length ? ', so the route below stays in use' : ''}: ${refused.reason}.` }),
        )
      : null,
    steps.length
      ? [
          h('div', { class: 'note' }, h('h3', { text: 'Applied on this device' }), h('p', { text: sentence }), ruleLine ? h('p', { text: ruleLine }) : null),
          h('ol', { class: 'route-steps' }, steps.map((s, i) => stepItem(s, i, steps.length))),
          steps.length > 1 ? h('p', { class: 'quiet', text: "If a destination can't be reached, Strell tries the next. If you're offline, cloud destinations are skipped." }) : null,
        ]
      : refused
        ? null
        : h('div', { class: 'note' }, h('h3', { text: "Routing isn't set up" }), h('p', { text: 'Requests from your apps run on this computer. You can choose a cloud model and backups in Control.' })),
    snap.device
      ? [
          h('button', { type: 'button', class: 'primary', onclick: () => openRouting(manage ? 'manage' : 'setup') }, manage ? 'Manage in Control' : 'Set up a cloud model'),
          S.routingError ? h('p', { class: 'error', text: S.routingError }) : null,
        ]
      : null,
  ];
}

// ---- Connected apps ----

function showAppNote(tool, answer) {
  const A = S.apps;
  if (!A) return;
  clearTimeout(A.noteTimer);
  const info = answer?.info ?? [];
  const notes = answer?.notes ?? [];
  if (info.length + notes.length === 0) {
    A.note = null;
    return;
  }
  A.note = { tool, info, notes };
  A.noteTimer = setTimeout(() => {
    A.note = null;
    render();
  }, APP_NOTE_MS);
}

// One app action: the answer shown as the app's note, a failure as the
// section's error, and the apps list read again before the app is free.
function appAction(row, send, { disconnecting = false } = {}) {
  const A = S.apps;
  if (A.busy.has(row.id)) return Promise.resolve(false);
  A.error = null;
  clearTimeout(A.noteTimer);
  A.note = null;
  if (disconnecting) A.disconnecting.add(row.id);
  let failed = false;
  return onceAtATime(
    A.busy,
    row.id,
    async () => {
      try {
        showAppNote(row.id, await send());
      } catch (e) {
        failed = true;
        A.error = `${row.name}: ${e}`;
      }
    },
    async () => {
      await loadTools();
      A.disconnecting.delete(row.id);
    },
  ).then(() => !failed);
}

// `lead`: this row's Connect is the section's one primary button.
function appRow(row, aliases, serves, lead = false) {
  const A = S.apps;
  const busy = A.busy.has(row.id);
  const connected = isConnected(row);
  const hidden = (words) => h('span', { class: 'visually-hidden', text: words });
  let button = null;
  switch (appButton(row)) {
    case 'turn-off':
      button = h('button', { type: 'button', disabled: busy, onclick: () => appAction(row, () => disconnectTool(row.id), { disconnecting: true }) }, 'Turn off', hidden(` ${row.name}`));
      break;
    case 'disconnect':
      button = h(
        'button',
        { type: 'button', disabled: busy, onclick: () => appAction(row, () => disconnectTool(row.id), { disconnecting: true }) },
        A.disconnecting.has(row.id) ? 'Disconnecting…' : 'Disconnect',
        hidden(` ${row.name}`),
      );
      break;
    case 'connect':
      button = h(
        'button',
        { type: 'button', class: lead && 'primary', disabled: busy || !serves, title: serves ? false : 'Start serving a model first', onclick: () => appAction(row, () => connectTool(row.id, null)) },
        busy ? 'Connecting…' : 'Connect',
        hidden(` ${row.name}`),
      );
      break;
    default:
      break;
  }
  let picker = null;
  if (showsPicker(row, aliases)) {
    const saved = aliases.includes(row.model) ? row.model : aliases[0];
    const picking = appsPicking.get(row.id);
    const chosen = picking !== undefined && aliases.includes(picking) ? picking : saved;
    const names = new Map((S.snapshot.models ?? []).filter((m) => m.alias).map((m) => [m.alias, modelName(m)]));
    const select = h(
      'select',
      {
        id: `model-${row.id}`,
        disabled: busy,
        onchange: (e) => {
          const alias = e.currentTarget.value;
          appsPicking.set(row.id, alias);
          // Done, the list shows what the app now uses: the new model, or,
          // when the change failed or waits, the earlier one.
          appAction(row, () => connectTool(row.id, alias)).then(() => {
            appsPicking.delete(row.id);
            render();
          });
        },
      },
      aliases.map((a) => h('option', { value: a, selected: a === chosen, text: names.get(a) ?? a })),
    );
    picker = h('div', { class: 'formfield picker' }, h('label', { htmlFor: `model-${row.id}`, text: `Model for ${row.name}` }), select);
  }
  const note = A.note?.tool === row.id ? A.note : null;
  return h(
    'li',
    { key: row.id, class: 'app-row' },
    h(
      'div',
      { class: 'row-head' },
      h(
        'div',
        { class: 'row-main' },
        h('h3', { text: row.name }),
        h('div', { class: ['summary', row.state === 'connected' && serves && 'good'], text: appSummary(row, serves) }),
      ),
      button,
    ),
    picker,
    row.note && connected ? h('p', { class: 'quiet', text: row.note }) : null,
    row.invitations_off && row.installed && !connected
      ? h(
          'div',
          { class: 'inline' },
          h('span', { class: 'quiet', text: `Strell doesn't offer to connect ${row.name} when it starts.` }),
          h('button', { type: 'button', class: 'text-button', disabled: busy, onclick: () => appAction(row, () => invitationsOn(row.id)) }, 'Offer again', hidden(` for ${row.name}`)),
        )
      : null,
    row.pending?.length
      ? h(
          'div',
          { class: 'note', role: 'status' },
          h('h3', { text: 'A change is waiting' }),
          row.pending.map((p) => h('p', { text: `${p}.` })),
          h('button', { type: 'button', disabled: busy, onclick: () => appAction(row, () => cancelPendingTool(row.id)) }, 'Cancel the change'),
        )
      : null,
    note
      ? h(
          'div',
          { class: 'app-note', role: 'status' },
          infoLines(note.info, row.pending).map((line) => h('p', { class: 'info', text: line })),
          note.notes.map((line) => h('p', { class: 'warn', text: line })),
        )
      : null,
  );
}

function appsSection() {
  const snap = S.snapshot;
  const A = S.apps;
  const { rows, loading, error } = S.tools;
  const aliases = servingAliases(snap);
  const serves = somethingServes(snap);
  const address = `http://localhost:${snap.serve_port}/v1`;
  let list;
  if (loading && rows.length === 0) list = h('p', { class: 'quiet', text: 'Looking for apps on this computer…' });
  else if (error && rows.length === 0) {
    list = h(
      'div',
      { class: 'note alert', role: 'alert' },
      h('h3', { text: "Couldn't read the apps on this computer" }),
      h('p', { text: error }),
      h('button', { type: 'button', onclick: () => loadTools() }, 'Try again'),
    );
  } else if (rows.length === 0) list = h('p', { text: 'This build of Strell connects no apps.' });
  else {
    const shown = rows.filter(shownApp);
    const others = rows.filter((r) => !shownApp(r));
    // One primary button in the section: the first app there is to connect.
    const lead = shown.find((r) => appButton(r) === 'connect')?.id;
    list = [
      serves
        ? null
        : h(
            'div',
            { class: 'note' },
            h('h3', { text: 'Start a model first' }),
            h('p', { text: 'Apps connect to a model Strell is serving.' }),
            h('button', { type: 'button', onclick: () => go('models') }, 'Go to models'),
          ),
      h('ul', { class: 'rows' }, shown.map((r) => appRow(r, aliases, serves, r.id === lead))),
      others.length
        ? disclosure('other-apps', h('summary', { text: `Other supported apps (${others.length} not found on this computer)` }), h('ul', { class: 'rows' }, others.map((r) => appRow(r, aliases, serves))))
        : null,
      error ? h('p', { class: 'error', role: 'alert', text: `Couldn't refresh the apps: ${error}` }) : null,
      A.error ? h('p', { class: 'error', role: 'alert', text: A.error }) : null,
    ];
  }
  return [
    h('h1', { tabIndex: -1, text: 'Connected apps' }),
    h('p', { text: 'Use your models in the apps you already have.' }),
    list,
    h(
      'div',
      { class: 'note' },
      h('h3', { text: 'Connect another app yourself' }),
      h('p', { text: 'Use this address for every model on this computer, and choose the model by the Model ID shown under it in Models. Strell loads the model a request asks for.' }),
      h(
        'div',
        { class: 'inline' },
        h('span', { class: 'code', text: address }),
        h('button', {
          type: 'button',
          class: 'text-button',
          onclick: () => copyWithNotice(address, 'Address copied', `The address: ${address}`),
        }, 'Copy address'),
      ),
    ),
  ];
}

// ---- Settings ----

// An answer to a read sent before the person's change started or ended is
// older than what the page shows, and is dropped.
function readSettings() {
  const T = S.settings;
  if (!T) return;
  const login = T.loginChanges;
  const theme = T.themeChanges;
  runAtLogin().then(
    (on) => {
      if (S.settings !== T || T.loginChanges !== login) return;
      T.login = !!on;
      T.loginError = null;
      render();
    },
    (e) => {
      if (S.settings !== T || T.loginChanges !== login) return;
      T.login = null;
      T.loginError = String(e);
      render();
    },
  );
  getTheme().then(
    (chosen) => {
      if (S.settings !== T || T.themeChanges !== theme || !THEMES.some(([id]) => id === chosen)) return;
      T.theme = chosen;
      render();
    },
    () => {},
  );
}

function changeLogin(enabled) {
  const T = S.settings;
  // The box shows the person's choice while it is made, and goes back if it fails.
  T.login = enabled;
  T.toggling = true;
  T.loginChanges++;
  render();
  setRunAtLogin(enabled).catch((e) => {
    T.login = !enabled;
    showNotice(`Couldn't change it: ${e}`);
  }).finally(() => {
    T.toggling = false;
    T.loginChanges++;
    render();
  });
}

function chooseTheme(theme) {
  const T = S.settings;
  const before = T.theme;
  T.theme = theme;
  T.themeChanges++;
  render();
  setTheme(theme).then(
    () => {
      T.themeChanges++;
    },
    (e) => {
      T.themeChanges++;
      if (S.settings !== T) return;
      // A later choice stands; only this one is undone.
      if (T.theme === theme) T.theme = before;
      showNotice(`Couldn't change the appearance: ${e}`);
      render();
    },
  );
}

function themeKey(e, index) {
  const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
  if (!step) return;
  e.preventDefault();
  const next = THEMES[(index + step + THEMES.length) % THEMES.length][0];
  chooseTheme(next);
  requestAnimationFrame(() => document.querySelector(`[data-theme-choice="${next}"]`)?.focus());
}

function deviceDetails(snap) {
  const T = S.settings;
  const device = snap.device;
  if (!device) return [h('p', { text: "This computer isn't registered yet." })];
  const updating = { set: (v) => { T.updating = v; render(); } };
  const rows = [
    [h('dt', { text: 'Name' }), h('dd', { text: nodeName(device.device_id, device.name) })],
    [
      h('dt', { text: 'Device ID' }),
      h(
        'dd',
        {},
        h('span', { class: 'code', text: device.device_id }),
        ' ',
        h('button', { type: 'button', class: 'text-button', onclick: () => copyText('Device ID', device.device_id) }, 'Copy', h('span', { class: 'visually-hidden', text: ' the device ID' })),
      ),
    ],
    [
      h('dt', { text: 'Version' }),
      h(
        'dd',
        {},
        h('span', { text: versionText(snap.version, snap.edition) }),
        snap.update_available
          ? [' ', h('button', { type: 'button', class: 'small', disabled: T.updating, onclick: () => startUpdate(updating, (e) => showNotice(`Couldn't update: ${e}`)) }, T.updating ? 'Updating…' : `Update to ${snap.update_available}`)]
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
          healthLines(health.recent, tracker.now).map((line) => [
            h(
              'p',
              { class: ['health-line', line.error ? 'error' : 'quiet'] },
              h('span', { text: line.text }),
              h('span', { class: 'quiet age', text: ` · ${line.age}` }),
            ),
            disclosure(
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

function settingsSection() {
  const snap = S.snapshot;
  const T = S.settings;
  const save = () => {
    T.diagnostics = null;
    render();
    saveDiagnostics().then(
      (path) => {
        T.diagnostics = { ok: true, text: `Saved to ${path}` };
        render();
      },
      (e) => {
        T.diagnostics = { ok: false, text: `Couldn't save diagnostics: ${e}` };
        render();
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
        onchange: (e) => changeLogin(e.target.checked),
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
            onclick: () => chooseTheme(id),
            onkeydown: (e) => themeKey(e, i),
            text: label,
          }),
        ),
      ),
    ),
    disclosure('device-details', h('summary', { text: 'Device details' }), [
      deviceDetails(snap),
      h('button', { type: 'button', class: 'text-button', onclick: () => openControl().catch(() => {}) }, 'Open Control'),
    ]),
    disclosure('logs', h('summary', { text: 'Logs and diagnostics' }), [
      h('p', { text: 'For support: the logs folder, and a diagnostics file to send.' }),
      h(
        'div',
        { class: 'inline' },
        h('button', { type: 'button', onclick: () => openLogs().catch(() => {}) }, 'Open logs folder'),
        h('button', { type: 'button', onclick: save }, 'Save diagnostics'),
      ),
      T.diagnostics ? h('p', { class: T.diagnostics.ok ? 'quiet' : 'error', role: 'status', text: T.diagnostics.text }) : null,
    ]),
    disclosure('uninstall', h('summary', { text: 'Uninstall Tarnwick Strell' }), [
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

// ---- drawing ----

let view = null;
const P = { S, render: () => render(), go, disclosure, copyText, tracker: null };

function section() {
  switch (S.section) {
    case 'models':
      return modelsSection(P);
    case 'routing':
      return routingSection();
    case 'apps':
      return appsSection();
    default:
      return settingsSection();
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
  loadTools();
  if (S.section === 'settings') readSettings();
});
followStatus(onSnapshot);
