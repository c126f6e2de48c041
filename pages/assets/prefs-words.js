// What the preferences page works out from the status and the commands'
// answers, apart from drawing it: the route's captions and the words for a
// failing peer, the apps list's summaries and buttons, the serving settings
// panel's context and memory figures, and the device's version line.

import { ageText, memoryText, problemWords, servesNow, tokensText, wholeGb, ROUTE_MODEL } from './words.js';

// The channel this build was made for; shown after the edition unless it is
// "prod" or empty.
export const BUILD_CHANNEL = 'alpha';

export function versionText(version, edition, channel = BUILD_CHANNEL) {
  let text = `${version} · ${edition === 'desktop' ? 'Desktop' : edition}`;
  if (channel && channel !== 'prod') text += ` · ${channel[0].toUpperCase()}${channel.slice(1)}`;
  return text;
}

// ---- health ----

// The recent problems (newest first) as the lines Health shows: problems
// that read the same make one line, with their occurrences added up, the
// time of the latest and each raw text once; at most `most` lines.
export function healthLines(recent, nowMs, most = 5) {
  const lines = [];
  const byWords = new Map();
  for (const p of recent ?? []) {
    const words = problemWords(p.message);
    let line = byWords.get(words);
    if (!line) {
      line = { words, count: 0, at: 0, error: false, raws: [] };
      byWords.set(words, line);
      lines.push(line);
    }
    line.count += p.count ?? 1;
    line.at = Math.max(line.at, p.at ?? 0);
    line.error ||= p.severity === 'error';
    if (!line.raws.includes(p.message)) line.raws.push(p.message);
  }
  return lines.slice(0, most).map((line) => ({
    ...line,
    text: line.words + (line.count > 1 ? ` (${line.count} times)` : ''),
    age: ageText(Math.max(0, nowMs - line.at * 1000)),
  }));
}

// ---- routing ----

export function stepCaption(step, index, count) {
  if (index === 0) return 'Primary';
  if (index === count - 1 && step.kind === 'local') return 'Final backup';
  return `Backup ${index}`;
}

// The host part (" at <host>") and the port of a peer's endpoint; no host
// and 8100 when there is none or it can't be read.
export function endpointParts(endpoint) {
  if (!endpoint) return { host: '', port: '8100' };
  try {
    const url = new URL(endpoint.includes('://') ? endpoint : `http://${endpoint}`);
    const port = url.port || (url.protocol === 'https:' ? '443' : '80');
    return { host: url.hostname ? ` at ${url.hostname}` : '', port };
  } catch {
    return { host: '', port: '8100' };
  }
}

export function troubleText(trouble, endpoint) {
  const { host, port } = endpointParts(endpoint);
  switch (trouble) {
    case 'refused':
      return `The computer${host} turned the connection away: check that Tarnwick Strell is running there with sharing on, and that its firewall allows port ${port}`;
    case 'blocked':
      return `Strell can't reach the computer${host} on your network: check that its firewall allows port ${port} from this computer, and on a Mac that Tarnwick Strell is allowed under Local Network in Privacy & Security`;
    case 'silent':
      return `The computer${host} isn't answering: it may be off, asleep or on another network, or its firewall may block port ${port}`;
    default:
      return null;
  }
}

export function stepCondition(step) {
  switch (step.now) {
    case 'in_use':
      return 'In use now';
    case 'unavailable':
      return "Can't be used now";
    case 'failing': {
      const words = step.trouble ? troubleText(step.trouble, step.endpoint) : null;
      return words ? `Failing. ${words}. Strell tries it again now and then.` : 'Failing: Strell skips it and tries it again now and then';
    }
    default:
      return null;
  }
}

// ---- connected apps ----

export const isConnected = (row) => row.state !== 'off' && row.state !== 'paused';

export function servingAliases(snapshot) {
  return (snapshot?.models ?? []).filter((m) => servesNow(m) && m.alias && m.context != null).map((m) => m.alias);
}

export const somethingServes = (snapshot) => servingAliases(snapshot).length > 0 || !!snapshot?.serving_via;

export const shownApp = (row) => row.state !== 'off' || row.installed || row.waiting_connect;

export function appSummary(row, serves) {
  if (row.state === 'paused') return `Waiting for a model to serve; ${row.name} uses its own models until then`;
  if (isConnected(row) && !serves) return 'Connected · Waiting for a model to serve';
  if (row.summary) return row.summary;
  if (row.state === 'off') return row.installed ? 'Not connected' : 'Not found on this computer';
  return 'Connected';
}

// The row's one button: none, 'turn-off', 'disconnect' or 'connect'.
export function appButton(row) {
  if (row.waiting_connect && row.state === 'off') return null;
  if (row.waiting_disconnect) return null;
  if (row.state === 'paused') return 'turn-off';
  if (isConnected(row)) return 'disconnect';
  return 'connect';
}

export const showsPicker = (row, aliases) =>
  !!row.picks_model && isConnected(row) && !row.waiting_disconnect && aliases.length > 1 && row.model !== ROUTE_MODEL;

const firstWords = (text) => String(text).split(' ').slice(0, 3).join(' ');

// The answer's info lines that don't repeat a waiting change.
export function infoLines(info, pending) {
  const waiting = (pending ?? []).map(firstWords);
  return (info ?? []).filter((line) => !waiting.includes(firstWords(line)));
}

// ---- the serving settings panel ----

export function formOf(settings) {
  return {
    context: settings?.context ?? null,
    fit: !!settings?.fit_more_context,
    keep: !!settings?.keep_loaded,
  };
}

export const formDiffers = (form, settings) => {
  const saved = formOf(settings);
  return form.context !== saved.context || form.fit !== saved.fit || form.keep !== saved.keep;
};

export function tickIndexes(n) {
  if (n <= 6) return [...Array(n).keys()];
  return [0, Math.floor((n - 1) / 2), n - 1];
}

export function nearestStep(steps, tokens) {
  if (!steps.length) return 0;
  const target = tokens ?? steps[steps.length - 1].tokens;
  let best = 0;
  for (let i = 1; i < steps.length; i++) {
    if (Math.abs(steps[i].tokens - target) < Math.abs(steps[best].tokens - target)) best = i;
  }
  return best;
}

// The context memory of `tokens` from the choices: a step (or `current`) of
// that length as it stands, else the next larger step scaled down.
export function contextMemory(choices, tokens, fit) {
  const steps = choices?.steps ?? [];
  if (!steps.length || tokens == null) return null;
  const pick = (s) => (fit ? s.compact_bytes : s.bytes);
  const exact = steps.find((s) => s.tokens === tokens) ?? (choices.current?.tokens === tokens ? choices.current : null);
  if (exact) return pick(exact);
  const larger = steps.find((s) => s.tokens >= tokens) ?? steps[steps.length - 1];
  return Math.round((pick(larger) * tokens) / larger.tokens);
}

// Everything the panel shows of the model `model` with the form `form`.
export function panelFigures(model, choices, form) {
  const fromControl = form.context == null && model.context_source === 'control';
  const base = model.context ?? (fromControl ? null : choices?.auto ?? null);
  const shown = form.context ?? base;
  let label;
  if (form.context != null) label = `${tokensText(form.context)} tokens`;
  else if (fromControl) label = base != null ? `${tokensText(base)} tokens · From Control` : 'From Control';
  else label = base != null ? `Auto · ${tokensText(base)} tokens` : 'Auto';
  const steps = choices?.steps ?? [];
  const context = contextMemory(choices, shown, form.fit);
  const others = choices?.others ?? [];
  const total = context != null && choices?.weights != null ? choices.weights + context : null;
  const withOthers = total != null ? others.reduce((sum, o) => sum + o.bytes, total) : null;
  const allFit =
    others.length > 0 && withOthers != null && others.length + 1 <= choices.slots && withOthers <= choices.budget;
  const shownTotal = allFit ? withOthers : total;
  return {
    fromControl,
    base,
    shown,
    label,
    position: nearestStep(steps, shown),
    context,
    total,
    allFit,
    shownTotal,
    overBudget: total != null && total > choices.budget,
    overRam: total != null && total > choices.ram,
    others,
  };
}

export function budgetPhrase(choices) {
  return choices.gpus
    ? `the GPU can hold for models (${choices.gpus.join(' and ')})`
    : `Strell lets models use, two thirds of this device's ${wholeGb(choices.ram)}`;
}

export function estimateText(choices, figures, otherNames) {
  if (figures.overRam) return `More than this device's ${wholeGb(choices.ram)} of memory: it will fail to load or run very slowly.`;
  const budget = `${memoryText(choices.budget)} ${budgetPhrase(choices)}`;
  if (figures.overBudget) {
    return `More than the ${budget}: ` + (choices.gpus ? 'part of it will run on the CPU, much slower.' : 'it could run slowly or fail.');
  }
  return `Of the ${budget}` + (figures.allFit ? `, with ${otherNames.join(' and ')} loaded too` : '') + '.';
}
