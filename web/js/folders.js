// The folders view: the list of synchronised folders with their status kept live from
// "folder-status" events and their latest activity line from the progress and sync-log events;
// creating, starting, stopping and deleting folders; their exclusions, their blacklist and their
// conflict copies; and what each did since the agent started (last pass, entries and bytes moved,
// failures), read from the agent and kept up to date from the same events.
import { api } from './api.js';
import { $, el, busy, showMessage, confirmAction } from './dom.js';
import * as events from './events.js';
import * as conflicts from './conflicts.js';
import { baseName, size, time } from './format.js';
import { t, onLangChange } from './i18n.js';
import { pickLocal } from './localpicker.js';
import { pick } from './picker.js';
import { makeHeldBanner, updateHeldBanner } from './held_deletions.js';

const folderModes = [0, 1, 2, 3, 4];
const folders = new Map();   // LocalRootPath → FolderInfo
const activity = new Map();  // LocalRootPath → {text, progress}
const stats = new Map();     // LocalRootPath → {LastPassEnd, Files, Bytes, Errors, LastError}
const blacklistPageSize = 20;

export function init() {
  $('folder-new-btn').addEventListener('click', openCreate);
  $('folder-form').addEventListener('submit', submitCreate);
  $('folder-form').addEventListener('input', () => showMessage($('folder-error'), ''));
  $('folder-mode').addEventListener('change', modeChanged);
  $('folder-remote-browse').addEventListener('click', async () => {
    const chosen = await pick('folder');
    if (!chosen) return;
    $('folder-remote').value = chosen.Path;
    $('folder-remote').dataset.fileId = String(chosen.FileId);
  });
  $('folder-remote').addEventListener('input', () => { delete $('folder-remote').dataset.fileId; });
  $('folder-local-browse').addEventListener('click', async () => {
    const chosen = await pickLocal($('folder-local').value.trim());
    if (chosen) $('folder-local').value = chosen;
  });
  $('exclude-form').addEventListener('submit', addExclusion);
  $('blacklist-prev').addEventListener('click', () => loadBlacklist(blacklist.offset - blacklistPageSize));
  $('blacklist-next').addEventListener('click', () => loadBlacklist(blacklist.offset + blacklistPageSize));

  events.on('folder-status', (d) => {
    const info = d.Status;
    if (!info || !info.LocalRootPath) return;
    const before = folders.get(info.LocalRootPath);
    if (before && before.FolderStatus === 'scanning' && info.FolderStatus !== 'scanning') {
      statsOf(info.LocalRootPath).LastPassEnd = Math.floor(Date.now() / 1000);
      reloadStats();  // the agent's figures include the bytes the pass moved
    }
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
    // Sync-log rows name their folder; a row without one (user-requested transfers) is no
    // folder's.
    const owner = row.LocalRootPath && folders.get(row.LocalRootPath);
    if (!owner) return;
    const verb = t(`event.${row.EventType}`) || '';
    const text = row.EventState ? `${verb}: ${row.Path}` : `${verb}: ${row.Path} — ${row.Msg}`;
    activity.set(owner.LocalRootPath, { text, progress: 0 });
    const s = statsOf(owner.LocalRootPath);
    if (row.EventState) s.Files += 1;
    else {
      s.Errors += 1;
      s.LastError = row.Msg;
    }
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
    stats.clear();
    for (const s of (await api.folderActivity()) || []) stats.set(s.LocalRootPath, s);
    render();
  });
}

function reloadStats() {
  api.folderActivity().then((list) => {
    for (const s of list || []) stats.set(s.LocalRootPath, s);
    for (const path of cards.keys()) updateActivity(path);
  }).catch(() => {});  // the figures stay as they were; the next pass or reload tries again
}

function statsOf(path) {
  if (!stats.has(path)) stats.set(path, { LastPassEnd: 0, Files: 0, Bytes: 0, Errors: 0, LastError: '' });
  return stats.get(path);
}

// "Last pass 10:02 · 12 entries, 3.4 MB · 1 error", or nothing before the folder did anything.
function statsText(path) {
  const s = stats.get(path);
  if (!s || (!s.LastPassEnd && !s.Files && !s.Errors)) return '';
  const parts = [s.LastPassEnd ? t('folders.lastPass', time(s.LastPassEnd)) : t('folders.noPass'),
    t('folders.moved', s.Files, size(s.Bytes))];
  if (s.Errors) parts.push(t('folders.errors', s.Errors));
  return parts.join(' · ');
}

export function clear() {
  folders.clear();
  activity.clear();
  stats.clear();
  render();
}

// Cards stay in place and are updated field by field, so that a click is never lost to an event
// that arrives meanwhile and a button keeps its busy state while its request runs.
const cards = new Map();  // LocalRootPath → {root, …parts}

function render() {
  const list = $('folder-list');
  for (const [path, card] of cards) {
    if (!folders.has(path)) {
      card.root.remove();
      cards.delete(path);
    }
  }
  let i = 0;
  for (const f of folders.values()) {
    let card = cards.get(f.LocalRootPath);
    if (!card) {
      card = makeCard(f.LocalRootPath);
      cards.set(f.LocalRootPath, card);
    }
    updateCard(card, f);
    if (list.children[i] !== card.root) list.insertBefore(card.root, list.children[i] || null);
    i++;
  }
  $('folders-empty').hidden = folders.size > 0;
}

function isRunning(path) {
  const status = folders.get(path)?.FolderStatus;
  return status === 'listening' || status === 'scanning';
}

function makeCard(path) {
  const c = {};
  c.error = el('p', { class: 'error', role: 'alert', hidden: true });
  const act = (cls, work) => {
    const b = el('button', { type: 'button', class: cls });
    b.addEventListener('click', () => busy(b, c.error, work));
    return b;
  };
  c.toggle = act('folder-toggle', async () => {
    merge(await (isRunning(path) ? api.stopFolder(path) : api.startFolder(path)));
  });
  c.excludes = act('folder-excludes', async () => openExclusions(path));
  c.blacklist = act('folder-blacklist', async () => openBlacklist(path));
  c.conflicts = act('folder-conflicts', async () => conflicts.open(path));
  c.remove = act('folder-delete danger', async () => {
    const ok = await confirmAction(t('confirm.deleteTitle'), t('confirm.deleteText', path), t('action.delete'));
    if (!ok) return;
    await api.deleteFolder(path);
    folders.delete(path);
    render();
  });
  c.status = el('span', { class: 'badge' });
  c.mode = el('span', { class: 'badge mode' });
  c.localLabel = el('dt');
  c.remoteLabel = el('dt');
  c.remotePath = el('dd', { class: 'path remote-path' });
  c.msg = el('p', { class: 'folder-msg' });
  c.activity = el('p', { class: 'activity' });
  c.stats = el('p', { class: 'folder-stats' });
  c.meta = el('p', { class: 'meta' });
  c.held = makeHeldBanner(path, merge);
  c.root = el('li', { class: 'card folder', dataset: { path } },
    el('div', { class: 'folder-head' }, el('h3', { class: 'folder-name', text: baseName(path) }), c.status, c.mode),
    el('dl', { class: 'paths' }, c.localLabel, el('dd', { class: 'path local-path', text: path }), c.remoteLabel, c.remotePath),
    c.msg, c.held.root, c.activity, c.stats, c.meta,
    el('div', { class: 'btn-row' }, c.toggle, c.excludes, c.blacklist, c.conflicts, c.remove),
    c.error);
  return c;
}

function updateCard(c, f) {
  const status = f.FolderStatus || 'stopped';
  const running = status === 'listening' || status === 'scanning';
  c.root.dataset.status = status;
  c.status.className = `badge status-${status}`;
  c.status.textContent = t(`status.${status}`);
  c.mode.textContent = t(`mode.${f.SyncMode}`);
  c.localLabel.textContent = t('folders.local');
  c.remoteLabel.textContent = t('folders.remote');
  c.remotePath.textContent = f.RemoteRootPath;
  showMessage(c.msg, f.FolderMsg || '');
  updateHeldBanner(c.held, f);
  const a = activity.get(f.LocalRootPath);
  showMessage(c.activity, a ? a.text : '');
  showMessage(c.stats, statsText(f.LocalRootPath));
  const s = stats.get(f.LocalRootPath);
  c.stats.title = s && s.LastError ? s.LastError : '';
  const excluded = (f.ExcludePaths || []).length;
  c.meta.textContent = [t('folders.created', time(f.CreateTime)), excluded ? t('folders.excluded', excluded) : '']
    .filter(Boolean).join(' · ');
  c.toggle.textContent = running ? t('action.stop') : t('action.start');
  c.toggle.classList.toggle('folder-stop', running);
  c.toggle.classList.toggle('folder-start', !running);
  c.toggle.classList.toggle('primary', !running);
  c.excludes.textContent = t('action.exclusions');
  c.blacklist.textContent = t('action.blacklist');
  c.conflicts.textContent = t('action.conflicts');
  c.conflicts.hidden = f.SyncMode !== 0;  // only two-way folders keep conflict copies
  c.remove.textContent = t('action.delete');
}

function merge(info) {
  if (info && info.LocalRootPath) folders.set(info.LocalRootPath, info);
  render();
}

function updateActivity(path) {
  const card = cards.get(path);
  const a = activity.get(path);
  if (card && a) showMessage(card.activity, a.text);
  if (card) showMessage(card.stats, statsText(path));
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
