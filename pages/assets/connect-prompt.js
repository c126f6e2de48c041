// The page of the connect prompt at the tray icon: its frame (the brand, the content, the notice
// line and the confirmation dialog) mounted into #app.

import { h, mount } from './render.js';
import { applyQueryTheme, ConfirmDialog, NoticeLine } from './runtime.js';
import { Mark } from './mark.js';

applyQueryTheme();
mount(
  document.getElementById('app'),
  h(
    'div',
    { class: 'page' },
    h('header', { class: 'brand' }, Mark()),
    h('main', { id: 'content' }),
    NoticeLine(),
    ConfirmDialog(),
  ),
);
