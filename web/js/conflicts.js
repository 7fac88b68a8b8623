// The Conflicts view of one folder: the conflict copies the folder holds, each beside the file it
// conflicts with (both versions' size and time), and the three ways to settle one — keep the
// current file, keep the conflict copy in its place, or keep both under a plain new name. The
// agent carries the choice out as a local change, which the folder's next pass syncs.
import { api } from './api.js';
import { $, el, busy, showMessage } from './dom.js';
import { size, time } from './format.js';
import { t, onLangChange } from './i18n.js';

const state = { root: '', items: [] };
const choices = ['keep-current', 'keep-copy', 'keep-both'];

export function init() {
  $('conflict-dialog').addEventListener('close', () => { state.root = ''; });
  $('conflict-refresh').addEventListener('click', (e) => load(e.currentTarget));
  onLangChange(() => { if (state.root) render(); });
}

export function open(root) {
  state.root = root;
  state.items = [];
  $('conflict-folder').textContent = root;
  showMessage($('conflict-ok'), '');
  render();
  $('conflict-dialog').showModal();
  return load();
}

function load(button = null) {
  return busy(button, $('conflict-error'), async () => {
    const page = await api.conflicts(state.root);
    state.items = (page && page.Items) || [];
    render();
  });
}

function version(label, v) {
  return el('div', { class: 'conflict-version' }, el('span', { class: 'conflict-label', text: label }),
    el('span', { class: 'conflict-meta', text: v ? `${size(v.Size)} · ${time(v.ModTime)}` : t('conflicts.gone') }));
}

function render() {
  $('conflict-list').replaceChildren(...state.items.map((item) => {
    const error = el('p', { class: 'error', role: 'alert', hidden: true });
    const row = el('li', { class: 'conflict', dataset: { path: item.Path, original: item.OriginalPath } },
      el('p', { class: 'path conflict-name', text: item.OriginalPath }),
      version(t('conflicts.current'), item.Current),
      version(t('conflicts.copy', item.Path), item.Copy));
    const buttons = choices.map((choice) => {
      const b = el('button', { type: 'button', class: `small conflict-${choice}`, text: t(`conflicts.${choice}`) });
      b.addEventListener('click', () => busy(b, error, async () => {
        const done = await api.resolveConflict(state.root, item.Path, choice);
        showMessage($('conflict-ok'), t('conflicts.done', done.Path));
        state.items = state.items.filter((i) => i.Path !== item.Path);
        render();
      }));
      return b;
    });
    row.append(el('div', { class: 'btn-row' }, ...buttons), error);
    return row;
  }));
  $('conflict-empty').hidden = state.items.length > 0;
}
