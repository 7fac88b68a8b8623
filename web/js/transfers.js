// The transfers view: starting uploads and downloads, the live list of tasks built from
// "file-transfer" events (stage, progress bar, speed) on top of the queue the agent lists (so that
// it survives a reload), cancelling one task or all of them, and pausing or starting the queue.
// Local paths are chosen in the local folder picker, drive items in the drive picker.
import { api } from './api.js';
import { $, el, busy, showMessage, confirmAction } from './dom.js';
import * as events from './events.js';
import { baseName, speed } from './format.js';
import { t, onLangChange } from './i18n.js';
import { pickLocal } from './localpicker.js';
import { pick } from './picker.js';

const tasks = new Map();  // TaskId → latest TaskEventDetail
const rows = new Map();   // TaskId → its list item

export function init() {
  $('upload-form').addEventListener('submit', submitUpload);
  $('download-form').addEventListener('submit', submitDownload);
  $('upload-dest-browse').addEventListener('click', async () => {
    const chosen = await pick('folder', Math.max(0, Number($('upload-dest').value) || 0));
    if (!chosen) return;
    $('upload-dest').value = String(chosen.FileId);
    $('upload-dest-path').textContent = chosen.Path;
  });
  $('upload-dest').addEventListener('input', () => { $('upload-dest-path').textContent = ''; });
  $('download-browse').addEventListener('click', async () => {
    const chosen = await pick('items');
    if (!chosen) return;
    $('download-ids').value = chosen.map((c) => c.FileId).join(', ');
    $('download-names').textContent = chosen.map((c) => c.Name).join(', ');
  });
  $('download-dir-browse').addEventListener('click', async () => {
    const chosen = await pickLocal($('download-dir').value.trim());
    if (chosen) $('download-dir').value = chosen;
  });
  $('upload-paths-browse').addEventListener('click', async () => {
    const chosen = await pickLocal();
    if (!chosen) return;
    const have = lines($('upload-paths').value);
    if (!have.includes(chosen)) $('upload-paths').value = [...have, chosen].join('\n');
  });
  $('transfer-start-btn').addEventListener('click', (e) => {
    showMessage($('transfers-ok'), '');
    return busy(e.currentTarget, $('transfers-error'), async () => {
      await api.transferStart();
      showMessage($('transfers-ok'), t('transfers.started'));
    });
  });
  $('transfer-stop-btn').addEventListener('click', (e) => {
    showMessage($('transfers-ok'), '');
    return busy(e.currentTarget, $('transfers-error'), async () => {
      await api.transferStop();
      showMessage($('transfers-ok'), t('transfers.stopped'));
    });
  });
  $('transfer-cancel-all-btn').addEventListener('click', (e) => {
    const button = e.currentTarget;
    return busy(button, $('transfers-error'), async () => {
      if (!await confirmAction(t('confirm.cancelAllTitle'), t('confirm.cancelAllText'), t('transfers.cancelAll'))) return;
      await api.cancelAll();
      for (const [id, d] of tasks) if (d.Stage !== 'finish') finishCancelled(id);
    });
  });
  $('transfer-clear-btn').addEventListener('click', () => {
    for (const [id, d] of [...tasks]) {
      if (d.Stage === 'finish' || d.cancelled) {
        tasks.delete(id);
        rows.get(id)?.root.remove();
        rows.delete(id);
      }
    }
    updateEmpty();
  });
  events.on('file-transfer', update);
  events.on('reconnect', () => { load(); });
  onLangChange(() => {
    for (const id of tasks.keys()) renderRow(id);
  });
}

const queuePage = 200;

// The queue as the agent has it: every task not finished yet, with its latest report. Rows the
// page already shows keep their newer live state; finished rows stay until cleared.
export async function load() {
  await busy(null, $('transfers-error'), async () => {
    for (let offset = 0; ; offset += queuePage) {
      const page = await api.transferList(offset, queuePage);
      for (const d of page.Items || []) {
        if (!tasks.has(d.TaskId)) update({ ...d, Message: d.Message || d.Msg });
      }
      if (!page.Items || page.Items.length < queuePage) break;
    }
  });
}

function lines(text) {
  return text.split('\n').map((s) => s.trim()).filter(Boolean);
}

async function submitUpload(e) {
  e.preventDefault();
  showMessage($('upload-ok'), '');
  const items = lines($('upload-paths').value).map((p) => ({ Path: p }));
  const dest = Number($('upload-dest').value);
  await busy($('upload-submit'), $('upload-error'), async () => {
    await api.upload(items, Number.isInteger(dest) ? dest : 0, $('upload-encrypt').checked);
    showMessage($('upload-ok'), t('transfers.queued'));
  });
}

async function submitDownload(e) {
  e.preventDefault();
  showMessage($('download-ok'), '');
  const ids = $('download-ids').value.split(/[\s,]+/).filter(Boolean).map(Number);
  if (!ids.length || ids.some((n) => !Number.isInteger(n) || n <= 0)) {
    showMessage($('download-error'), t('transfers.badIds'));
    return;
  }
  await busy($('download-submit'), $('download-error'), async () => {
    await api.download(ids.map((id) => ({ FileId: id })), $('download-dir').value.trim());
    showMessage($('download-ok'), t('transfers.queued'));
  });
}

function update(d) {
  if (!d || !d.TaskId || d.LocalRootPath) return;  // copy folders report on the folders view
  const old = tasks.get(d.TaskId);
  // A finished task stays finished even if a late progress report arrives after it.
  if (old && old.Stage === 'finish' && d.Stage !== 'finish') return;
  tasks.set(d.TaskId, { ...d, cancelled: false });
  renderRow(d.TaskId);
}

function finishCancelled(id) {
  const d = tasks.get(id);
  if (!d) return;
  d.cancelled = true;
  renderRow(id);
}

// Rows stay in place and are updated on every report, so the cancel button never moves under the
// pointer.
function renderRow(id) {
  const d = tasks.get(id);
  let r = rows.get(id);
  if (!r) {
    r = makeRow(id);
    rows.set(id, r);
    $('task-list').prepend(r.root);
  }
  const percent = d.Stage === 'finish' ? 100 : Math.max(0, Math.min(100, d.TaskProgress || 0));
  r.root.className = `task stage-${d.Stage}`;
  r.root.dataset.stage = d.Stage;
  r.dir.className = `dir dir-${d.Direction}`;
  r.dir.textContent = d.Direction === 'up' ? '↑' : '↓';
  r.dir.title = t(`transfers.${d.Direction}`);
  r.name.textContent = baseName(d.Src);
  r.name.title = d.Src;
  r.stage.textContent = d.cancelled ? t('action.cancel') : t(`stage.${d.Stage}`);
  r.percent.textContent = `${percent}%`;
  const showSpeed = d.Stage === 'transferring' || d.Stage === 'compute-hash';
  r.speed.textContent = showSpeed && d.Speed ? speed(d.Speed) : '';
  r.cancel.textContent = t('transfers.cancel');
  r.cancel.hidden = d.Stage === 'finish' || d.cancelled;
  r.fill.style.width = `${percent}%`;
  r.bar.setAttribute('aria-valuenow', String(percent));
  showMessage(r.msg, d.Message || '');
  updateEmpty();
}

function makeRow(id) {
  const r = {};
  r.dir = el('span');
  r.name = el('span', { class: 'task-name' });
  r.stage = el('span', { class: 'task-stage' });
  r.percent = el('span', { class: 'task-percent' });
  r.speed = el('span', { class: 'task-speed' });
  r.cancel = el('button', { type: 'button', class: 'ghost small task-cancel' });
  r.error = el('p', { class: 'error', role: 'alert', hidden: true });
  r.cancel.addEventListener('click', () => busy(r.cancel, r.error, async () => {
    await api.cancelTask(id);
    finishCancelled(id);
  }));
  r.fill = el('div', { class: 'bar-fill' });
  r.bar = el('div', { class: 'bar', role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100 }, r.fill);
  r.msg = el('p', { class: 'task-msg' });
  r.root = el('li', { dataset: { id: String(id) } },
    el('div', { class: 'task-head' }, r.dir, r.name, r.stage, r.percent, r.speed, r.cancel),
    r.bar, r.msg, r.error);
  return r;
}

function updateEmpty() {
  $('transfers-empty').hidden = tasks.size > 0;
}
