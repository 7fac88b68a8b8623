// The folders view: the list of synchronised folders with their status kept live from
// "folder-status" events and their latest activity line from the progress and sync-log events;
// creating, starting, stopping and deleting folders; their exclusions and their blacklist.
import { api } from './api.js';
import { $, el, busy, showMessage, confirmAction } from './dom.js';
import * as events from './events.js';
import { baseName, time } from './format.js';
import { t, onLangChange } from './i18n.js';
import { pick } from './picker.js';

const folderModes = [0, 1, 2, 3, 4];
const folders = new Map();   // LocalRootPath → FolderInfo
const activity = new Map();  // LocalRootPath → {text, progress}
const errors = new Map();    // LocalRootPath → the text of the last failed action
const pending = new Set();   // "path|action" of the requests under way
const blacklistPageSize = 20;

export function init() {
  $('folder-new-btn').addEventListener('click', openCreate);
  $('folder-form').addEventListener('submit', submitCreate);
  $('folder-mode').addEventListener('change', modeChanged);
  $('folder-remote-browse').addEventListener('click', async () => {
    const chosen = await pick('folder');
    if (!chosen) return;
    $('folder-remote').value = chosen.Path;
    $('folder-remote').dataset.fileId = String(chosen.FileId);
  });
  $('folder-remote').addEventListener('input', () => { delete $('folder-remote').dataset.fileId; });
  $('exclude-form').addEventListener('submit', addExclusion);
  $('blacklist-prev').addEventListener('click', () => loadBlacklist(blacklist.offset - blacklistPageSize));
  $('blacklist-next').addEventListener('click', () => loadBlacklist(blacklist.offset + blacklistPageSize));

  events.on('folder-status', (d) => {
    const info = d.Status;
    if (!info || !info.LocalRootPath) return;
    if (info.FolderStatus === 'destroyed') folders.delete(info.LocalRootPath);
    else folders.set(info.LocalRootPath, info);
    render();
    if (exclusion.path === info.LocalRootPath) renderExclusions();
  });
  const progress = (d) => {
    if (!d.LocalRootPath) return;
    activity.set(d.LocalRootPath, { text: d.Message, progress: d.Progress });
    updateActivity(d.LocalRootPath);
  };
  for (const type of ['scan-file-message', 'hash-file-message', 'file-message']) events.on(type, progress);
  events.on('sync-log', (row) => {
    // Sync-log rows name the entry relative to its folder; they belong to the folder of their mode
    // that is scanning (or, failing that, the only folder of that mode).
    const owner = [...folders.values()].find((f) => f.SyncMode === row.SyncMode && f.FolderStatus === 'scanning') ||
      [...folders.values()].find((f) => f.SyncMode === row.SyncMode);
    if (!owner) return;
    const verb = t(`event.${row.EventType}`) || '';
    const text = row.EventState ? `${verb}: ${row.Path}` : `${verb}: ${row.Path} — ${row.Msg}`;
    activity.set(owner.LocalRootPath, { text, progress: 0 });
    updateActivity(owner.LocalRootPath);
  });
  events.on('reconnect', () => { refresh(); });
  onLangChange(() => {
    render();
    modeChanged();
    if (exclusion.path) renderExclusions();
    if (blacklist.path) renderBlacklist();
  });
}

export async function refresh() {
  await busy(null, $('folders-error'), async () => {
    const list = await api.folders(folderModes);
    folders.clear();
    for (const f of list || []) folders.set(f.LocalRootPath, f);
    render();
  });
}

export function clear() {
  folders.clear();
  activity.clear();
  errors.clear();
  render();
}

function render() {
  const list = $('folder-list');
  list.replaceChildren(...[...folders.values()].map(folderCard));
  $('folders-empty').hidden = folders.size > 0;
}

function folderCard(f) {
  const status = f.FolderStatus || 'stopped';
  const running = status === 'listening' || status === 'scanning';
  const path = f.LocalRootPath;
  const error = el('p', { class: 'error', role: 'alert', text: errors.get(path) || '', hidden: !errors.get(path) });
  // A button keeps its busy state and its error across the re-renders that events cause.
  const act = (label, cls, work) => {
    const key = `${path}|${cls}`;
    const b = el('button', { type: 'button', class: cls, text: label, disabled: pending.has(key) });
    b.addEventListener('click', async () => {
      pending.add(key);
      await busy(b, (message) => {
        if (message) errors.set(path, message);
        else errors.delete(path);
        const card = cardOf(path);
        if (card) showMessage(card.querySelector('p.error'), message);
      }, work);
      pending.delete(key);
      const card = cardOf(path);
      const now = card && card.querySelector(`button.${cls.split(' ')[0]}`);
      if (now) now.disabled = false;
    });
    return b;
  };
  const toggle = running
    ? act(t('action.stop'), 'folder-stop', async () => merge(await api.stopFolder(f.LocalRootPath)))
    : act(t('action.start'), 'folder-start primary', async () => merge(await api.startFolder(f.LocalRootPath)));
  const excluded = (f.ExcludePaths || []).length;
  const a = activity.get(f.LocalRootPath);
  return el('li', { class: 'card folder', dataset: { path: f.LocalRootPath, status } },
    el('div', { class: 'folder-head' },
      el('h3', { class: 'folder-name', text: baseName(f.LocalRootPath) }),
      el('span', { class: `badge status-${status}`, text: t(`status.${status}`) }),
      el('span', { class: 'badge mode', text: t(`mode.${f.SyncMode}`) })),
    el('dl', { class: 'paths' },
      el('dt', { text: t('folders.local') }), el('dd', { class: 'path local-path', text: f.LocalRootPath }),
      el('dt', { text: t('folders.remote') }), el('dd', { class: 'path remote-path', text: f.RemoteRootPath })),
    el('p', { class: 'folder-msg', text: f.FolderMsg || '', hidden: !f.FolderMsg }),
    el('p', { class: 'activity', text: a ? a.text : '', hidden: !a }),
    el('p', { class: 'meta', text: [t('folders.created', time(f.CreateTime)), excluded ? t('folders.excluded', excluded) : '']
      .filter(Boolean).join(' · ') }),
    el('div', { class: 'btn-row' },
      toggle,
      act(t('action.exclusions'), 'folder-excludes', async () => openExclusions(f.LocalRootPath)),
      act(t('action.blacklist'), 'folder-blacklist', async () => openBlacklist(f.LocalRootPath)),
      act(t('action.delete'), 'folder-delete danger', async () => {
        const ok = await confirmAction(t('confirm.deleteTitle'), t('confirm.deleteText', f.LocalRootPath), t('action.delete'));
        if (!ok) return;
        await api.deleteFolder(f.LocalRootPath);
        folders.delete(f.LocalRootPath);
        render();
      })),
    error);
}

function merge(info) {
  if (info && info.LocalRootPath) folders.set(info.LocalRootPath, info);
  render();
}

function cardOf(path) {
  return [...$('folder-list').children].find((c) => c.dataset.path === path);
}

function updateActivity(path) {
  const card = cardOf(path);
  const a = activity.get(path);
  if (!card || !a) return;
  const line = card.querySelector('.activity');
  line.textContent = a.text;
  line.hidden = !a.text;
}

// --- New folder -------------------------------------------------------------------------------

function openCreate() {
  $('folder-form').reset();
  delete $('folder-remote').dataset.fileId;
  showMessage($('folder-error'), '');
  modeChanged();
  $('folder-dialog').showModal();
}

function modeChanged() {
  const mode = Number($('folder-mode').value);
  $('folder-mode-desc').textContent = t(`modeDesc.${mode}`);
  $('folder-schedule').hidden = mode === 0;
  $('folder-handover').hidden = mode !== 3;
  $('folder-encrypt-row').hidden = !(mode === 1 || mode === 3);
}

function lines(text) {
  return text.split('\n').map((s) => s.trim()).filter(Boolean);
}

// The folder's input, or an error text when the form is incomplete.
function folderInput() {
  const mode = Number($('folder-mode').value);
  const input = {
    SyncMode: mode,
    LocalRootPath: $('folder-local').value.trim(),
    RemoteRootPath: $('folder-remote').value.trim(),
    // A folder chosen in the picker is bound by its id; a typed path is found (or made) by name.
    RemoteRootPathID: Number($('folder-remote').dataset.fileId) > 0 ? Number($('folder-remote').dataset.fileId) : -1,
    ExcludePaths: lines($('folder-excludes').value),
    AutoCreatePath: $('folder-autocreate').checked,
    NeedEncrypt: (mode === 1 || mode === 3) && $('folder-encrypt').checked,
  };
  if (mode !== 0) {
    const start = $('folder-start').value || '00:00';
    const end = $('folder-end').value || '00:00';
    if (start === end && start !== '00:00') return t('folder.badWindow');
    const every = Math.max(1, Number($('folder-interval').value) || 30);
    input.Scheduler = `@scheduler ${start}-${end} ${every}${$('folder-unit').value}`;
  }
  if (mode === 3) {
    const tag = $('folder-tag').value.trim();
    const ids = $('folder-rivals').value.split(/[\s,]+/).filter(Boolean).map(Number);
    if (!tag || !ids.length || ids.some((n) => !Number.isInteger(n))) return t('folder.needHandover');
    input.ExtraData = JSON.stringify({ business_tag: tag, rivalId: ids });
  }
  return input;
}

async function submitCreate(e) {
  e.preventDefault();
  const input = folderInput();
  if (typeof input === 'string') {
    showMessage($('folder-error'), input);
    return;
  }
  await busy($('folder-submit'), $('folder-error'), async () => {
    merge(await api.createFolder(input));
    $('folder-dialog').close();
  });
}

// --- Exclusions -------------------------------------------------------------------------------

const exclusion = { path: '' };

function openExclusions(path) {
  exclusion.path = path;
  showMessage($('exclude-error'), '');
  $('exclude-input').value = '';
  renderExclusions();
  $('exclude-dialog').showModal();
  $('exclude-dialog').addEventListener('close', () => { exclusion.path = ''; }, { once: true });
}

function renderExclusions() {
  const f = folders.get(exclusion.path);
  $('exclude-folder').textContent = exclusion.path;
  const paths = (f && f.ExcludePaths) || [];
  $('exclude-list').replaceChildren(...paths.map((p) => {
    const remove = el('button', { type: 'button', class: 'ghost small', text: t('action.remove') });
    remove.addEventListener('click', () => busy(remove, $('exclude-error'), async () => {
      merge(await api.delExclude(exclusion.path, [p]));
      renderExclusions();
    }));
    return el('li', {}, el('span', { class: 'path', text: p }), remove);
  }));
  $('exclude-empty').hidden = paths.length > 0;
}

async function addExclusion(e) {
  e.preventDefault();
  const value = $('exclude-input').value.trim();
  if (!value) return;
  await busy(e.submitter, $('exclude-error'), async () => {
    merge(await api.addExclude(exclusion.path, [value]));
    $('exclude-input').value = '';
    renderExclusions();
  });
}

// --- Blacklist --------------------------------------------------------------------------------

const blacklist = { path: '', offset: 0, total: 0, items: [] };

function openBlacklist(path) {
  blacklist.path = path;
  blacklist.items = [];
  blacklist.total = 0;
  $('blacklist-folder').textContent = path;
  renderBlacklist();
  $('blacklist-dialog').showModal();
  $('blacklist-dialog').addEventListener('close', () => { blacklist.path = ''; }, { once: true });
  return loadBlacklist(0);
}

async function loadBlacklist(offset) {
  offset = Math.max(0, offset);
  await busy(null, $('blacklist-error'), async () => {
    const page = await api.blacklist(blacklist.path, offset, blacklistPageSize);
    blacklist.offset = offset;
    blacklist.total = (page && page.TotalCount) || 0;
    blacklist.items = (page && page.Items) || [];
    renderBlacklist();
  });
}

function renderBlacklist() {
  $('blacklist-body').replaceChildren(...blacklist.items.map((row) => el('tr', {},
    el('td', { class: 'path', text: row.Path }),
    el('td', { text: row.Note }),
    el('td', { text: time(row.CreatedAt) }))));
  $('blacklist-empty').hidden = blacklist.items.length > 0;
  const pages = Math.max(1, Math.ceil(blacklist.total / blacklistPageSize));
  const page = Math.floor(blacklist.offset / blacklistPageSize) + 1;
  $('blacklist-page').textContent = t('pager.pageOf', page, pages);
  $('blacklist-prev').disabled = blacklist.offset === 0;
  $('blacklist-next').disabled = blacklist.offset + blacklistPageSize >= blacklist.total;
}
