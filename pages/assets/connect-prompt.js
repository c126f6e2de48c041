// The connect prompt's page in its bubble at the tray icon: the invitation
// to connect a coding tool that has just started, then the connection's
// steps and outcome, every text and button from the shell's view of the
// prompt (`prompt_view`), read again at each `prompt-changed`. The page sizes
// its window through `bubble_fit` and draws the pointer where the shell says;
// on a screen without compositing ("look=plain") the window is the card
// itself, without margins or pointer.

import { h, patch } from './render.js';
import { OPEN_TAB_KEY, applyQueryTheme, invoke, keepTabInPage, listen, useDarkMode } from './runtime.js';
import { Mark } from './mark.js';

// The tallest the bubble gets; past it its content scrolls.
const BUBBLE_MAX = 568;

const query = new URLSearchParams(location.search);
const plain = query.get('look') === 'plain';
const arrowParam = query.get('arrow');
const arrow = !plain && (arrowParam === 'up' || arrowParam === 'down') ? arrowParam : null;
const atParam = query.get('at');
let at = atParam !== null && atParam.trim() !== '' ? Number(atParam) : NaN;

let view = null;
let menuOpen = false;
let box = false;
let busy = false;
let loads = 0;
let frame = null; // { main, section, pointer, content, stop }
let focusMore = false;
let focusMenu = false;

// ---- the view ----

async function load() {
  const mine = ++loads;
  let answer;
  try {
    answer = await invoke('prompt_view');
  } catch {
    return;
  }
  if (mine !== loads) return;
  const before = view;
  view = answer ?? null;
  if (view && (!before || view.app !== before.app)) box = Boolean(view.dont_ask);
  if (view && view.step !== 'invite') menuOpen = false;
  render();
  if (view && before?.step !== view.step) requestAnimationFrame(focusHeading);
}

function focusHeading() {
  const heading = frame?.content.querySelector('h2');
  const active = document.activeElement;
  if (heading && document.hasFocus() && (!active || active === document.body)) heading.focus();
}

// ---- commands ----

async function guarded(command, args) {
  if (busy) return;
  busy = true;
  render();
  try {
    await invoke(command, args);
  } catch {
    // A failed command leaves the page as it was.
  } finally {
    busy = false;
    render();
  }
}

function close() {
  invoke('prompt_close', { dontAsk: box }).catch(() => {});
}

function openStrell(tab) {
  try {
    localStorage.setItem(OPEN_TAB_KEY, tab);
  } catch {
    // The preferences open on their first section.
  }
  invoke('open_preferences').catch(() => {});
  close();
}

const connect = (lasts) => guarded('prompt_connect', { lasts, dontAsk: box });

// ---- the bubble ----

function placePointer() {
  if (!frame) return;
  const drawn = arrow !== null && Number.isFinite(at);
  frame.pointer.hidden = !drawn;
  // 23 px left of `at` from the bubble's outer edge; the offset counts from
  // inside its 1 px border.
  if (drawn) frame.pointer.style.left = `${at - 23 - 1}px`;
}

function mountFrame() {
  const pointer = h('div', { class: 'pointer', 'aria-hidden': 'true' });
  const content = h('div', { class: 'bubble-content' });
  const section = h('section', { class: 'bubble' }, pointer, content);
  const main = h('main', { class: ['prompt-main', arrow, plain && 'plain'] }, section);
  document.getElementById('app').replaceChildren(main);

  let pending = 0;
  const fit = () => {
    cancelAnimationFrame(pending);
    pending = requestAnimationFrame(() => {
      const height = Math.min(Math.ceil(section.getBoundingClientRect().height), BUBBLE_MAX);
      invoke('bubble_fit', { height }).catch(() => {});
    });
  };
  const observer = new ResizeObserver(fit);
  observer.observe(section);
  const stopArrow = listen('bubble-arrow', (payload) => {
    at = typeof payload === 'number' ? payload : NaN;
    placePointer();
  });
  frame = {
    main,
    section,
    pointer,
    content,
    stop() {
      observer.disconnect();
      stopArrow();
      cancelAnimationFrame(pending);
    },
  };
  placePointer();
}

function unmountFrame() {
  if (!frame) return;
  frame.stop();
  frame = null;
  document.getElementById('app').replaceChildren();
}

// ---- logos ----

const OPENCODE = {
  light: { frame: '#1F1F1F', fill: '#D2D2D2' },
  dark: { frame: '#FFFFFF', fill: '#5A5858' },
};

export function openCodeSvg(dark) {
  const c = dark ? OPENCODE.dark : OPENCODE.light;
  return (
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 240 300">' +
    `<path fill-rule="evenodd" fill="${c.frame}" d="M0 0H240V300H0ZM60 60V240H180V60Z"/>` +
    `<rect x="60" y="120" width="120" height="120" fill="${c.fill}"/>` +
    '</svg>'
  );
}

let darkMode = null;

function Logo(app) {
  const files = { claude: '/assets/claude.svg', codex: '/assets/openai.svg', openwhispr: '/assets/openwhispr.svg' };
  if (files[app]) return h('div', { class: 'logo' }, h('img', { src: files[app], alt: '' }));
  if (app === 'opencode') {
    darkMode ??= useDarkMode(() => render());
    const src = 'data:image/svg+xml,' + encodeURIComponent(openCodeSvg(darkMode.on));
    return h('div', { class: 'logo' }, h('img', { class: 'opencode', src, alt: '' }));
  }
  return h('div', { class: 'logo' }, Mark({ size: 24 }));
}

// ---- the steps ----

function words(v) {
  const name = v.name;
  const title = v.host ? `${name} in ${v.host}` : name;
  const target = v.host ?? name;
  const lasts = v.lasts === 'session' ? 'This session only' : 'Always connect';
  return { name, title, target, lasts };
}

function step(v) {
  const { name, target, lasts } = words(v);
  const restartName = v.restart ?? null;
  switch (v.step) {
    case 'connecting':
      return { heading: `Connecting ${name}…`, body: `Setting up your connection. You can keep using ${name}.`, context: lasts, tone: '', progress: 'Connecting' };
    case 'connected':
      return v.lasts === 'session'
        ? { heading: 'Connected for this session', body: `${name} will use Tarnwick until this session ends. Its next launch uses your normal setup.`, context: lasts, tone: 'good' }
        : { heading: `${name} is connected`, body: "Your model requests now use this device's Tarnwick setup.", context: lasts, tone: 'good' };
    case 'settings_saved':
      return { heading: 'Settings saved', body: `${name} uses Tarnwick from its next request. This shows Connected once it does.`, context: lasts, tone: '' };
    case 'failed':
      return { heading: `Couldn't connect ${name}`, body: `Your ${name} setup is unchanged. Try again, or open Strell for help.`, context: `${lasts} · Not connected`, tone: 'bad', reason: true };
    case 'restart_needed':
      return { heading: 'A restart is needed', body: `To connect, Strell needs to save new settings. Save your work, then restart ${target} after continuing.`, context: 'Always connect · Not saved yet', tone: 'warn' };
    case 'waiting_restart':
      return { heading: `Restart ${restartName ?? target} to finish`, body: `The connection is saved, but not active yet. Save your work, then restart ${target}.`, context: 'Always connect · Settings saved · Waiting for restart', tone: 'warn', reason: true };
    case 'restarting': {
      const app = restartName ?? name;
      return { heading: `Restarting ${app}…`, body: `Strell quits ${app} and opens it again with the connection. If it asks about unsaved work, answer it there.`, context: 'Always connect · Restarting', tone: '', progress: 'Restarting' };
    }
    case 'no_setup':
      return { heading: 'Finish setting up Strell', body: `No model or route is ready on this device. Finish setup, then try connecting ${name}.`, context: 'Not connected', tone: 'warn' };
    case 'session_unavailable':
      return { heading: 'Temporary connection unavailable', body: `Strell can't safely connect just this running session. Your ${name} setup is unchanged.`, context: 'This session only · Not connected', tone: 'warn' };
    default:
      return { heading: 'Connection needs attention', body: `Strell couldn't confirm or undo the change. Open Strell to check ${name} before trying again.`, context: 'Connection status unknown', tone: 'bad' };
  }
}

const button = (label, onclick, { primary = false, guard = false } = {}) =>
  h('button', { type: 'button', class: primary ? 'primary' : null, disabled: guard && busy, onclick }, label);

function stepButtons(v) {
  const openApps = () => button('Open Strell', () => openStrell('apps'));
  const closeButton = (primary) => button('Close', close, { primary });
  switch (v.step) {
    case 'connecting':
      return [openApps(), closeButton(true)];
    case 'connected':
    case 'settings_saved':
      return [openApps(), button('Done', close, { primary: true })];
    case 'failed':
      return [openApps(), button('Retry', () => connect(v.lasts ?? 'always'), { primary: true, guard: true })];
    case 'restart_needed':
      return [
        button('Back', () => guarded('prompt_back'), { guard: true }),
        button('Save connection', () => guarded('prompt_save'), { primary: true, guard: true }),
      ];
    case 'waiting_restart':
      return v.restart
        ? [closeButton(false), button('Check again', () => guarded('prompt_check')), button('Restart now', () => guarded('prompt_restart'), { primary: true, guard: true })]
        : [button('Check again', () => guarded('prompt_check')), closeButton(true)];
    case 'restarting':
      return [closeButton(true)];
    case 'no_setup':
      return [closeButton(false), button('Open Strell', () => openStrell('models'), { primary: true })];
    case 'session_unavailable':
      return [button('Back', () => guarded('prompt_back'), { guard: true }), button('Open Strell', () => openStrell('apps'), { primary: true })];
    default:
      return [closeButton(false), button('Open Strell', () => openStrell('apps'), { primary: true })];
  }
}

function invitation(v) {
  const { name, title } = words(v);
  const heading = h('h2', { tabIndex: -1, text: `Connect ${title} to Tarnwick?` });
  const lines = [h('p', { text: `Use your Tarnwick models and backups in ${name}.` })];
  if (v.host) lines.push(h('p', { text: `This also changes the settings the ${name} CLI uses.` }));
  const check = h('input', {
    type: 'checkbox',
    id: 'dont-ask',
    checked: box,
    onchange: (e) => {
      box = e.target.checked;
    },
  });
  const boxRow = h('div', { class: 'box-row' }, check, h('label', { attrs: { for: 'dont-ask' }, text: `Don't ask again for ${name}` }));
  const notNow = button('Not now', () => guarded('prompt_not_now', { dontAsk: box }), { guard: true });
  const always = button('Always connect', () => connect('always'), { primary: true, guard: true });
  let connectPart = always;
  let menu = null;
  if (v.session) {
    const more = h(
      'button',
      {
        type: 'button',
        class: 'primary more',
        disabled: busy,
        'aria-label': 'Other ways to connect',
        'aria-haspopup': 'menu',
        'aria-expanded': menuOpen ? 'true' : 'false',
        onclick: () => {
          menuOpen = !menuOpen;
          focusMenu = menuOpen;
          render();
        },
      },
      '▾',
    );
    connectPart = h('div', { class: 'split' }, always, more);
    if (menuOpen) {
      const item = h(
        'button',
        { type: 'button', role: 'menuitem', onclick: () => connect('session') },
        'Connect for this session',
        h('span', { class: 'second', text: `Only for this ${name} session` }),
      );
      menu = h('div', { class: 'menu', role: 'menu' }, item);
    }
  }
  return [heading, ...lines, boxRow, h('div', { class: 'buttons' }, notNow, connectPart), menu];
}

function progressStep(v) {
  const s = step(v);
  const parts = [
    h('h2', { tabIndex: -1, 'aria-live': 'polite', text: s.heading }),
    h('p', { text: s.body }),
  ];
  if (s.progress) parts.push(h('progress', { 'aria-label': s.progress }));
  parts.push(h('p', { class: ['context', s.tone], text: s.context }));
  if (s.reason && v.reason) parts.push(h('p', { class: 'context', text: v.reason }));
  parts.push(h('div', { class: 'buttons' }, stepButtons(v)));
  return parts;
}

function render() {
  if (!view) return unmountFrame();
  if (!frame) mountFrame();
  const { title } = words(view);
  frame.section.setAttribute('aria-label', `Connect ${title} to Tarnwick`);
  const texts = h('div', { class: 'texts' }, view.step === 'invite' ? invitation(view) : progressStep(view));
  patch(frame.content, Logo(view.app), texts);
  if (focusMenu) {
    focusMenu = false;
    requestAnimationFrame(() => frame?.content.querySelector('[role="menuitem"]')?.focus());
  }
  if (focusMore) {
    focusMore = false;
    frame.content.querySelector('.more')?.focus();
  }
}

// ---- start ----

window.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  e.preventDefault();
  if (menuOpen) {
    menuOpen = false;
    focusMore = true;
    render();
  } else {
    close();
  }
});

applyQueryTheme();
keepTabInPage();
document.documentElement.classList.toggle('plain', plain);
listen('prompt-changed', () => load());
// Brought forward from the tray: the keyboard starts at the heading.
window.addEventListener('focus', () => requestAnimationFrame(focusHeading));
load();
