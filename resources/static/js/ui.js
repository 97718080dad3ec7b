// Small DOM helpers shared by the panels.

export const $ = (id) => document.getElementById(id);

// Creates an element: h('button', {class: 'btn', onclick}, 'text', child...).
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
    else if (key === 'class') el.className = value;
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else if (value === true) el.setAttribute(key, '');
    else el.setAttribute(key, value);
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

// Rewrites applied to every error text before it is shown (see hints.js).
export const errorFilters = [];

// A message line under a group of controls. kind: 'error' | 'ok' | 'info' | 'warn'.
export class Message {
  constructor(el) {
    this.el = el;
    this.el.classList.add('msg');
    this.el.hidden = true;
  }
  show(text, kind = 'info') {
    this.el.textContent = text;
    this.el.dataset.kind = kind;
    this.el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
    this.el.hidden = !text;
  }
  error(err) {
    let text = typeof err === 'string' ? err : (err && err.message) || String(err);
    for (const filter of errorFilters) text = filter(text);
    this.show(text, 'error');
  }
  ok(text) { this.show(text, 'ok'); }
  info(text) { this.show(text, 'info'); }
  warn(text) { this.show(text, 'warn'); }
  clear() { this.show('', 'info'); }
}

// Runs an action with the button showing a busy state; the button's label
// comes back afterwards. Answers the action's result, or undefined on error
// (the error goes to the message).
export async function withBusy(button, busyLabel, action, message) {
  const label = button ? button.innerHTML : '';
  if (button) {
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
    button.innerHTML = '';
    button.append(h('span', { class: 'spinner', 'aria-hidden': 'true' }), busyLabel);
  }
  try {
    return await action();
  } catch (err) {
    if (message) message.error(err);
    else throw err;
    return undefined;
  } finally {
    if (button) {
      button.disabled = false;
      button.removeAttribute('aria-busy');
      button.innerHTML = label;
    }
  }
}

export function kmh(mps) {
  return (mps * 3.6).toFixed(mps * 3.6 < 10 ? 1 : 0);
}

// Local time of an ISO stamp without zone, as the stores write it.
export function formatTime(stamp) {
  if (!stamp) return '';
  const d = new Date(stamp);
  if (Number.isNaN(d.getTime())) return String(stamp);
  const pad = (n) => String(n).padStart(2, '0');
  return `${pad(d.getMonth() + 1)}/${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// A tiny event hub for state shared between panels.
export class Emitter {
  constructor() { this.listeners = new Map(); }
  on(name, fn) {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name).add(fn);
    return () => this.listeners.get(name).delete(fn);
  }
  emit(name, value) {
    for (const fn of this.listeners.get(name) || []) fn(value);
  }
}
