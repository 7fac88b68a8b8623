// The local folder picker: browses the directories under the user's home through
// "/api/local/list" (directories only; the agent refuses anything outside the home) and resolves
// with the absolute path of the folder the user chose, or null when the dialog is closed without
// a choice.
import { api } from './api.js';
import { $, el, busy, showMessage } from './dom.js';
import { t } from './i18n.js';

const state = { page: null, resolve: null };

export function init() {
  $('local-up').addEventListener('click', () => { if (state.page && state.page.Parent) open(state.page.Parent); });
  $('local-hidden').addEventListener('change', () => { if (state.page) open(state.page.Path); });
  $('local-choose').addEventListener('click', () => finish(state.page ? state.page.Path : null));
  $('local-dialog').addEventListener('close', () => finish(null));
}

function finish(value) {
  const resolve = state.resolve;
  state.resolve = null;
  if ($('local-dialog').open) $('local-dialog').close();
  if (resolve) resolve(value);
}

// Opens the picker at `start` (a directory under the home; empty or refused: the home).
export function pickLocal(start = '') {
  state.page = null;
  $('local-list').replaceChildren();
  $('local-path').textContent = '';
  $('local-choose').disabled = true;
  showMessage($('local-error'), '');
  $('local-dialog').showModal();
  open(start, true);
  return new Promise((resolve) => { state.resolve = resolve; });
}

function open(path, fallBackHome = false) {
  return busy(null, $('local-error'), async () => {
    let page;
    try {
      page = await api.localList(path, $('local-hidden').checked);
    } catch (err) {
      if (!fallBackHome || !path) throw err;
      page = await api.localList('', $('local-hidden').checked);
    }
    state.page = page;
    render();
  });
}

function render() {
  const page = state.page;
  $('local-path').textContent = page.Path;
  $('local-up').disabled = !page.Parent;
  $('local-choose').disabled = false;
  $('local-list').replaceChildren(...(page.Items || []).map((e) => {
    const name = el('span', { class: 'picker-name dir-entry' },
      el('img', { src: '/icons/folder.svg', alt: '', width: 18, height: 18 }), e.Name);
    const enter = el('button', { type: 'button', class: 'small ghost picker-open', text: t('picker.open') });
    enter.addEventListener('click', () => open(e.Path));
    name.addEventListener('dblclick', () => open(e.Path));
    return el('li', { dataset: { name: e.Name } }, name, el('span', { class: 'picker-meta' }), enter);
  }));
  $('local-empty').hidden = (page.Items || []).length > 0;
  showMessage($('local-error'), page.Truncated ? t('local.truncated') : '');
}
