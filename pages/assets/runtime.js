// The pages' shared runtime: the page side of every desktop command, the
// events the shell sends, following the agent's status, the notice line, the
// confirmation dialog, the page's theme and the frame every page has. Pages
// reach the program only through the command bridge and these events.

import { cell, h, mount } from './render.js';

// The section the preferences page shows when another page opens it.
export const OPEN_TAB_KEY = 'tarnwick.openTab';

// ---- commands ----

// Calls a command by name with its argument object (camelCase keys). Resolves
// to the command's result; rejects with the error's text, unchanged.
export async function invoke(command, args = {}) {
  const bridge = globalThis.webkit?.messageHandlers?.strell;
  if (!bridge) throw 'the desktop bridge is not available';
  const answer = await bridge.postMessage({ cmd: command, args });
  if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
  return answer?.ok ?? null;
}

export const status = () => invoke('status');
export const setServing = (pipelineId, serve) => invoke('set_serving', { pipelineId, serve });
export const removeModel = (pipelineId) => invoke('remove_model', { pipelineId });
export const modelContextChoices = (pipelineId) => invoke('model_context_choices', { pipelineId });
export const setModelSettings = (pipelineId, settings) => invoke('set_model_settings', { pipelineId, settings });
export const cancelDownload = (pipelineId) => invoke('cancel_download', { pipelineId });
export const openControl = () => invoke('open_control');
export const openControlRouting = (intent) => invoke('open_control_routing', { intent });
export const openLogs = () => invoke('open_logs');
export const saveDiagnostics = () => invoke('save_diagnostics');
export const openWorkspace = () => invoke('open_workspace');
export const openSetup = () => invoke('open_setup');
export const openPreferences = () => invoke('open_preferences');
export const getTheme = () => invoke('get_theme');
export const setTheme = (theme) => invoke('set_theme', { theme });
export const openVerification = (url) => invoke('open_verification', { url });
export const finishSetup = () => invoke('finish_setup');
export const setupOpened = () => invoke('setup_opened');
export const setupPathSelected = (path) => invoke('setup_path_selected', { path });
export const setupLeft = (deferred) => invoke('setup_left', { deferred });
export const quit = () => invoke('quit_app');
export const applyUpdate = () => invoke('apply_update');
export const runAtLogin = () => invoke('run_at_login');
export const setRunAtLogin = (enabled) => invoke('set_run_at_login', { enabled });
export const uninstall = () => invoke('uninstall_device');
export const setupBegin = () => invoke('setup_begin');
export const setupWait = () => invoke('setup_wait');
export const setupCancel = () => invoke('setup_cancel');
export const catalog = () => invoke('catalog');
export const requestDeploy = (modelId) => invoke('request_deploy', { modelId });
export const tools = () => invoke('tools');
export const connectTool = (tool, model) => invoke('connect_tool', { tool, model });
export const disconnectTool = (tool) => invoke('disconnect_tool', { tool });
export const cancelPendingTool = (tool) => invoke('cancel_pending_tool', { tool });
export const invitationsOn = (tool) => invoke('invitations_on', { tool });

// ---- events ----

const listeners = new Map();

// Calls `handler` with the payload of each event of that name; returns the
// function that stops it.
export function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(handler);
  return () => listeners.get(event)?.delete(handler);
}

// The one function the shell runs in a page to hand it an event.
Object.defineProperty(globalThis, 'strellEvent', {
  value: (event, payload) => {
    for (const handler of [...(listeners.get(event) ?? [])]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
  },
  configurable: false,
  writable: false,
});

// Hands `onSnapshot` the agent's status: once from the `status` command
// (a failure is ignored: the first event comes soon), then every `status`
// event. Each replaces the page's copy whole. An answer that arrives after
// an event is older than it and is dropped.
export function followStatus(onSnapshot) {
  let eventSeen = false;
  status().then(
    (snapshot) => {
      if (!eventSeen) onSnapshot(snapshot);
    },
    () => {},
  );
  return listen('status', (snapshot) => {
    eventSeen = true;
    onSnapshot(snapshot);
  });
}

// ---- the notice line ----

export const NOTICE_MS = 4500;
export const notice = cell('');
let noticeTimer = null;

// Shows `text` in the notice line for 4500 ms; a new notice replaces the
// shown one and starts the time again.
export function showNotice(text) {
  clearTimeout(noticeTimer);
  notice.set(text);
  noticeTimer = setTimeout(() => notice.set(''), NOTICE_MS);
}

// The line itself, with the status role, hidden while there is no text.
export function NoticeLine() {
  const line = h('div', { class: 'notice', role: 'status', hidden: !notice.value, text: notice.value });
  notice.watch((text) => {
    line.textContent = text;
    line.hidden = !text;
  });
  return line;
}

// ---- confirmation ----

// The open request ({ title, copy, action, danger, run }) or null.
export const confirmation = cell(null);

export function askToConfirm(request) {
  confirmation.set(request);
}

export function closeConfirmation() {
  confirmation.set(null);
}

// The page's one confirmation dialog, modal, "Cancel" focused when it opens.
// Cancel or Escape drops the request; the action button drops it first and
// then starts its run, so a confirmation can't run twice.
export function ConfirmDialog() {
  const dialog = h('dialog', { class: 'confirm', 'aria-labelledby': 'confirm-title', 'aria-describedby': 'confirm-copy' });
  const render = (request) => {
    if (!request) {
      if (dialog.open) dialog.close();
      dialog.replaceChildren();
      return;
    }
    const cancel = h('button', { type: 'button', onclick: closeConfirmation }, 'Cancel');
    const act = h(
      'button',
      {
        type: 'button',
        class: request.danger ? 'danger-solid' : 'primary',
        onclick: () => {
          closeConfirmation();
          request.run?.();
        },
      },
      request.action,
    );
    dialog.replaceChildren(
      h('h2', { id: 'confirm-title', text: request.title }),
      h('p', { id: 'confirm-copy', text: request.copy }),
      h('div', { class: 'dialog-actions' }, cancel, act),
    );
    if (!dialog.open) dialog.showModal();
    cancel.focus();
  };
  // Escape closes a modal dialog by itself; the request goes with it.
  dialog.addEventListener('cancel', (e) => {
    e.preventDefault();
    closeConfirmation();
  });
  confirmation.watch(render);
  queueMicrotask(() => render(confirmation.value));
  return dialog;
}

// ---- theme ----

// The page's theme from its address: "light" or "dark" in `theme` sets the
// root's data-theme; anything else leaves the system's scheme in charge.
export function applyQueryTheme() {
  const theme = new URLSearchParams(location.search).get('theme');
  if (theme === 'light' || theme === 'dark') document.documentElement.dataset.theme = theme;
}

// { on, stop }: `on` is true while the dark theme applies (data-theme when
// set, else the system's preference); `changed` hears of each change.
export function useDarkMode(changed = () => {}) {
  const query = matchMedia('(prefers-color-scheme: dark)');
  const root = document.documentElement;
  const compute = () => (root.hasAttribute('data-theme') ? root.dataset.theme === 'dark' : query.matches);
  const state = { on: compute(), stop: () => {} };
  const update = () => {
    const next = compute();
    if (next === state.on) return;
    state.on = next;
    changed(next);
  };
  query.addEventListener('change', update);
  const observer = new MutationObserver(update);
  observer.observe(root, { attributes: true, attributeFilter: ['data-theme'] });
  state.stop = () => {
    query.removeEventListener('change', update);
    observer.disconnect();
  };
  return state;
}

// ---- the keyboard ----

const FOCUSABLE = 'a[href], button, input, select, textarea, summary, [tabindex]';

// What Tab stops at, in order: inside an open modal dialog only.
function tabStops() {
  const within = document.querySelector('dialog[open]') ?? document;
  return [...within.querySelectorAll(FOCUSABLE)].filter(
    (el) => el.tabIndex >= 0 && !el.disabled && !el.closest('[hidden], details:not([open]) > :not(summary)') && el.getClientRects().length > 0,
  );
}

// Tab past the page's last stop comes round to its first (and Shift+Tab
// the other way). The web view would hand the focus to its window instead,
// which has nothing else to focus: a stop where nothing shows the focus.
export function keepTabInPage() {
  window.addEventListener('keydown', (e) => {
    if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) return;
    const stops = tabStops();
    if (stops.length === 0) return;
    const at = stops.indexOf(document.activeElement);
    const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : null) : at === stops.length - 1 ? 0 : null;
    if (next === null) return;
    e.preventDefault();
    stops[next].focus();
  });
}

// ---- the frame ----

// Mounts the frame every page has into #app, once the page's theme is set:
// its top (the header, or the set-up page's rail: `top` is its tag and
// properties), the content area #content, the notice line and the
// confirmation dialog. The page draws its top and its content with patch().
export function pageFrame(className, top = ['header', {}]) {
  applyQueryTheme();
  keepTabInPage();
  const [tag, props] = top;
  const head = h(tag, { ...props, class: ['frame-top', props.class] });
  const content = h('main', { id: 'content' });
  const frame = h('div', { class: ['frame', className] }, head, content, NoticeLine(), ConfirmDialog());
  mount(document.getElementById('app'), frame);
  return { frame, top: head, content };
}
