// The pages' small render helper: elements built from a tag, properties and
// children, and values that tell their watchers when they change. No markup
// strings and no style attributes: the content policy allows neither.

// h('button', { class: 'primary', onclick: run, disabled: busy }, 'Save')
//   class: a class name (or a list); text: the text content; on<event>: a
//   listener; style: an object set through the element's style object;
//   attrs: attributes by name; a false or null property is left out; any
//   other property is set on the element itself (value, checked, id, role).
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(props ?? {})) {
    if (value === false || value === null || value === undefined) continue;
    if (name === 'class') el.className = Array.isArray(value) ? value.filter(Boolean).join(' ') : value;
    else if (name === 'text') el.textContent = value;
    else if (name === 'style') Object.assign(el.style, value);
    else if (name === 'attrs') for (const [k, v] of Object.entries(value)) el.setAttribute(k, v);
    else if (name.startsWith('on') && typeof value === 'function') el.addEventListener(name.slice(2), value);
    else if (name.startsWith('aria-') || name === 'role') el.setAttribute(name, value === true ? 'true' : value);
    else el[name] = value;
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else el.append(child instanceof Node ? child : String(child));
  }
}

// Replaces what `root` holds with `view`.
export function mount(root, view) {
  root.replaceChildren(view);
  return view;
}

// A value that tells its watchers when it is replaced.
//   const count = cell(0); const stop = count.watch((v) => ...); count.set(1);
export function cell(initial) {
  let value = initial;
  const watchers = new Set();
  return {
    get value() {
      return value;
    },
    set(next) {
      value = next;
      for (const w of [...watchers]) w(value);
    },
    watch(fn) {
      watchers.add(fn);
      return () => watchers.delete(fn);
    },
  };
}

// A Set that calls `changed` after every addition or removal, for the keys a
// page keeps busy (its buttons are disabled meanwhile).
export function watchedSet(changed = () => {}) {
  const set = new Set();
  const add = set.add.bind(set);
  const remove = set.delete.bind(set);
  set.add = (key) => {
    add(key);
    changed(set);
    return set;
  };
  set.delete = (key) => {
    const had = remove(key);
    changed(set);
    return had;
  };
  return set;
}
