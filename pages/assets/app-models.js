// The Models section of the preferences page: the models on this device with
// their download, serving and load state and a serving settings panel each,
// and the "Available to download" view of the organisation's library.
// `P` is the page: { S, render, go, disclosure, copyText, copyWithNotice, startUpdate, tracker }.

import { h, watchedSet } from './render.js';
import {
  askToConfirm,
  cancelDownload,
  catalog,
  modelContextChoices,
  openControl,
  removeModel,
  setModelSettings,
  setServing,
  showNotice,
} from './runtime.js';
import {
  downloadTrouble,
  loadTrouble,
  modelName,
  modelStatusText,
  onceAtATime,
  onDevice,
  partlyOnCpu,
  quantLabel,
  memoryText,
  sizeText,
  statusDot,
  tokensText,
} from './words.js';
import { estimateText, formDiffers, formOf, panelFigures, tickIndexes } from './prefs-words.js';

const SETTLE_MS = 600;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The busy sets outlive the section: a removal or serving change still
// running when the person leaves Models and comes back keeps its buttons held.
let busy = null;
// So do the serving settings panels, with the values the person has changed
// and not applied; their choices are read again when the section comes back.
let panels = null;

// The section's state, made afresh each time the section is shown.
export function modelsState(render) {
  busy ??= { serving: watchedSet(render), removal: watchedSet(render) };
  panels ??= new Map();
  for (const panel of panels.values()) panel.key = null;
  return {
    catalogueOpen: false,
    catalogue: null,
    catalogueError: null,
    showTooLarge: false,
    servingBusy: busy.serving,
    removalBusy: busy.removal,
    panels, // pipeline_id -> panel state
  };
}

const models = (P) => P.S.snapshot?.models ?? [];
const connected = (P) => P.S.snapshot?.transport_connected === true;

// What tells one model's disclosure from the next one's to a screen reader.
const forModel = (m) => h('span', { class: 'visually-hidden', text: ` for ${modelName(m)}` });

// ---- the serving settings panel ----

// What the panel watches of the other serving models: a new text reads the
// choices again.
function othersKey(P, pid) {
  return models(P)
    .filter((m) => m.pipeline_id !== pid && m.serving && m.settings)
    .map((m) => `${m.pipeline_id}:${m.context ?? ''}:${m.settings.fit_more_context ? 'true' : 'false'}`)
    .join(',');
}

function loadChoices(P, panel) {
  const number = ++panel.loads;
  modelContextChoices(panel.pid).then(
    (choices) => {
      if (number !== panel.loads) return;
      panel.choices = choices ?? 'none';
      P.render();
    },
    () => {
      if (number !== panel.loads || panel.choices !== 'unread') return;
      panel.choices = 'none';
      P.render();
    },
  );
}

// Makes the panels of the installed models with settings, drops those of
// models gone, and reads the choices again where the other models changed.
export function followPanels(P) {
  const M = P.S.models;
  const present = new Set();
  for (const m of models(P)) {
    if (!m.installed || !m.settings) continue;
    present.add(m.pipeline_id);
    let panel = M.panels.get(m.pipeline_id);
    const key = othersKey(P, m.pipeline_id);
    if (!panel) {
      panel = { pid: m.pipeline_id, choices: 'unread', loads: 0, form: formOf(m.settings), applying: false, result: null, key };
      M.panels.set(m.pipeline_id, panel);
      loadChoices(P, panel);
    } else if (panel.key !== key) {
      panel.key = key;
      loadChoices(P, panel);
    }
  }
  for (const pid of [...M.panels.keys()]) if (!present.has(pid)) M.panels.delete(pid);
}

function otherName(P, pid) {
  const m = models(P).find((v) => v.pipeline_id === pid);
  return m ? modelName(m) : pid;
}

async function apply(P, m, panel) {
  panel.applying = true;
  panel.result = null;
  P.render();
  try {
    await setModelSettings(m.pipeline_id, {
      context: panel.form.context,
      fit_more_context: panel.form.fit,
      keep_loaded: panel.form.keep,
    });
    panel.result = {
      ok: true,
      text: m.serving
        ? 'Applied. Strell reloads the model with these settings on its next request.'
        : 'Applied. Used when it next serves.',
    };
  } catch (e) {
    panel.result = { ok: false, text: `Not applied: ${e}` };
  }
  panel.applying = false;
  P.render();
}

// Where step `i` of `n` lies along the slider, from 0 to 1: the stylesheet
// turns it into the thumb's centre, so that marks and fill line up with it.
const along = (i, n) => String(n > 1 ? i / (n - 1) : 0);

function slider(P, m, panel, figures) {
  const steps = panel.choices.steps;
  return h('input', {
    type: 'range',
    id: `context-${m.pipeline_id}`,
    class: 'context-slider',
    min: 0,
    max: steps.length - 1,
    step: 1,
    value: figures.position,
    'aria-valuetext': figures.label,
    style: { '--at': along(figures.position, steps.length) },
    oninput: (e) => {
      const step = panel.choices.steps?.[Number(e.currentTarget.value)];
      if (!step) return;
      panel.form.context = step.tokens;
      P.render();
    },
  });
}

function estimate(P, choices, figures) {
  if (figures.context == null || figures.total == null || figures.shownTotal == null) return null;
  const scale = Math.max(choices.budget, figures.shownTotal) || 1;
  const share = (bytes) => `${(bytes / scale) * 100}%`;
  const names = figures.others.map((o) => otherName(P, o.pipeline_id));
  const parts = [];
  if (figures.allFit) for (const o of figures.others) parts.push(h('span', { class: 'part other', style: { width: share(o.bytes) } }));
  parts.push(h('span', { class: ['part', 'weights', figures.allFit && 'after-other'], style: { width: share(choices.weights) } }));
  parts.push(h('span', { class: ['part', 'context', figures.overBudget && 'over'], style: { width: share(figures.context) } }));
  return [
    h('div', { class: 'row-line' }, h('strong', { text: 'Estimated memory' }), h('span', { text: `${memoryText(figures.shownTotal)} / ${memoryText(choices.budget)}` })),
    h('div', { class: 'bar' }, parts),
    h(
      'div',
      { class: 'legend' },
      h('span', { text: `Model ${memoryText(choices.weights)}` }),
      h('span', { text: `Context ${memoryText(figures.context)}` }),
      figures.allFit ? figures.others.map((o, i) => h('span', { text: `${names[i]} ${memoryText(o.bytes)}` })) : null,
    ),
    h('p', { class: ['quiet', 'estimate', figures.overBudget && 'warn'], text: estimateText(choices, figures, names) }),
    figures.others.length > 0 && !figures.allFit && !figures.overBudget
      ? h('p', {
          class: 'quiet warn',
          text: `It won't stay loaded next to ${names.join(' and ')}: they take turns, and a request to the one not loaded waits while it loads.`,
        })
      : null,
  ];
}

// A check box with a bold title, which names it, and a line that describes it.
function checkRow(id, cls, checked, set, P, title, about) {
  return h(
    'label',
    { class: cls },
    h('input', {
      type: 'checkbox',
      checked,
      'aria-labelledby': `${id}-title`,
      'aria-describedby': `${id}-about`,
      onchange: (e) => {
        set(e.target.checked);
        P.render();
      },
    }),
    h('span', {}, h('strong', { id: `${id}-title`, text: title }), h('span', { class: 'quiet block', id: `${id}-about`, text: about })),
  );
}

function servingSettingsPanel(P, m) {
  const panel = P.S.models.panels.get(m.pipeline_id);
  if (!panel) return null;
  const differs = formDiffers(panel.form, m.settings);
  const summary = h(
    'summary',
    {},
    h('span', { class: 'ink', text: 'Serving settings' }),
    forModel(m),
    differs ? h('span', { class: 'unsaved', text: 'Unsaved changes' }) : null,
  );
  const choices = panel.choices;
  let body;
  if (choices === 'unread') body = [h('p', { class: 'quiet', text: 'Reading the model…' })];
  else if (choices === 'none' || !choices.steps?.length) {
    body = [h('p', { class: 'quiet', text: "This model's file doesn't give its context length, so its settings can't be changed here." })];
  } else {
    const figures = panelFigures(m, choices, panel.form);
    const steps = choices.steps;
    const ticks = tickIndexes(steps.length).map((i) =>
      h('span', { class: 'tick', style: { '--at': along(i, steps.length) }, text: tokensText(steps[i].tokens) }),
    );
    let autoLine;
    if (figures.fromControl) autoLine = h('p', { class: 'quiet', text: 'Set in Control. Moving the slider sets it on this device instead.' });
    else if (panel.form.context == null) autoLine = h('p', { class: 'quiet', text: "Strell picks the length that fits this device's memory." });
    else
      autoLine = h(
        'button',
        {
          class: 'text-button',
          type: 'button',
          onclick: () => {
            panel.form.context = null;
            P.render();
            // The link goes with the choice it offered: the focus stays on
            // the slider it changed rather than falling to the page.
            document.getElementById(`context-${m.pipeline_id}`)?.focus();
          },
        },
        'Use Auto',
      );
    const others = figures.others.length > 0;
    let status;
    if (panel.applying) status = 'Applying…';
    else if (panel.result) status = panel.result.text;
    else if (differs) status = 'Changes not applied';
    else status = 'Settings applied';
    body = [
      h(
        'div',
        { class: 'panel' },
        h(
          'div',
          { class: 'context-side' },
          h('div', { class: 'row-line' }, h('label', { htmlFor: `context-${m.pipeline_id}` }, h('strong', { text: 'Context length' })), h('span', { class: 'context-label', text: figures.label })),
          h('p', { class: 'quiet', text: 'How much text the model can work with at once. Longer context uses more memory.' }),
          slider(P, m, panel, figures),
          h('div', { class: 'ticks' }, ticks),
          autoLine,
        ),
        h('div', { class: 'estimate-side' }, estimate(P, choices, figures)),
        checkRow(`keep-${m.pipeline_id}`, 'check wide', panel.form.keep, (on) => (panel.form.keep = on), P, 'Keep loaded',
          'Reduce the wait on the first request. Uses memory while loaded. Other models and memory limits can affect whether it stays loaded.'),
        panel.form.keep && others && !figures.allFit
          ? h('p', { class: 'quiet warn wide', text: 'With the other models serving, it still takes turns with them.' })
          : null,
        P.disclosure(`advanced-${m.pipeline_id}`, h('summary', {}, 'Advanced memory settings', forModel(m)), [
          checkRow(`fit-${m.pipeline_id}`, 'check', panel.form.fit, (on) => (panel.form.fit = on), P, 'Fit more context',
            'Use 8-bit context memory to fit more text, with a possible quality trade-off.'),
        ], 'wide'),
        h(
          'div',
          { class: 'actions-line wide' },
          h('span', { class: ['quiet', panel.result && !panel.result.ok && 'error'], role: 'status', text: status }),
          h(
            'span',
            { class: 'inline' },
            h('button', { type: 'button', disabled: !differs || panel.applying, onclick: () => { panel.form = formOf(m.settings); panel.result = null; P.render(); } }, 'Discard changes'),
            h('button', { type: 'button', class: 'primary', disabled: !differs || panel.applying, onclick: () => apply(P, m, panel) }, panel.applying ? 'Applying…' : 'Apply'),
          ),
        ),
      ),
    ];
  }
  return P.disclosure(`serving-${m.pipeline_id}`, summary, body);
}

// ---- the model list ----

function toggleServing(P, m) {
  const serve = !m.serving;
  onceAtATime(P.S.models.servingBusy, m.pipeline_id, async () => {
    try {
      await setServing(m.pipeline_id, serve);
      if (!serve) showNotice('Serving stopped.');
    } catch (e) {
      showNotice(serve ? `Couldn't start serving: ${e}` : `Couldn't stop serving: ${e}`);
    }
  });
}

function remove(P, m) {
  const user = m.alias ? P.S.tools.rows.find((r) => r.state === 'connected' && r.model === m.alias) : null;
  if (user) {
    askToConfirm({
      title: 'Remove this model?',
      copy: `${user.name} uses ${modelName(m)}. Choose another model for it, or disconnect it, first.`,
      action: 'Manage connected apps',
      run: () => P.go('apps'),
    });
    return;
  }
  askToConfirm({
    title: 'Remove this model?',
    copy: 'This stops serving it and removes its download from this device. It stays in your Tarnwick Library, so you can download it again.',
    action: 'Remove download',
    danger: true,
    run: () =>
      onceAtATime(
        P.S.models.removalBusy,
        m.pipeline_id,
        () => removeModel(m.pipeline_id).catch((e) => showNotice(`Couldn't remove it: ${e}`)),
        () => pause(SETTLE_MS),
      ),
  });
}

function cancel(P, m) {
  onceAtATime(
    P.S.models.removalBusy,
    m.pipeline_id,
    async () => {
      try {
        await cancelDownload(m.pipeline_id);
        P.tracker.forget(m.pipeline_id);
      } catch (e) {
        showNotice(`Couldn't cancel the download: ${e}`);
      }
    },
    () => pause(SETTLE_MS),
  );
}

function actionButton(P, m) {
  const M = P.S.models;
  const name = modelName(m);
  const hidden = h('span', { class: 'visually-hidden', text: ` ${name}` });
  if (m.progress) {
    return h('button', { type: 'button', class: 'action', 'data-key': `cancel-${m.pipeline_id}`, disabled: M.removalBusy.has(m.pipeline_id), onclick: () => cancel(P, m) }, 'Cancel download', hidden);
  }
  if (m.installed) {
    const starting = m.serving && m.state === 'starting';
    const text = starting ? 'Starting…' : m.serving ? 'Stop serving' : 'Start serving';
    return h(
      'button',
      { type: 'button', class: ['action', !m.serving && 'primary'], 'data-key': `serve-${m.pipeline_id}`, disabled: M.servingBusy.has(m.pipeline_id) || starting, onclick: () => toggleServing(P, m) },
      text,
      hidden,
    );
  }
  if (m.download_error) {
    const held = P.tracker.requested(m.pipeline_id) && !P.tracker.stalled(m.pipeline_id);
    return h(
      'button',
      { type: 'button', class: 'action primary', 'data-key': `retry-${m.pipeline_id}`, disabled: !connected(P) || held, onclick: () => P.tracker.deploy({ model_id: m.pipeline_id }) },
      'Retry download',
      hidden,
    );
  }
  return null;
}

function copyModelId(P, m) {
  return h('button', { type: 'button', class: 'text-button', onclick: () => P.copyText('Model ID', m.alias) }, 'Copy', h('span', { class: 'visually-hidden', text: ` the Model ID of ${modelName(m)}` }));
}

function modelRow(P, m) {
  const M = P.S.models;
  const name = modelName(m);
  // The trouble in words for the person, the agent's own text behind a
  // disclosure beside it.
  let error = null;
  if (m.state === 'failed' && m.load_error) error = { text: loadTrouble(m.load_error), raw: m.load_error };
  else if (!m.installed && !m.progress && m.download_error) {
    const problem = P.tracker.problem(m.pipeline_id);
    error = problem ? { text: problem, raw: null } : { text: downloadTrouble(m.download_error), raw: m.download_error };
  }
  const details = [
    m.alias ? [h('dt', { text: 'Model ID' }), h('dd', {}, h('span', { class: 'code', text: m.alias }), ' ', copyModelId(P, m))] : null,
    [h('dt', { text: 'File' }), h('dd', {}, h('span', { class: 'code', text: m.model_name }))],
    m.size_bytes != null ? [h('dt', { text: 'Size' }), h('dd', { text: sizeText(m.size_bytes) })] : null,
    m.serving && m.context != null ? [h('dt', { text: 'Context' }), h('dd', { text: `${tokensText(m.context)} tokens` })] : null,
    partlyOnCpu(m) ? [h('dt', { text: 'GPU' }), h('dd', { text: `${m.layers_on_gpu} of ${m.layers} layers on the GPU` })] : null,
  ];
  return h(
    'li',
    { key: m.pipeline_id, class: 'model-row' },
    h(
      'div',
      { class: 'row-head' },
      h(
        'div',
        { class: 'row-main' },
        h('div', { class: 'row-title' }, h('span', { class: ['dot', statusDot(m)] }), h('h3', { text: name })),
        h('div', { class: 'quiet status-line', text: modelStatusText(m, P.tracker.now / 1000) }),
        m.serving && m.alias ? h('div', { class: 'inline model-id' }, h('span', { class: 'quiet', text: 'Model ID' }), h('span', { class: 'code', text: m.alias }), copyModelId(P, m)) : null,
        error ? h('div', { class: 'error', text: error.text }) : null,
        error?.raw ? P.disclosure(`raw-${m.pipeline_id}`, h('summary', { class: 'quiet' }, 'Details', forModel(m)), h('p', { class: 'code', text: error.raw }), 'raw') : null,
      ),
      actionButton(P, m),
    ),
    m.progress ? h('progress', { max: 100, value: m.progress.pct ?? 0, 'aria-label': `Downloading ${name}` }) : null,
    h(
      'div',
      { class: 'disclosures' },
      m.installed && m.settings ? servingSettingsPanel(P, m) : null,
      P.disclosure(`details-${m.pipeline_id}`, h('summary', {}, 'Model details', forModel(m)), [
        h('dl', { class: 'data' }, details),
        m.progress
          ? null
          : h('button', { type: 'button', class: 'text-button danger', disabled: M.removalBusy.has(m.pipeline_id), onclick: () => remove(P, m) }, 'Remove download'),
      ]),
    ),
  );
}

function modelList(P) {
  const snap = P.S.snapshot;
  const list = models(P);
  return [
    h(
      'div',
      { class: 'section-head' },
      h('div', {}, h('h1', { tabIndex: -1, text: 'Your models' }), h('p', { text: "Models available to apps on this computer. Strell loads them when they're needed." })),
      h('button', { type: 'button', onclick: () => openCatalogue(P) }, 'Add model'),
    ),
    snap.serving_via
      ? h('div', { class: 'note' }, h('h3', { text: `Serving through ${snap.serving_via}` }), h('p', { text: 'No model serves on this device, so apps connect to that model, and their requests leave this device.' }))
      : null,
    list.length === 0
      ? h(
          'div',
          { class: 'empty' },
          h('h2', { text: 'No models downloaded' }),
          h('p', { text: 'Choose a model from your Tarnwick Library, or send one to this device from Control.' }),
          h('button', { type: 'button', class: 'primary', onclick: () => openCatalogue(P) }, 'Choose a model'),
        )
      : h('ul', { class: 'rows' }, list.map((m) => modelRow(P, m))),
    h(
      'div',
      { class: 'footer-lines' },
      h('div', { class: 'row-line' }, h('span', { text: 'Use a serving model in an app on this computer.' }), h('button', { type: 'button', class: 'text-button', onclick: () => P.go('apps') }, 'Manage connected apps')),
      h('div', { class: 'row-line' }, h('span', { text: 'Manage this same device from your Dashboard.' }), h('button', { type: 'button', class: 'text-button', onclick: () => openControl().catch(() => {}) }, 'Open Control')),
    ),
  ];
}

// ---- the catalogue ----

function readCatalogue(P) {
  const M = P.S.models;
  M.catalogueError = null;
  P.render();
  catalog().then(
    (entries) => {
      M.catalogue = entries ?? [];
      P.render();
    },
    (e) => {
      M.catalogue = [];
      M.catalogueError = String(e);
      P.render();
    },
  );
}

function openCatalogue(P) {
  P.S.models.catalogueOpen = true;
  readCatalogue(P);
}

function offerRow(P, entry) {
  const problem = P.tracker.problem(entry.model_id);
  const held = P.tracker.requested(entry.model_id);
  const text = problem ? 'Retry' : held ? 'Requested…' : connected(P) ? 'Download' : 'Connecting…';
  return h(
    'li',
    { key: entry.model_id, class: 'offer-row' },
    h(
      'div',
      { class: 'row-main' },
      h('h3', { text: entry.display_name }),
      h('div', { class: 'quiet', text: `${sizeText(entry.size_bytes)} · ${quantLabel(entry.filename_on_server)}` + (entry.fits ? '' : " · May not fit this device's memory") }),
      problem ? h('div', { class: 'error', role: 'status', text: problem }) : null,
    ),
    h(
      'button',
      { type: 'button', class: 'action primary', disabled: !connected(P) || (held && !P.tracker.stalled(entry.model_id)), onclick: () => P.tracker.deploy(entry) },
      text,
      h('span', { class: 'visually-hidden', text: ` ${entry.display_name}` }),
    ),
  );
}

function catalogueView(P) {
  const M = P.S.models;
  const here = new Set(models(P).filter(onDevice).map((m) => m.pipeline_id));
  const body = [];
  if (M.catalogue === null) body.push(h('p', { class: 'quiet', text: 'Reading your Tarnwick Library…' }));
  else if (M.catalogueError) {
    body.push(
      h('div', { class: 'note alert', role: 'alert' }, h('p', { class: 'error', text: `Couldn't read your Tarnwick Library: ${M.catalogueError}` }), h('button', { type: 'button', onclick: () => readCatalogue(P) }, 'Try again')),
    );
  } else {
    const left = M.catalogue.filter((e) => !here.has(e.model_id));
    if (left.length === 0) body.push(h('p', { text: 'Every model in your Tarnwick Library is already on this device.' }));
    else {
      const tooLarge = left.filter((e) => !e.fits);
      if (tooLarge.length === left.length) body.push(h('p', { text: "None of the available models fits this device's memory." }));
      body.push(h('ul', { class: 'rows' }, left.filter((e) => e.fits || M.showTooLarge).map((e) => offerRow(P, e))));
      if (tooLarge.length > 0) {
        body.push(
          h(
            'button',
            { type: 'button', class: 'text-button', onclick: () => { M.showTooLarge = !M.showTooLarge; P.render(); } },
            M.showTooLarge ? 'Hide models too large for this device' : `Show ${tooLarge.length} too large for this device`,
          ),
        );
      }
    }
  }
  return [
    h(
      'div',
      { class: 'section-head' },
      h('div', {}, h('h1', { tabIndex: -1, text: 'Available to download' }), h('p', { text: 'Models from your Tarnwick Library that this device can run.' })),
      h('button', { type: 'button', onclick: () => { M.catalogueOpen = false; P.render(); } }, 'Back to models'),
    ),
    // The note above the section says it is connecting; this says what that means here.
    connected(P) ? null : h('p', { class: 'quiet', role: 'status', text: 'Downloads are available once this device is connected.' }),
    models(P)
      .filter((m) => m.progress)
      .map((m) =>
        h(
          'div',
          { class: 'note' },
          h('h3', { text: `Downloading ${modelName(m)}` }),
          h('progress', { max: 100, value: m.progress.pct ?? 0, 'aria-label': `Downloading ${modelName(m)}` }),
          h('div', { class: 'row-line' }, h('span', { class: 'quiet', text: modelStatusText(m) }), h('button', { type: 'button', class: 'text-button', disabled: M.removalBusy.has(m.pipeline_id), onclick: () => cancel(P, m) }, 'Cancel')),
        ),
      ),
    body,
  ];
}

export function modelsSection(P) {
  return P.S.models.catalogueOpen ? catalogueView(P) : modelList(P);
}
