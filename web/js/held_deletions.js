// The banner of a folder whose deletions the mass-deletion guard holds: how many entries a pass
// would delete on which side, and the user's two choices, sent to POST /api/folder/heldDeletions:
// carry out exactly those deletions, or restore the entries to the side that lost them. The
// folder starts again either way. Nothing is deleted without a click on the delete button.
// A folder held because the service's files look restored from a backup (older versions under
// new ids) offers the same two answers: take the service's versions (the newer local ones are
// kept beside them as copies), or keep this computer's versions (they go up to the service).
import { api } from './api.js';
import { el, busy, showMessage } from './dom.js';
import { lang } from './i18n.js';

const texts = {
  'zh-CN': {
    title: '为防止误删，同步已暂停',
    remote: '本地删除了 {0} 个文件或目录，同步会在云端也删除它们。',
    local: '云端删除了 {0} 个文件或目录，同步会在本地也删除它们。',
    deleteRemote: '在云端删除这 {0} 个文件', deleteLocal: '在本地删除这 {0} 个文件',
    restore: '恢复它们',
    restoredTitle: '云端文件可能已从备份恢复，同步已暂停',
    restored: '云端有 {0} 个已同步的文件换成了较旧的版本。',
    takeService: '采用云端的版本（本地较新的文件另存一份）', keepLocal: '保留本机的版本',
  },
  'en-US': {
    title: 'Sync paused to prevent a mass deletion',
    remote: '{0} files or folders were deleted on this computer; syncing deletes them on the service too.',
    local: '{0} files or folders were deleted on the service; syncing deletes them on this computer too.',
    deleteRemote: 'Delete {0} files on the service', deleteLocal: 'Delete {0} files on this computer',
    restore: 'Restore them',
    restoredTitle: 'Sync paused: the service looks restored from a backup',
    restored: '{0} synced files on the service were replaced by older versions.',
    takeService: "Take the service's versions (keep a copy of the newer ones)",
    keepLocal: "Keep this computer's versions",
  },
};

function tr(key, n) {
  const table = texts[lang()] || texts['en-US'];
  return table[key].replace('{0}', String(n));
}

// The banner of the folder at `path`; `merge` takes the folder info the choice replies with.
export function makeHeldBanner(path, merge) {
  const b = {};
  b.error = el('p', { class: 'error', role: 'alert', hidden: true });
  const choice = (cls, confirm) => {
    const button = el('button', { type: 'button', class: cls });
    button.addEventListener('click', () => busy(button, b.error, async () => {
      merge(await api.resolveHeldDeletions(path, confirm));
    }));
    return button;
  };
  b.title = el('strong', { class: 'held-title' });
  b.text = el('p', { class: 'held-text' });
  b.remove = choice('held-delete danger', true);
  b.restore = choice('held-restore primary', false);
  b.root = el('div', { class: 'held-deletions', role: 'alert', hidden: true },
    b.title, b.text, el('div', { class: 'btn-row' }, b.remove, b.restore), b.error);
  return b;
}

// Shows the folder's held deletions (FolderInfo.HeldDeletions), or hides the banner without any.
export function updateHeldBanner(b, info) {
  const held = info.HeldDeletions || {};
  const remote = Number(held.Remote) || 0;
  const local = Number(held.Local) || 0;
  const restored = Number(held.Restores) || 0;
  b.root.hidden = remote === 0 && local === 0 && restored === 0;
  if (b.root.hidden) {
    showMessage(b.error, '');
    return;
  }
  if (restored > 0) {
    b.root.dataset.side = 'restored';
    b.title.textContent = tr('restoredTitle', restored);
    b.text.textContent = tr('restored', restored);
    b.remove.textContent = tr('takeService', restored);
    b.restore.textContent = tr('keepLocal', restored);
    return;
  }
  const side = remote > 0 ? 'remote' : 'local';
  const n = remote > 0 ? remote : local;
  b.root.dataset.side = side;
  b.title.textContent = tr('title', n);
  b.text.textContent = tr(side, n);
  b.remove.textContent = tr(side === 'remote' ? 'deleteRemote' : 'deleteLocal', n);
  b.restore.textContent = tr('restore', n);
}
