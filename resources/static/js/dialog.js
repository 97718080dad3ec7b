// A small modal question with a few answers. Escape, the close button or a
// click outside count as "cancel".

import { h } from './ui.js';

let open = null;

// choices: [{id, label, kind?: 'primary' | 'danger'}]; answers the chosen id,
// or null when the user cancelled. Only one question is open at a time: a new
// one cancels the old.
export function ask({ title, text, choices, cancelLabel = '取消' }) {
  if (open) open.close('');
  return new Promise((resolve) => {
    const buttons = choices.map((c) => h('button', {
      type: 'button', class: `btn${c.kind ? ` btn-${c.kind}` : ''}`, dataset: { choice: c.id },
      onclick: () => dialog.close(c.id),
    }, c.label));
    const cancel = h('button', { type: 'button', class: 'btn', dataset: { choice: '' }, onclick: () => dialog.close('') }, cancelLabel);
    const body = String(text).split('\n').map((line) => h('p', {}, line));
    const dialog = h('dialog', { class: 'ask', 'aria-labelledby': 'ask-title' },
      h('h2', { id: 'ask-title' }, title),
      h('div', { class: 'ask-body' }, body),
      h('div', { class: 'btn-row ask-choices' }, buttons, cancel));
    dialog.addEventListener('click', (e) => {
      if (e.target === dialog) dialog.close('');
    });
    dialog.addEventListener('close', () => {
      if (open === dialog) open = null;
      dialog.remove();
      resolve(dialog.returnValue || null);
    });
    document.body.append(dialog);
    open = dialog;
    dialog.showModal();
    buttons[0]?.focus();
  });
}
