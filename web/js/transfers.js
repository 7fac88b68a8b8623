// The transfers view: starting uploads and downloads, the live list of tasks built from
// "file-transfer" events (stage, progress bar, speed), cancelling one task or all of them, and
// pausing or starting the queue.
import { api } from './api.js';
import { $, el, busy, showMessage, confirmAction } from './dom.js';
import * as events from './events.js';
import { baseName, speed } from './format.js';
import { t, onLangChange } from './i18n.js';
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
  $('download-ids').addEventListener('input', () => { $('download-names').textContent = ''; });
  $('transfer-start-btn').addEventListener('click', (e) =>
    busy(e.currentTarget, $('transfers-error'), async () => {
      await api.transferStart();
    }));
  $('transfer-stop-btn').addEventListener('click', (e) =>
    busy(e.currentTarget, $('transfers-error'), async () => {
      await api.transferStop();
    }));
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
        rows.get(id)?.remove();
        rows.delete(id);
      }
    }
    updateEmpty();
  });
  events.on('file-transfer', update);
  onLangChange(() => {
    for (const id of tasks.keys()) renderRow(id);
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

function renderRow(id) {
  const d = tasks.get(id);
  const percent = d.Stage === 'finish' ? 100 : Math.max(0, Math.min(100, d.TaskProgress || 0));
  const fill = el('div', { class: 'bar-fill' });
  fill.style.width = `${percent}%`;
  const stage = d.cancelled ? t('action.cancel') : t(`stage.${d.Stage}`);
  const showSpeed = d.Stage === 'transferring' || d.Stage === 'compute-hash';
  const cancel = el('button', { type: 'button', class: 'ghost small task-cancel', text: t('transfers.cancel'),
    hidden: d.Stage === 'finish' || d.cancelled });
  const error = el('p', { class: 'error', role: 'alert', hidden: true });
  cancel.addEventListener('click', () => busy(cancel, error, async () => {
    await api.cancelTask(id);
    finishCancelled(id);
  }));
  const item = el('li', { class: `task stage-${d.Stage}`, dataset: { id: String(id), stage: d.Stage } },
    el('div', { class: 'task-head' },
      el('span', { class: `dir dir-${d.Direction}`, text: d.Direction === 'up' ? '↑' : '↓', title: t(`transfers.${d.Direction}`) }),
      el('span', { class: 'task-name', text: baseName(d.Src), title: d.Src }),
      el('span', { class: 'task-stage', text: stage }),
      el('span', { class: 'task-percent', text: `${percent}%` }),
      el('span', { class: 'task-speed', text: showSpeed && d.Speed ? speed(d.Speed) : '' }),
      cancel),
    el('div', { class: 'bar', role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100, 'aria-valuenow': percent }, fill),
    el('p', { class: 'task-msg', text: d.Message || '', hidden: !d.Message }),
    error);
  const old = rows.get(id);
  if (old) old.replaceWith(item);
  else $('task-list').prepend(item);
  rows.set(id, item);
  updateEmpty();
}

function updateEmpty() {
  $('transfers-empty').hidden = tasks.size > 0;
}
