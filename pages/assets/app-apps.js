// The Connected apps section of the preferences page: the coding tools on this
// computer with their connection, the model each uses and the changes waiting
// for them, and the address for connecting another app by hand.
// `P` is the page: { S, render, go, disclosure, copyText, copyWithNotice, startUpdate, tracker }.

import { h, watchedSet } from './render.js';
import { cancelPendingTool, connectTool, disconnectTool, invitationsOn, tools } from './runtime.js';
import { modelName, onceAtATime } from './words.js';
import { appButton, appSummary, infoLines, isConnected, servingAliases, shownApp, showsPicker, somethingServes } from './prefs-words.js';

const APP_NOTE_MS = 20_000;

// The apps' busy marks outlive the section, as the models' do: an action
// still running when the person leaves and comes back keeps its app held.
let busy = null;
const disconnecting = new Set();
// The model each app is being moved to, shown in its list while the change
// and the reload after it run.
const movingTo = new Map();

// The section's state, made afresh each time the section is shown.
export function appsState(render) {
  busy ??= watchedSet(render);
  return { busy, disconnecting, error: null, note: null, noteTimer: null };
}

// ---- the apps list ----

// The list belongs to the page, not the section (Models reads from it which
// app uses a model): read again whenever the models served, the connections
// or the routing change, and when the window is shown.
export function loadTools(P) {
  const number = ++P.S.toolLoads;
  P.S.tools.loading = true;
  P.render();
  return tools().then(
    (rows) => {
      if (number !== P.S.toolLoads) return;
      P.S.tools.rows = rows ?? [];
      P.S.tools.error = null;
      P.S.tools.loading = false;
      P.render();
    },
    (e) => {
      if (number !== P.S.toolLoads) return;
      P.S.tools.error = String(e);
      P.S.tools.loading = false;
      P.render();
    },
  );
}

function toolsKey(snap) {
  const aliases = (snap.models ?? []).filter((m) => m.serving && m.alias).map((m) => m.alias).join(',');
  return `${aliases}|${snap.connect_revision ?? 0}|${snap.routing?.revision ?? ''}`;
}

export function followTools(P) {
  const key = toolsKey(P.S.snapshot);
  if (key === P.S.toolsKey) return;
  P.S.toolsKey = key;
  loadTools(P);
}

// ---- the section ----

function showAppNote(P, tool, answer) {
  const A = P.S.apps;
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
    P.render();
  }, APP_NOTE_MS);
}

// One app action: the answer shown as the app's note, a failure as the
// section's error, and the apps list read again before the app is free.
function appAction(P, row, send, { disconnecting = false } = {}) {
  const A = P.S.apps;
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
        showAppNote(P, row.id, await send());
      } catch (e) {
        failed = true;
        A.error = `${row.name}: ${e}`;
      }
    },
    async () => {
      await loadTools(P);
      A.disconnecting.delete(row.id);
    },
  ).then(() => !failed);
}

// `lead`: this row's Connect is the section's one primary button.
function appRow(P, row, aliases, serves, lead = false) {
  const A = P.S.apps;
  const busy = A.busy.has(row.id);
  const connected = isConnected(row);
  const hidden = (words) => h('span', { class: 'visually-hidden', text: words });
  let button = null;
  switch (appButton(row)) {
    case 'turn-off':
      button = h('button', { type: 'button', disabled: busy, onclick: () => appAction(P, row, () => disconnectTool(row.id), { disconnecting: true }) }, 'Turn off', hidden(` ${row.name}`));
      break;
    case 'disconnect':
      button = h(
        'button',
        { type: 'button', disabled: busy, onclick: () => appAction(P, row, () => disconnectTool(row.id), { disconnecting: true }) },
        A.disconnecting.has(row.id) ? 'Disconnecting…' : 'Disconnect',
        hidden(` ${row.name}`),
      );
      break;
    case 'connect':
      button = h(
        'button',
        { type: 'button', class: lead && 'primary', disabled: busy || !serves, title: serves ? false : 'Start serving a model first', onclick: () => appAction(P, row, () => connectTool(row.id, null)) },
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
    const picking = movingTo.get(row.id);
    const chosen = picking !== undefined && aliases.includes(picking) ? picking : saved;
    const names = new Map((P.S.snapshot.models ?? []).filter((m) => m.alias).map((m) => [m.alias, modelName(m)]));
    const select = h(
      'select',
      {
        id: `model-${row.id}`,
        disabled: busy,
        onchange: (e) => {
          const alias = e.currentTarget.value;
          movingTo.set(row.id, alias);
          // Done, the list shows what the app now uses: the new model, or,
          // when the change failed or waits, the earlier one.
          appAction(P, row, () => connectTool(row.id, alias)).then(() => {
            movingTo.delete(row.id);
            P.render();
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
          h('button', { type: 'button', class: 'text-button', disabled: busy, onclick: () => appAction(P, row, () => invitationsOn(row.id)) }, 'Offer again', hidden(` for ${row.name}`)),
        )
      : null,
    row.pending?.length
      ? h(
          'div',
          { class: 'note', role: 'status' },
          h('h3', { text: 'A change is waiting' }),
          row.pending.map((p) => h('p', { text: `${p}.` })),
          h('button', { type: 'button', disabled: busy, onclick: () => appAction(P, row, () => cancelPendingTool(row.id)) }, 'Cancel the change'),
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

export function appsSection(P) {
  const snap = P.S.snapshot;
  const A = P.S.apps;
  const { rows, loading, error } = P.S.tools;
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
      h('button', { type: 'button', onclick: () => loadTools(P) }, 'Try again'),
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
            h('button', { type: 'button', onclick: () => P.go('models') }, 'Go to models'),
          ),
      h('ul', { class: 'rows' }, shown.map((r) => appRow(P, r, aliases, serves, r.id === lead))),
      others.length
        ? P.disclosure('other-apps', h('summary', { text: `Other supported apps (${others.length} not found on this computer)` }), h('ul', { class: 'rows' }, others.map((r) => appRow(P, r, aliases, serves))))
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
          onclick: () => P.copyWithNotice(address, 'Address copied', `The address: ${address}`),
        }, 'Copy address'),
      ),
    ),
  ];
}
