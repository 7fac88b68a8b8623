// The sync-log view: the rows of one kind (a sync mode, or the manual transfers) a page at a time,
// new rows added live from "sync-log" events while the first page is shown, and clearing.
import { api } from './api.js';
import { $, el, busy, confirmAction } from './dom.js';
import * as events from './events.js';
import { baseName, time } from './format.js';
import { t, onLangChange } from './i18n.js';

const pageSize = 50;
const state = { mode: 0, offset: 0, rows: [] };

export function init() {
  const select = $('synclog-mode');
  for (const m of [0, 1, 2, 3, 4, 5]) select.append(el('option', { value: m, dataset: { i18n: `mode.${m}` }, text: t(`mode.${m}`) }));
  select.addEventListener('change', () => {
    state.mode = Number(select.value);
    load(0);
  });
  $('synclog-refresh-btn').addEventListener('click', (e) => load(state.offset, e.currentTarget));
  $('synclog-prev').addEventListener('click', (e) => load(state.offset - pageSize, e.currentTarget));
  $('synclog-next').addEventListener('click', (e) => load(state.offset + pageSize, e.currentTarget));
  $('synclog-clear-btn').addEventListener('click', (e) => {
    const button = e.currentTarget;
    return busy(button, $('synclog-error'), async () => {
      const name = t(`mode.${state.mode}`);
      if (!await confirmAction(t('confirm.clearTitle'), t('confirm.clearText', name), t('synclog.clear'))) return;
      await api.clearSyncLog(state.mode);
      state.rows = [];
      state.offset = 0;
      render();
    });
  });
  events.on('sync-log', (row) => {
    if (row.SyncMode !== state.mode || state.offset !== 0) return;
    if (state.rows.some((r) => r.ID && r.ID === row.ID)) return;
    state.rows.unshift(row);
    if (state.rows.length > pageSize) state.rows.pop();
    render();
  });
  events.on('reconnect', () => { if (!$('view-synclog').hidden) load(state.offset); });
  onLangChange(render);
}

export function load(offset = 0, button = null) {
  offset = Math.max(0, offset);
  return busy(button, $('synclog-error'), async () => {
    const rows = await api.syncLog(offset, pageSize, state.mode);
    state.offset = offset;
    state.rows = rows || [];
    render();
  });
}

function render() {
  $('synclog-body').replaceChildren(...state.rows.map((r) => el('tr', { class: r.EventState ? 'ok-row' : 'fail-row' },
    el('td', { class: 'nowrap', text: time(r.CreatedAt) }),
    el('td', { text: t(`event.${r.EventType}`) }),
    // A folder's row names the entry inside its folder: the folder's name leads, its root is the
    // cell's title.
    el('td', { class: 'path', text: r.LocalRootPath ? `${baseName(r.LocalRootPath)}/${r.Path}` : r.Path,
      title: r.LocalRootPath ? `${r.LocalRootPath}/${r.Path}` : r.Path }),
    el('td', { class: r.EventState ? 'ok' : 'error', text: r.EventState ? t('synclog.ok') : t('synclog.failed', r.Msg) }))));
  $('synclog-empty').hidden = state.rows.length > 0;
  $('synclog-page').textContent = t('pager.page', Math.floor(state.offset / pageSize) + 1);
  $('synclog-prev').disabled = state.offset === 0;
  $('synclog-next').disabled = state.rows.length < pageSize;
}
