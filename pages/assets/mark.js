// The product mark: a disc beside a rounded bar in a 205.8 by 132.4 view box,
// near-black on a light page and near-white on a dark one. An image with a
// data: address, so the content policy lets it show.

import { h } from './render.js';
import { useDarkMode } from './runtime.js';

export const MARK_LIGHT = '#0A0A0A';
export const MARK_DARK = '#FAFAFA';

export function markSvg(fill) {
  return (
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 205.8 132.4">' +
    `<circle cx="66.2" cy="66.2" r="66.2" fill="${fill}"/>` +
    `<rect x="146.4" y="0" width="59.4" height="132.4" rx="29.7" fill="${fill}"/>` +
    '</svg>'
  );
}

const address = (dark) => 'data:image/svg+xml,' + encodeURIComponent(markSvg(dark ? MARK_DARK : MARK_LIGHT));

// One watch of the theme for every mark of the page: a change repaints the
// marks shown, and marks drawn later take the colour in force.
let darkMode = null;

// The mark in the colour of the current theme, following its changes.
export function Mark({ size = 26 } = {}) {
  darkMode ??= useDarkMode((on) => {
    for (const img of document.querySelectorAll('img.mark')) img.src = address(on);
  });
  return h('img', { class: 'mark', alt: '', height: size, src: address(darkMode.on) });
}

// The product's name beside its mark, as each page's frame shows it.
export function Brand({ size = 26 } = {}) {
  return h('div', { class: 'brand' }, Mark({ size }), h('span', { class: 'brand-name', text: 'Tarnwick Strell' }));
}
