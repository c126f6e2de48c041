// The Routing section of the preferences page: the route Control chose for
// this computer's requests, step by step with what each step waits on, and
// the way to Control to change it.
// `P` is the page: { S, render, go, disclosure, copyText, copyWithNotice, startUpdate, tracker }.

import { h } from './render.js';
import { openControlRouting } from './runtime.js';
import { modelStatusText } from './words.js';
import { stepCaption, stepCondition } from './prefs-words.js';

function localModelOf(P, step) {
  const list = P.S.snapshot.models ?? [];
  if (step.pipeline_id) return list.find((m) => m.pipeline_id === step.pipeline_id) ?? null;
  return list.find((m) => m.alias != null && m.alias === step.model) ?? null;
}

function stepName(P, step) {
  if (step.kind === 'local') {
    const m = localModelOf(P, step);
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

function stepItem(P, step, index, count) {
  const condition = stepCondition(step);
  let status = null;
  if (step.kind === 'local' && step.pipeline_id) {
    const m = localModelOf(P, step);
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
      h('h3', { text: stepName(P, step) }),
      h('div', { class: 'quiet', text: stepPlace(step) }),
      condition ? h('div', { class: ['condition', step.now !== 'in_use' && 'warn'], text: condition }) : null,
      status ? h('div', { class: 'quiet', text: status }) : null,
    ),
  );
}

export function routingSection(P) {
  const snap = P.S.snapshot;
  const route = snap.route ?? {};
  const steps = route.steps ?? [];
  const refused = route.refused;
  let sentence;
  if (route.fixed) sentence = 'Set in Control: every request goes here.';
  else if (steps.length > 1) sentence = 'Strell tries these destinations in order for each new request.';
  else sentence = 'Requests from your apps go here.';
  let ruleLine = null;
  if (route.by_rule) ruleLine = `A rule set in Control sends requests to ${stepName(P, route.by_rule)} (${stepPlace(route.by_rule)}) right now.`;
  else if (route.rules) ruleLine = 'Rules set in Control can send a request somewhere else first.';
  const manage = steps.length > 0 || !!refused;
  const openRouting = (intent) => {
    P.S.routingError = null;
    P.render();
    openControlRouting(intent).catch((e) => {
      P.S.routingError = String(e);
      P.render();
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
          h('ol', { class: 'route-steps' }, steps.map((s, i) => stepItem(P, s, i, steps.length))),
          steps.length > 1 ? h('p', { class: 'quiet', text: "If a destination can't be reached, Strell tries the next. If you're offline, cloud destinations are skipped." }) : null,
        ]
      : refused
        ? null
        : h('div', { class: 'note' }, h('h3', { text: "Routing isn't set up" }), h('p', { text: 'Requests from your apps run on this computer. You can choose a cloud model and backups in Control.' })),
    snap.device
      ? [
          h('button', { type: 'button', class: 'primary', onclick: () => openRouting(manage ? 'manage' : 'setup') }, manage ? 'Manage in Control' : 'Set up a cloud model'),
          P.S.routingError ? h('p', { class: 'error', text: P.S.routingError }) : null,
        ]
      : null,
  ];
}
