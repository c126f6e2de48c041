// What the pages say about models and devices: number formats, the one-line
// status of a model and its dot, the busy guard that lets one action per key
// run, and the tracker of download requests sent to Control. Sizes are in
// bytes and times in seconds unless a name says otherwise.

import { requestDeploy } from './runtime.js';

// What a connected app names when its requests follow the routing policy.
export const ROUTE_MODEL = 'route';

// ---- formats ----

const QUANT = /\b(I?Q\d+(?:_[A-Z0-9]+)*|F16|F32|BF16)\b/i;

export function quantLabel(fileName) {
  const m = QUANT.exec(fileName ?? '');
  return m ? m[1].toUpperCase() : 'gguf';
}

export function nodeName(deviceId, name) {
  return name ? name : 'node-' + String(deviceId ?? '').slice(0, 4).toUpperCase();
}

export function shortHost(host) {
  const first = String(host ?? '').split('.')[0];
  return first || host;
}

const GIB = 2 ** 30;
const MIB = 2 ** 20;

// Sizes of files and rates of downloads in decimal units, as the tray and
// the command line write them: 1,000,000,000 bytes are 1.0 GB.
export const sizeText = (bytes) =>
  bytes >= 1e9 ? `${(bytes / 1e9).toFixed(1)} GB` : `${(bytes / 1e6).toFixed(1)} MB`;

// Memory in units of 2^30 and 2^20 bytes, as the system counts it.
export const memoryText = (bytes) =>
  bytes >= GIB ? `${(bytes / GIB).toFixed(1)} GB` : `${Math.round(bytes / MIB)} MB`;

export const wholeGb = (bytes) => `${Math.round(bytes / GIB)} GB`;

export function durationText(seconds) {
  if (seconds < 60) return `${Math.floor(seconds)} s`;
  const m = Math.ceil(seconds / 60);
  return m < 60 ? `${m} min` : `${Math.floor(m / 60)} h ${m % 60} min`;
}

export const tokensText = (tokens) => `${Math.round(tokens / 1024)}K`;

export function ageText(ms) {
  const m = Math.floor(ms / 60000);
  if (m < 1) return 'just now';
  return m < 60 ? `${m} min ago` : `${Math.floor(m / 60)} h ago`;
}

// ---- models ----

export function modelName(model) {
  return model.display_name || model.alias || String(model.model_name ?? '').replace(/\.gguf$/i, '');
}

export const downloadStarted = (progress) => progress.pct > 0 || (progress.bytes_per_sec ?? 0) > 0;

export function progressText(progress) {
  if (!downloadStarted(progress)) return 'Starting…';
  const parts = [`${progress.pct}%`];
  if (progress.bytes_per_sec) parts.push(`${sizeText(progress.bytes_per_sec)}/s`);
  if (progress.eta_secs) parts.push(`${durationText(progress.eta_secs)} left`);
  return parts.join(' · ');
}

export const partlyOnCpu = (model) =>
  model.state === 'loaded' &&
  model.layers_on_gpu != null &&
  model.layers != null &&
  model.layers_on_gpu < model.layers;

// How far a load has come: a share of the expected time when one is known
// (never 100 before the model is loaded), else the seconds so far.
export function loadingSuffix(model, now) {
  if (model.state_since == null) return '';
  const elapsed = Math.max(0, now - model.state_since);
  if (model.load_expected_secs) {
    return ` · about ${Math.min(99, Math.floor((elapsed / model.load_expected_secs) * 100))}%`;
  }
  return ` · ${Math.round(elapsed)} s`;
}

const two = (n) => String(n).padStart(2, '0');

function retryTime(retryAt) {
  const at = new Date(Math.ceil(retryAt / 60) * 60 * 1000);
  return `${two(at.getHours())}:${two(at.getMinutes())}`;
}

export function backupStatusText(model, now = Date.now() / 1000) {
  switch (model.state) {
    case 'starting':
      return 'Backup · Getting ready…';
    case 'loading':
      return 'Backup · Loading into memory' + loadingSuffix(model, now);
    case 'loaded':
      return 'Backup · Loaded in memory';
    case 'failed':
      return "Backup · Couldn't load";
    default:
      return "Backup · Loads when your first model can't answer";
  }
}

export function modelStatusText(model, now = Date.now() / 1000) {
  if (model.progress) {
    return downloadStarted(model.progress) ? `Downloading ${progressText(model.progress)}` : 'Starting the download…';
  }
  if (!model.installed) {
    if (model.download_error) return 'Download failed';
    if (model.retry_at != null) return `Download retries at ${retryTime(model.retry_at)}`;
    return 'Not downloaded';
  }
  if (!model.serving && model.backup) return backupStatusText(model, now);
  if (!model.serving) return 'Downloaded · Not serving';
  switch (model.state) {
    case 'starting':
      return 'Starting serving…';
    case 'loading':
      return 'Ready to serve · Loading into memory' + loadingSuffix(model, now);
    case 'loaded':
      return partlyOnCpu(model) ? 'Ready to serve · Loaded, partly on the CPU' : 'Ready to serve · Loaded in memory';
    case 'failed':
      return "Couldn't load on this computer";
    case 'idle':
      return model.settings?.keep_loaded
        ? 'Ready to serve · Keep loaded requested'
        : 'Ready to serve · Loads on its first request';
    default:
      return 'Ready to serve';
  }
}

// The one rule for a model that serves now: serving, and not failed to
// load. The apps a page offers to connect, its notes and the connect prompt
// (through the agent's list of models for tools) all go by it.
export const servesNow = (model) => !!model.serving && model.state !== 'failed';

// A model is on the device, for the library's offers and the download
// tracker, unless its download failed.
export const onDevice = (model) => !model.download_error;

// ---- troubles in the person's words ----

// What a download's error means and what to do; the agent's own text stays
// behind a disclosure beside it.
export function downloadTrouble(raw) {
  const t = String(raw ?? '').toLowerCase();
  if (/no space|disk full|not enough space|quota/.test(t)) {
    return "There isn't enough free disk space for this model. Free some space, then retry.";
  }
  if (/sha-?256|checksum|hash|digest|corrupt/.test(t)) return 'The downloaded file was damaged. Retry to download it again.';
  if (/refused|unreachable|timed out|timeout|resolve|dns|network|connect|tls|certificate|reset/.test(t)) {
    return "Strell couldn't reach your Tarnwick Library. Check this computer's internet connection, then retry.";
  }
  if (/not found|404|no such/.test(t)) return "Your Tarnwick Library doesn't have this model's file now. Check the model in Control.";
  return "The download didn't finish. Retry, or check the model in Control.";
}

// What a failed load means and what to do.
export function loadTrouble(raw) {
  const t = String(raw ?? '').toLowerCase();
  if (/memory|oom|alloc/.test(t)) {
    return "It didn't fit in this computer's memory. Choose a shorter context in its serving settings, or stop another model.";
  }
  return "It couldn't start on this computer. Check its serving settings, or save diagnostics for support.";
}

// A problem the agent logged, in a sentence: the log line itself stays
// behind a disclosure and in the diagnostics file. Health lists what
// happened, with no button beside it: the words offer nothing to retry.
export function problemWords(raw) {
  const t = String(raw ?? '').toLowerCase();
  // The engine's store out of reach while an engine is installed: nothing
  // stops, the installed one serves.
  if (/store (not reached|unreachable)/.test(t) && /using the installed/.test(t)) {
    return "Strell couldn't check your Tarnwick Library for a newer engine, so it uses the one on this computer.";
  }
  if (/zenoh|transport|session|control|router/.test(t)) return 'Strell had trouble staying connected to Control. It keeps trying by itself.';
  if (/download|artifact|manifest/.test(t)) return downloadWords(t);
  if (/engine|llama|whisper|swap|load/.test(t)) return 'A model engine stopped or failed to start. Strell starts it again by itself.';
  if (/update|release/.test(t)) return "An update didn't go through. Strell tries again later.";
  if (/connect|journal|config/.test(t)) return "A change to an app's settings didn't go through. Check it in Connected apps.";
  return 'Strell ran into a problem. Save diagnostics if it keeps happening.';
}

function downloadWords(t) {
  if (/no space|disk full|not enough space|quota/.test(t)) return "A download ran out of disk space on this computer.";
  if (/sha-?256|checksum|hash|digest|corrupt/.test(t)) return 'A downloaded file was damaged.';
  if (/refused|unreachable|timed out|timeout|resolve|dns|network|connect|tls|certificate|reset/.test(t)) {
    return "Strell couldn't reach your Tarnwick Library. Check this computer's internet connection.";
  }
  if (/not found|404|no such/.test(t)) return "Your Tarnwick Library didn't have a model's file.";
  return "A download didn't finish.";
}

// The class of the dot before a model's name: bad, good, busy or off.
export function statusDot(model) {
  if ((model.serving || model.backup) && model.state === 'failed') return 'bad';
  if (model.serving && model.state !== 'starting') return 'good';
  if (model.progress || (model.serving && model.state === 'starting')) return 'busy';
  return 'off';
}

// ---- the busy guard ----

// Runs `work` unless `key` is busy already, keeping it busy meanwhile and
// through `after` (which runs whether the work succeeded or not). A failure
// of the work reaches the caller once `after` is done.
export async function onceAtATime(busy, key, work, after) {
  if (busy.has(key)) return;
  busy.add(key);
  try {
    await work();
  } finally {
    try {
      if (after) await after();
    } finally {
      busy.delete(key);
    }
  }
}

// ---- download requests ----

export const DEPLOY_REQUESTS_KEY = 'tarnwick.deployRequests';
export const STALL_MS = 60_000;
export const KEEP_MS = 24 * 60 * 60 * 1000;
export const TICK_MS = 5000;

function readRequests() {
  try {
    const raw = JSON.parse(localStorage.getItem(DEPLOY_REQUESTS_KEY) ?? '{}');
    const now = Date.now();
    const out = new Map();
    if (raw && typeof raw === 'object' && !Array.isArray(raw)) {
      for (const [id, at] of Object.entries(raw)) {
        if (typeof at === 'number' && now - at < KEEP_MS) out.set(id, at);
      }
    }
    return out;
  } catch {
    return new Map();
  }
}

function writeRequests(requests) {
  try {
    localStorage.setItem(DEPLOY_REQUESTS_KEY, JSON.stringify(Object.fromEntries(requests)));
  } catch {
    // Storage that can't be written is skipped.
  }
}

// The requests to deploy a model sent from any page, kept for a day in local
// storage. `connected()` says whether the device is connected to Control;
// `presentIds()` lists the pipeline ids of the snapshot's models without a
// download error. Call refresh() after each new snapshot; `changed` hears of
// every change worth drawing (the clock included).
export function trackDeployRequests(connected, presentIds, changed = () => {}) {
  let requests = readRequests();
  const errors = new Map();
  const lost = new Set();
  let wasConnected = connected();
  let lastPresent = null;
  let timer = null;

  const tracker = {
    now: Date.now(),
    requested: (id) => requests.has(id),
    stalled: (id) => requests.has(id) && tracker.now - requests.get(id) > STALL_MS,
    problem(id) {
      if (errors.has(id)) return `${errors.get(id)}. Retry to send it again.`;
      if (!tracker.stalled(id)) return null;
      const base = `Requested ${ageText(tracker.now - requests.get(id))}.`;
      if (!connected()) return base + " This device isn't connected to Control; retry once it is.";
      if (lost.has(id)) {
        return base + ' The connection to Control dropped afterwards, so the request may be lost. Retry to send it again.';
      }
      return base + " Control hasn't started the download yet. Retry, or check the model in Control.";
    },
    async deploy(offer) {
      const id = offer.model_id;
      if ((requests.has(id) && !tracker.stalled(id)) || !connected()) return;
      errors.delete(id);
      lost.delete(id);
      requests.set(id, Date.now());
      writeRequests(requests);
      changed();
      try {
        await requestDeploy(id);
      } catch (e) {
        requests.delete(id);
        writeRequests(requests);
        errors.set(id, String(e));
        changed();
      }
    },
    forget(id) {
      requests.delete(id);
      errors.delete(id);
      lost.delete(id);
      writeRequests(requests);
      changed();
    },
    // Looks at the two inputs again: a lost connection marks every request
    // lost; a model that is now on the device is no longer requested.
    refresh() {
      const isConnected = connected();
      if (wasConnected && !isConnected) for (const id of requests.keys()) lost.add(id);
      wasConnected = isConnected;
      const present = [...presentIds()];
      const key = present.join('\n');
      if (key !== lastPresent) {
        lastPresent = key;
        let dropped = false;
        for (const id of present) {
          if (requests.delete(id)) dropped = true;
          errors.delete(id);
          lost.delete(id);
        }
        if (dropped) writeRequests(requests);
      }
      changed();
    },
    stop() {
      clearInterval(timer);
      window.removeEventListener('storage', onStorage);
      document.removeEventListener('visibilitychange', onVisibility);
    },
  };

  const tick = () => {
    tracker.now = Date.now();
    changed();
  };
  const onVisibility = () => {
    clearInterval(timer);
    timer = null;
    if (document.visibilityState === 'visible') {
      tick();
      timer = setInterval(tick, TICK_MS);
    }
  };
  // Another page changed the requests: a request sent anew there starts
  // without this page's error or lost mark.
  const onStorage = (e) => {
    if (e.key !== DEPLOY_REQUESTS_KEY) return;
    const next = readRequests();
    for (const [id, at] of next) {
      if (requests.get(id) !== at) {
        errors.delete(id);
        lost.delete(id);
      }
    }
    requests = next;
    changed();
  };
  window.addEventListener('storage', onStorage);
  document.addEventListener('visibilitychange', onVisibility);
  onVisibility();
  tracker.refresh();
  return tracker;
}
