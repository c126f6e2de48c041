// The page of the set-up window: three steps on a rail (Connect, Set up,
// Ready) from an unregistered computer to a serving model. Everything it
// knows comes from the agent's status snapshot; everything it does goes
// through the desktop commands. Nothing of it is kept when the window closes.

import { h, keptOpen, patch, watchedSet } from './render.js';
import {
  askToConfirm,
  cancelDownload,
  catalog,
  finishSetup,
  followStatus,
  OPEN_TAB_KEY,
  openControlRouting,
  openVerification,
  pageFrame,
  setServing,
  setupBegin,
  setupCancel,
  setupLeft,
  setupOpened,
  setupPathSelected,
  setupWait,
  showNotice,
  uninstall,
} from './runtime.js';
import { Brand } from './mark.js';
import {
  downloadTrouble,
  loadTrouble,
  modelName,
  modelStatusText,
  nodeName,
  onceAtATime,
  onDevice,
  quantLabel,
  shortHost,
  sizeText,
  trackDeployRequests,
} from './words.js';

const STEPS = ['Connect', 'Set up', 'Ready'];
const STILL_CONNECTING_MS = 20_000;
const NOT_FIT = " · May not fit this computer's memory";

const S = {
  step: 1,
  path: null, // null, 'local', 'cloud', 'later'
  localScreen: 'download',
  snapshot: null,
  signIn: 'idle', // 'idle', 'waiting', 'error'
  opening: false,
  grant: null,
  signInError: '',
  signInStage: 'begin', // where the last sign-in failed: 'begin' (the codes) or 'wait' (the approval)
  signInRound: 0, // raised by each sign-in and each cancel: a late answer of an earlier one is dropped
  approvalError: null,
  firstSeen: false,
  catalogue: null,
  catalogueError: null,
  selectedId: null,
  serveError: null,
  serveRequested: false,
  revisionAtCloud: null,
  routingError: null,
  disconnectedSince: null,
  chooserOpen: false,
  busy: watchedSet(() => render()),
};

// ---- what the snapshot says ----

const models = () => S.snapshot?.models ?? [];
const connected = () => S.snapshot?.transport_connected === true;
const removed = () => S.snapshot?.removed_from_control === true;
const registered = () => !!S.snapshot?.device && S.snapshot.phase !== 'needs_setup' && !removed();

function systemName() {
  const ua = navigator.userAgent;
  if (ua.includes('Mac')) return 'macOS';
  if (ua.includes('Windows')) return 'Windows';
  return 'Linux';
}

function deviceName() {
  const snap = S.snapshot;
  if (snap?.device) return nodeName(snap.device.device_id, snap.device.name);
  if (snap?.hostname) return shortHost(snap.hostname);
  return 'This computer';
}

const installedModels = () => models().filter((m) => m.installed);
const downloadingModels = () => models().filter((m) => m.progress);
const servingModels = () => models().filter((m) => m.serving);
const selectedView = () => models().find((m) => m.pipeline_id === S.selectedId) ?? null;
const selectedEntry = () => (S.catalogue ?? []).find((e) => e.model_id === S.selectedId) ?? null;

function modelToServe() {
  const view = selectedView();
  if (view?.installed) return view;
  return installedModels()[0] ?? null;
}

const isReady = () => servingModels().some((m) => m.state !== 'starting' && m.state !== 'failed');
const isStarting = () => !isReady() && servingModels().some((m) => m.state === 'starting');
const loadFailed = () => !isReady() && !isStarting() && servingModels().some((m) => m.state === 'failed');

function modelsSummary() {
  const parts = [];
  const have = installedModels().length;
  const coming = downloadingModels().length;
  if (have > 0) parts.push(`${have} downloaded`);
  if (coming > 0) parts.push(`${coming} downloading`);
  return parts.length ? parts.join(' · ') : 'None yet';
}

function servingSummary() {
  const serving = servingModels();
  if (serving.length === 0) return 'Off';
  if (serving.length === 1) return modelStatusText(serving[0], tracker.now / 1000);
  return `${serving.length} models serving`;
}

const registrationLine = () => (connected() ? 'Approved · Connected to Control' : 'Approved · Connecting to Control');
const stillConnecting = () => S.disconnectedSince != null && tracker.now - S.disconnectedSince > STILL_CONNECTING_MS;

// ---- the cloud path ----

const route = () => S.snapshot?.route ?? null;
const revisionSet = (r) => r != null && r !== 0 && r !== '';
const hasRoute = () => revisionSet(route()?.revision) && (route()?.steps?.length ?? 0) > 0;

function stepMatches(step, view) {
  if (step.pipeline_id) return step.pipeline_id === view.pipeline_id;
  return view.alias === step.model;
}

const localSteps = () => (route()?.steps ?? []).filter((s) => s.kind === 'local' && s.model);

const unreadySteps = () =>
  localSteps().filter(
    (step) => !models().some((m) => stepMatches(step, m) && m.installed && m.state !== 'failed' && (m.backup || m.serving)),
  );

function failedLoads() {
  const out = [];
  for (const step of unreadySteps()) {
    const view = models().find((m) => stepMatches(step, m) && m.installed && m.state === 'failed');
    if (view) out.push(view);
  }
  return out;
}

function failedDownloads() {
  const out = [];
  for (const step of unreadySteps()) {
    if (!step.pipeline_id) continue;
    const view = models().find(
      (m) => m.pipeline_id === step.pipeline_id && !m.installed && !m.progress && m.download_error,
    );
    if (view) out.push(view);
  }
  return out;
}

function cloudState() {
  if (route()?.refused) return 'refused';
  if (!hasRoute() || route().revision === S.revisionAtCloud) return 'waiting';
  if (unreadySteps().length > 0) return 'preparing';
  return 'ready';
}

// ---- the catalogue ----

function recommended(entry) {
  const name = String(entry.display_name ?? '')
    .toLowerCase()
    .replace(/[^a-z0-9]/g, '');
  return name.includes('gemma4') && (name.includes('xs') || name.includes('extrasmall'));
}

async function readCatalogue() {
  S.catalogueError = null;
  render();
  try {
    const list = await catalog();
    const order = list.map((entry, i) => ({ entry, i }));
    order.sort(
      (a, b) =>
        Number(recommended(b.entry)) - Number(recommended(a.entry)) ||
        Number(b.entry.fits) - Number(a.entry.fits) ||
        a.i - b.i,
    );
    S.catalogue = order.map((o) => o.entry);
    const ids = new Set(models().map((m) => m.pipeline_id));
    S.selectedId = (S.catalogue.find((e) => ids.has(e.model_id)) ?? S.catalogue[0])?.model_id ?? null;
  } catch (e) {
    S.catalogue = [];
    S.catalogueError = String(e);
  }
  render();
}

// ---- moving on ----

let focusHeading = false;

function goToStep(step) {
  S.step = step;
  focusHeading = true;
  render();
}

function choosePath(path) {
  S.path = path;
  S.localScreen = 'download';
  if (path === 'local' || path === 'cloud') setupPathSelected(path).catch(() => {});
  if (path === 'cloud') {
    S.revisionAtCloud = revisionSet(route()?.revision) ? route().revision : null;
    openRouting();
  }
  if (path === 'later') {
    setupLeft(true).catch(() => {});
    goToStep(3);
    return;
  }
  focusHeading = true;
  render();
}

function backToChoice() {
  S.path = null;
  S.localScreen = 'download';
  focusHeading = true;
  render();
}

async function openRouting() {
  S.routingError = null;
  render();
  try {
    await openControlRouting('setup');
  } catch (e) {
    S.routingError = String(e);
    render();
  }
}

function openApproval() {
  S.approvalError = null;
  const grant = S.grant;
  render();
  openVerification(grant.verification_uri_complete ?? grant.verification_uri).catch((e) => {
    S.approvalError = String(e);
    render();
  });
}

async function signIn() {
  if (S.opening) return;
  const round = ++S.signInRound;
  const current = () => round === S.signInRound;
  S.opening = true;
  // A new attempt is no failure: the note of the last one goes with its text.
  S.signIn = 'idle';
  S.signInError = '';
  render();
  let stage = 'begin';
  try {
    const grant = await setupBegin();
    if (!current()) return;
    S.grant = grant;
    S.signIn = 'waiting';
    S.opening = false;
    stage = 'wait';
    openApproval();
    await setupWait();
    if (!current()) return;
    S.signIn = 'idle';
    readCatalogue();
    S.firstSeen = true;
    goToStep(2);
  } catch (e) {
    if (!current()) return;
    S.signInError = String(e);
    S.signInStage = stage;
    S.signIn = 'error';
  } finally {
    if (current()) {
      S.opening = false;
      render();
    }
  }
}

// Calls the sign-in off: a late answer is dropped, and a wait for the
// approval under way ends, so that nothing registers afterwards.
function cancelSignIn() {
  const waiting = S.signIn === 'waiting';
  S.signInRound += 1;
  S.opening = false;
  S.signIn = 'idle';
  S.grant = null;
  S.approvalError = null;
  if (waiting) setupCancel().catch(() => {});
  focusHeading = true;
  render();
}

// What went wrong, by the step that failed and the text it failed with.
function failureKind(text, stage) {
  const t = text.toLowerCase();
  if (/didn't answer|timed out|timeout/.test(t) && (stage === 'begin' || !t.includes('authorization'))) return 'silent';
  if (/refused|unreachable|resolve|dns|network|connection|connect to|tls|certificate|reset by peer/.test(t)) return 'unreachable';
  if (stage === 'begin') return 'control';
  if (t.includes('timed out') || t.includes('expired')) return 'expired';
  if (t.includes('denied') || t.includes('declined') || t.includes('rejected')) return 'denied';
  return 'other';
}

// Each kind's title and what to do; a raw text shows only behind Details.
const FAILURES = {
  silent: ["Control didn't answer", "Control took too long to answer. Check this computer's internet connection, then try again."],
  unreachable: ["Can't reach Control", "Strell couldn't connect to Control. Check this computer's internet connection and any proxy it needs, then try again."],
  control: ["Control couldn't start the sign-in", 'Try again in a moment. If it keeps happening, ask your administrator to check Control.'],
  expired: ['Approval expired', 'Sign in again to connect this computer.'],
  denied: ["This computer wasn't approved", 'Sign in again to connect this computer.'],
  other: ["Sign-in didn't finish", 'Sign in again to connect this computer.'],
};

async function finish(section) {
  if (section) {
    try {
      localStorage.setItem(OPEN_TAB_KEY, section);
    } catch {
      // A storage that can't be written leaves the preferences on their first section.
    }
  }
  try {
    await finishSetup();
  } catch (e) {
    showNotice(`Couldn't open Strell: ${e}`);
  }
}

function startServing() {
  const model = modelToServe();
  if (!model) return;
  S.serveError = null;
  render();
  onceAtATime(S.busy, model.pipeline_id, async () => {
    try {
      await setServing(model.pipeline_id, true);
      S.serveRequested = true;
    } catch (e) {
      S.serveError = String(e);
    }
  });
}

function cancel(view) {
  onceAtATime(
    S.busy,
    view.pipeline_id,
    async () => {
      await cancelDownload(view.pipeline_id);
      tracker.forget(view.pipeline_id);
    },
  ).catch((e) => showNotice(`Couldn't cancel the download: ${e}`));
}

function confirmUninstall() {
  askToConfirm({
    title: 'Uninstall Tarnwick Strell?',
    copy:
      'This removes Tarnwick Strell from this computer. Downloaded models are deleted. Connected apps go back to ' +
      "their own settings; restart any Claude Code or Codex session that's open.",
    action: 'Uninstall Tarnwick Strell',
    danger: true,
    run: () => uninstall().catch((e) => showNotice(`Couldn't uninstall: ${e}`)),
  });
}

// What each new snapshot moves on by itself.
function onSnapshot(snapshot) {
  S.snapshot = snapshot;
  if (connected()) S.disconnectedSince = null;
  else if (registered() && S.disconnectedSince == null) S.disconnectedSince = Date.now();
  if (!S.firstSeen) {
    S.firstSeen = true;
    if (registered() && S.step === 1 && S.signIn === 'idle') {
      readCatalogue();
      goToStep(2);
    }
  }
  tracker.refresh();
  followOn();
}

function followOn() {
  if (S.step === 2 && S.path === 'cloud' && cloudState() === 'ready') {
    goToStep(3);
    return;
  }
  const model = modelToServe();
  if (S.step === 2 && S.path === 'local' && S.localScreen === 'serve' && S.serveRequested && model?.serving &&
      model.state !== 'starting') {
    S.serveRequested = false;
    goToStep(3);
    return;
  }
  render();
}

// ---- pieces ----

const button = (label, onclick, { primary = false, disabled = false, cls = null, ariaLabel = null } = {}) =>
  h(
    'button',
    {
      type: 'button',
      class: [primary ? 'primary' : null, cls],
      onclick,
      disabled,
      'aria-label': ariaLabel,
      attrs: { 'data-key': ariaLabel ?? label },
    },
    label,
  );

const note = (title, ...text) =>
  h('div', { class: 'note', role: 'status' }, h('h3', { text: title }), ...text.map((t) => (typeof t === 'string' ? h('p', { text: t }) : t)));

const alertNote = (title, ...text) =>
  h('div', { class: 'note alert', role: 'alert' }, h('h3', { text: title }), ...text.map((t) => (typeof t === 'string' ? h('p', { text: t }) : t)));

const errorLine = (text, role = 'alert') => h('p', { class: 'error', role }, text);
// The agent's own text of a trouble, behind a disclosure under its words;
// `about` names what it is about for a screen reader, where there may be more.
const rawDetails = (raw, about = null) =>
  raw
    ? h(
        'details',
        { class: 'raw' },
        h('summary', { class: 'quiet' }, 'Details', about ? h('span', { class: 'visually-hidden', text: ` for ${about}` }) : null),
        h('p', { class: 'code', text: raw }),
      )
    : null;
const quiet = (text) => h('p', { class: 'quiet', text });

const MONITOR =
  'data:image/svg+xml,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="#888" stroke-width="1.6">' +
      '<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M9 20h6M12 16v4"/></svg>',
  );

const deviceCard = () =>
  h(
    'div',
    { class: 'device' },
    h('img', { class: 'device-icon', src: MONITOR, alt: '', width: 28, height: 28 }),
    h('div', {}, h('strong', { class: 'device-name', text: deviceName() }), h('div', { class: 'device-system', text: `This computer · ${systemName()}` })),
  );

const facts = (rows) =>
  h(
    'dl',
    { class: 'data facts' },
    rows.map(([k, v]) => [h('dt', { text: k }), h('dd', { text: v })]),
  );

const heading = (text) => h('h1', { attrs: { tabindex: '-1' }, text });
const lead = (text) => h('p', { class: 'lead', text });

function connectingNote(otherwise) {
  return note('Connecting to Control', stillConnecting() ? "Still connecting. Strell keeps trying; check this computer's internet connection." : otherwise);
}

function progressBar(view, label) {
  return h('progress', { max: 100, value: view.progress?.pct ?? 0, 'aria-label': label });
}

// A button that sends the deploy request through the tracker (retry rule).
function retryButton(offerId, { primary = true, ariaLabel = null } = {}) {
  const held = tracker.requested(offerId) && !tracker.stalled(offerId);
  return button(held ? 'Requested…' : 'Retry', () => tracker.deploy({ model_id: offerId }), {
    primary,
    disabled: !connected() || held,
    ariaLabel,
  });
}

// ---- screens: { body: [...], actions: [...] } ----

function connectScreen() {
  const body = [
    heading('Connect this computer'),
    lead('Sign in to Tarnwick, then approve this computer in your browser. Strell registers it with your Dashboard.'),
    deviceCard(),
  ];
  if (S.signIn === 'waiting' && S.grant) {
    body.push(
      h(
        'div',
        { class: 'note', role: 'status' },
        h('h3', { text: 'Waiting for approval in your browser' }),
        h(
          'p',
          {},
          'Check that Control shows the code ',
          h('code', { class: 'code user-code', text: S.grant.user_code }),
          ', then approve this computer. Strell carries on here by itself.',
        ),
      ),
      h('div', { class: 'inline' }, button('Open the approval page', openApproval, { primary: true }), button('Cancel', cancelSignIn)),
    );
    if (S.approvalError) body.push(errorLine(S.approvalError));
  } else {
    if (removed()) body.push(note('This computer was removed from Control', 'Sign in to connect it again, or uninstall Tarnwick Strell.'));
    if (S.signIn === 'error') {
      const kind = failureKind(S.signInError, S.signInStage);
      const [title, advice] = FAILURES[kind];
      body.push(
        alertNote(
          title,
          advice,
          rawDetails(S.signInError),
        ),
      );
    }
    body.push(
      h(
        'div',
        { class: 'inline' },
        button(S.opening ? 'Opening your browser…' : S.signIn === 'error' ? 'Try again' : 'Sign in with Tarnwick', signIn, {
          primary: true,
          disabled: S.opening,
        }),
        S.opening ? button('Cancel', cancelSignIn) : null,
      ),
      quiet('Your browser opens to finish signing in and approve this computer.'),
    );
    if (removed()) body.push(button('Uninstall Tarnwick Strell…', confirmUninstall, { cls: 'text-button danger', disabled: S.opening }));
  }
  return { body, actions: [] };
}

function chooseScreen() {
  const choice = (title, line, path) =>
    h(
      'button',
      { type: 'button', class: 'choice', onclick: () => choosePath(path), attrs: { 'data-key': title } },
      h('strong', { text: title }),
      h('span', { class: 'muted', text: line }),
    );
  return {
    body: [
      heading('Where would you like to run AI?'),
      lead('Choose how to start. You can change this later.'),
      h(
        'div',
        { class: 'choices' },
        choice('Run a local model', "Use this computer's hardware. Works offline once downloaded.", 'local'),
        choice('Use a cloud model', 'Connect your API key in Control. Add backups if you want them.', 'cloud'),
      ),
    ],
    actions: [button('Decide later', () => choosePath('later'))],
  };
}

function cloudScreen() {
  const state = cloudState();
  const body = [
    heading(
      state === 'refused'
        ? 'Your settings need attention'
        : state === 'preparing'
          ? 'Getting your backup ready'
          : 'Choose your cloud model in Control',
    ),
    lead(
      state === 'preparing'
        ? 'Control has sent your choices. Strell is preparing the backup on this computer.'
        : 'Connect your provider, choose a model, and add any backups. You only need to enter your key once.',
    ),
    deviceCard(),
  ];
  if (!connected()) body.push(connectingNote("Your choices reach this computer once it's connected."));
  if (state === 'refused') {
    body.push(
      alertNote(
        "Couldn't apply your settings",
        route().refused.reason ?? '',
        'Change them in Control. ' + (hasRoute() ? 'Your earlier settings stay in use until then.' : ''),
      ),
    );
  } else if (state === 'preparing') {
    body.push(
      note(
        'Preparing ' + unreadySteps().map((s) => s.model).join(', '),
        'Strell downloads it if needed and keeps it ready, without you starting it.',
      ),
    );
    for (const view of failedLoads()) {
      const why = view.load_error ? ` ${loadTrouble(view.load_error)}` : '';
      body.push(
        errorLine(
          `${modelName(view)} couldn't load on this computer.${why} Check it in Models once setup finishes, or change your choices in Control.`,
        ),
        rawDetails(view.load_error, modelName(view)),
      );
    }
    for (const view of failedDownloads()) {
      const problem = tracker.problem(view.pipeline_id);
      body.push(
        errorLine(problem ?? `The download of ${modelName(view)} failed. ${downloadTrouble(view.download_error)}`),
        problem ? null : rawDetails(view.download_error, modelName(view)),
        retryButton(view.pipeline_id, { ariaLabel: `Retry ${modelName(view)}` }),
      );
    }
    for (const view of downloadingModels()) {
      body.push(
        h(
          'section',
          { class: 'download' },
          h('h2', { text: modelName(view) }),
          progressBar(view, `Downloading ${modelName(view)}`),
          h('p', { class: 'status-text', role: 'status', text: modelStatusText(view, tracker.now / 1000) }),
        ),
      );
    }
  } else {
    body.push(note('Continue in your browser', "Set up this computer's model in Control, then apply it. Strell carries on here by itself."));
  }
  if (S.routingError) body.push(errorLine(S.routingError));
  const actions = [button('Change setup choice', backToChoice)];
  if (S.revisionAtCloud != null && hasRoute() && state === 'waiting') {
    actions.push(
      button('Keep the current settings', () => {
        setupLeft(false).catch(() => {});
        goToStep(3);
      }),
    );
  }
  actions.push(button('Continue in Control', openRouting, { primary: true }));
  return { body, actions };
}

function modelBlock(entry) {
  const view = selectedView();
  const size = sizeText(entry.size_bytes);
  const block = [
    h(
      'div',
      { class: 'model-head' },
      h('h2', { text: entry.display_name }),
      recommended(entry) ? h('span', { class: 'badge', text: 'Recommended first model' }) : null,
    ),
    h('p', { class: 'muted', text: `${size} download · ${quantLabel(entry.filename_on_server)}${entry.fits ? '' : NOT_FIT}` }),
  ];
  const id = entry.model_id;
  if (view?.installed) {
    block.push(h('p', { class: 'status-line good' }, h('span', { class: 'dot good' }), 'Downloaded · Ready for the next step'));
  } else if (view?.progress) {
    block.push(
      progressBar(view, `Downloading ${entry.display_name}`),
      h('p', { class: 'status-text', role: 'status', text: modelStatusText(view, tracker.now / 1000) }),
      button('Cancel download', () => cancel(view), { cls: 'text-button', disabled: S.busy.has(view.pipeline_id) }),
    );
  } else if (view?.download_error) {
    const problem = tracker.problem(id);
    block.push(
      errorLine(problem ?? `The download failed. ${downloadTrouble(view.download_error)}`, 'status'),
      problem ? null : rawDetails(view.download_error),
      retryButton(id),
    );
  } else if (view) {
    block.push(h('p', { class: 'quiet', role: 'status', text: modelStatusText(view, tracker.now / 1000) }));
  } else if (tracker.problem(id)) {
    block.push(
      errorLine(tracker.problem(id), 'status'),
      button('Retry', () => tracker.deploy(entry), { primary: true, disabled: !connected() }),
    );
  } else if (tracker.requested(id)) {
    block.push(quiet('Requested. The download starts once Control sends it to this computer.'));
  } else {
    block.push(button('Download model', () => tracker.deploy(entry), { primary: true, disabled: !connected() }));
  }
  return h('section', { class: 'model' }, block);
}

function chooser() {
  return h(
    'details',
    { class: 'chooser', ...keptOpen(S.chooserOpen, (open) => (S.chooserOpen = open)) },
    h('summary', { text: 'Choose a different model' }),
    h(
      'select',
      {
        'aria-label': 'Tarnwick Library',
        onchange: (e) => {
          S.selectedId = e.target.value;
          render();
        },
      },
      S.catalogue.map((e) =>
        h('option', { value: e.model_id, selected: e.model_id === S.selectedId, text: `${e.display_name} · ${sizeText(e.size_bytes)}${e.fits ? '' : NOT_FIT}` }),
      ),
    ),
  );
}

function downloadScreen() {
  const body = [
    heading('Download your first model'),
    lead('Start with a small model from your Tarnwick Library. Model files stay on this computer.'),
  ];
  if (!connected()) body.push(connectingNote("You can download a model once this computer is connected."));
  const entry = selectedEntry();
  if (S.catalogue === null) {
    body.push(quiet('Reading your Tarnwick Library…'));
  } else if (S.catalogueError) {
    body.push(alertNote("Couldn't read your Tarnwick Library", S.catalogueError, button('Try again', readCatalogue)));
  } else if (entry) {
    body.push(modelBlock(entry));
    const view = selectedView();
    const mayChoose = view ? !!view.download_error && !view.progress : !tracker.requested(entry.model_id);
    if (mayChoose && S.catalogue.length > 1) body.push(chooser());
  } else {
    body.push(note('Your Tarnwick Library has no models yet', 'Add one in Control, then download it in Strell.'));
  }
  if (installedModels().length === 0 && downloadingModels().length > 0) {
    body.push(button('Finish while it downloads', () => goToStep(3), { cls: 'text-button' }));
  }
  return {
    body,
    actions: [
      button('Back', backToChoice),
      button(
        'Continue',
        () => {
          S.localScreen = 'serve';
          focusHeading = true;
          render();
        },
        { primary: true, disabled: installedModels().length === 0 },
      ),
    ],
  };
}

function serveScreen() {
  const model = modelToServe();
  const starting = !!model && (S.busy.has(model.pipeline_id) || S.serveRequested);
  const body = [heading('Start serving your model'), lead('Serving lets apps send requests to this model through Strell.')];
  if (model) {
    const up = model.serving && model.state !== 'starting' && model.state !== 'failed';
    const text = modelStatusText(model, tracker.now / 1000);
    body.push(
      h(
        'section',
        { class: 'model' },
        h('h2', { text: modelName(model) }),
        up
          ? h('p', { class: 'status-line good', role: 'status' }, h('span', { class: 'dot good' }), text)
          : h('p', { class: 'status-text', role: 'status', text }),
        model.serving && model.state === 'failed' && model.load_error ? [h('p', { class: 'error', text: loadTrouble(model.load_error) }), rawDetails(model.load_error)] : null,
      ),
    );
  }
  if (S.serveError) {
    const why = S.serveError.endsWith('.') ? S.serveError.slice(0, -1) : S.serveError;
    body.push(errorLine(`Couldn't start serving: ${why}. Try again, or finish with serving off.`));
  }
  body.push(quiet('The model loads into memory on its first request. You can change this later in its serving settings.'));
  const back = button(
    'Back',
    () => {
      S.localScreen = 'download';
      focusHeading = true;
      render();
    },
    { disabled: starting },
  );
  const actions = [back];
  if (model?.serving && !S.serveRequested) {
    actions.push(button('Continue', () => goToStep(3), { primary: true }));
  } else {
    actions.push(
      button('Do this later', () => goToStep(3)),
      button(starting ? 'Starting…' : 'Start serving', startServing, { primary: true, disabled: !model || starting }),
    );
  }
  return { body, actions };
}

function placeOf(step) {
  if (step.kind === 'cloud') return step.provider ?? 'Cloud';
  if (step.kind === 'peer') return 'Another Strell device';
  return 'This computer';
}

function readyCloudScreen() {
  const steps = route()?.steps ?? [];
  const first = steps[0]?.model;
  return {
    body: [
      heading("You're ready to go"),
      lead(first ? `Your apps can now use ${first} through Strell.` : 'Your apps can now use Strell.'),
      h(
        'ol',
        { class: 'route' },
        steps.map((s) => h('li', { text: s.model ? `${s.model} · ${placeOf(s)}` : placeOf(s) })),
      ),
      facts([
        ['Registration', registrationLine()],
        ['Routing', steps.length > 1 ? 'Applied · Backups in the order you chose' : 'Applied'],
      ]),
      button('Use your model in an app', () => finish('apps'), { primary: true }),
      quiet('You can change your models and backups later in Control.'),
    ],
  };
}

// The heading of a registered computer with nothing more to say: it is
// connected only once it is.
const registeredHeading = () => (connected() ? 'Your computer is connected' : 'Your computer is registered');

function readyLaterScreen() {
  return {
    body: [
      heading(registeredHeading()),
      lead('Choose a model whenever you\'re ready: download one in Models, or set up a cloud model from Routing in Strell.'),
      deviceCard(),
      facts([
        ['Registration', registrationLine()],
        ['Models', modelsSummary()],
      ]),
    ],
  };
}

function readyLocalScreen() {
  const [title, text] = isReady()
    ? ['Your model is ready to use', 'Use it in an app, or manage your models in Strell.']
    : isStarting()
      ? ['Your model is starting', "Strell carries on starting it after setup closes. It's ready to use once it has started."]
      : loadFailed()
        ? ["Your model couldn't load", "It's serving, but its last load failed. Open Strell to see why, and change its serving settings."]
        : installedModels().length > 0
          ? ['Your model is downloaded', "Serving is off. Start your model whenever you're ready."]
          : downloadingModels().length > 0
            ? ['Your model is downloading', "It keeps downloading after setup closes. Start serving it in Strell once it's downloaded."]
            : [registeredHeading(), 'You can download a model later in Strell or from Control.'];
  return {
    body: [
      heading(title),
      lead(text),
      deviceCard(),
      facts([
        ['Registration', registrationLine()],
        ['Models', modelsSummary()],
        ['Serving', servingSummary()],
      ]),
      isReady() ? button('Use your model in an app', () => finish('apps'), { primary: true }) : null,
      quiet("Your Dashboard shows this same computer and its models. There's nothing more to set up in Control."),
    ],
  };
}

function screen() {
  if (S.step === 1) return connectScreen();
  if (S.step === 2) {
    if (!S.path) return chooseScreen();
    if (S.path === 'cloud') return cloudScreen();
    return S.localScreen === 'download' ? downloadScreen() : serveScreen();
  }
  const shown = S.path === 'cloud' ? readyCloudScreen() : S.path === 'later' ? readyLaterScreen() : readyLocalScreen();
  const openPrimary = !isReady() && S.path !== 'cloud';
  shown.actions = [button('Open Strell', () => finish(null), { primary: openPrimary })];
  return shown;
}

function railFoot() {
  if (removed()) return 'Removed from Control';
  if (registered()) return connected() ? 'Connected to Control' : 'Connecting to Control';
  return 'Not registered yet';
}

function rail() {
  return [
    Brand({ size: 22 }),
    h(
      'ol',
      { class: 'steps' },
      STEPS.map((name, i) => {
        const n = i + 1;
        const state = n === S.step ? 'current' : n < S.step ? 'done' : 'later';
        return h(
          'li',
          { class: ['step', state], 'aria-current': n === S.step ? 'step' : null },
          h('span', { class: 'badge-number', text: String(n) }),
          h('span', { class: 'step-name', text: name }),
          state === 'done' ? h('span', { class: 'visually-hidden', text: ', done' }) : null,
        );
      }),
    ),
    h('p', { class: 'rail-foot', text: railFoot() }),
  ];
}

// ---- drawing ----

let view = null;

function render() {
  if (!view) return;
  const { body, actions = [] } = screen();
  patch(view.top, rail());
  patch(
    view.content,
    h('div', { class: 'content' }, body),
    h('footer', { class: 'bar' }, h('span', { class: 'caption', text: `Step ${S.step} of 3` }), h('div', { class: 'actions' }, actions)),
  );
  if (focusHeading) {
    focusHeading = false;
    requestAnimationFrame(() => view.content.querySelector('h1')?.focus());
  }
}

const tracker = trackDeployRequests(
  () => connected(),
  () => models().filter(onDevice).map((m) => m.pipeline_id),
  () => render(),
);
view = pageFrame('setup', ['nav', { class: 'rail', 'aria-label': 'Setup steps' }]);
view.content.classList.add('body');
render();
setupOpened().catch(() => {});
followStatus(onSnapshot);
