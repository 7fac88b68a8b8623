// The remote picker: browses the folders of the drive through "/api/remote/list" and resolves
// with the folder the user chose ({FileId, Path}) or, in "items" mode, the files and folders the
// user ticked ([{FileId, Name}]); null when the dialog is closed without a choice.
import { api } from './api.js';
import { $, el, busy, showMessage } from './dom.js';
import { size, time } from './format.js';
import { t } from './i18n.js';

const state = { mode: 'folder', page: null, selected: new Map(), resolve: null };

export function init() {
  $('picker-up').addEventListener('click', () => { if (state.page) open(state.page.ParentId); });
  $('picker-choose').addEventListener('click', () => {
    const value = state.mode === 'folder'
      ? (state.page && { FileId: state.page.FileId, Path: state.page.Path })
      : [...state.selected.values()];
    finish(state.mode === 'items' && !value.length ? null : value);
  });
  $('picker-dialog').addEventListener('close', () => finish(null));
}

function finish(value) {
  const resolve = state.resolve;
  state.resolve = null;
  if ($('picker-dialog').open) $('picker-dialog').close();
  if (resolve) resolve(value);
}

export function pick(mode, startId = 0) {
  state.mode = mode;
  state.selected = new Map();
  state.page = null;
  $('picker-title').textContent = t(mode === 'folder' ? 'picker.folderTitle' : 'picker.itemsTitle');
  $('picker-choose').textContent = t(mode === 'folder' ? 'picker.chooseFolder' : 'picker.chooseItems');
  $('picker-list').replaceChildren();
  $('picker-path').textContent = '';
  updateCount();
  $('picker-dialog').showModal();
  open(startId);
  return new Promise((resolve) => { state.resolve = resolve; });
}

function open(folderId) {
  return busy(null, $('picker-error'), async () => {
    const page = await api.remoteList(folderId);
    state.page = page;
    render();
  });
}

function updateCount() {
  $('picker-count').textContent = state.mode === 'items' ? t('picker.selected', state.selected.size) : '';
  $('picker-choose').disabled = state.mode === 'items' ? state.selected.size === 0 : !state.page;
}

function render() {
  const page = state.page;
  $('picker-path').textContent = page.Path;
  $('picker-up').disabled = page.FileId === 0;
  const items = [...(page.Items || [])].sort((a, b) => (b.FileType === 1) - (a.FileType === 1) || a.Name.localeCompare(b.Name));
  const shown = state.mode === 'folder' ? items.filter((e) => e.FileType === 1) : items;
  $('picker-list').replaceChildren(...shown.map((e) => {
    const isDir = e.FileType === 1;
    const name = el('span', { class: `picker-name ${isDir ? 'dir-entry' : 'file-entry'}` },
      el('img', { src: isDir ? '/icons/folder.svg' : '/icons/file.svg', alt: '', width: 18, height: 18 }), e.Name);
    const row = el('li', { dataset: { id: String(e.FileId), name: e.Name } });
    if (state.mode === 'items') {
      const box = el('input', { type: 'checkbox', 'aria-label': e.Name });
      box.checked = state.selected.has(e.FileId);
      box.addEventListener('change', () => {
        if (box.checked) state.selected.set(e.FileId, { FileId: e.FileId, Name: e.Name });
        else state.selected.delete(e.FileId);
        updateCount();
      });
      row.append(box);
    }
    row.append(name, el('span', { class: 'picker-meta', text: isDir ? '' : `${size(e.Size)} · ${time(e.ModTime)}` }));
    if (isDir) {
      const enter = el('button', { type: 'button', class: 'small ghost picker-open', text: t('picker.open') });
      enter.addEventListener('click', () => open(e.FileId));
      name.addEventListener('dblclick', () => open(e.FileId));
      row.append(enter);
    }
    return row;
  }));
  $('picker-empty').hidden = shown.length > 0;
  showMessage($('picker-error'), '');
  updateCount();
}
