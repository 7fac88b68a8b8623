// The settings cards for running unattended: the bandwidth timetable (one line per entry,
// "Days HH:MM upload download" with limits in KiB/s, 0 unlimited; e.g. "Mon-Fri 08:00 512 512")
// and the trash (on or off, and the latest local files the agent put into it with their place).
// Loaded whenever the settings view is shown.
import { api } from './api.js';
import { $, busy, el, showMessage } from './dom.js';
import { t } from './i18n.js';

const KiB = 1024;

// The timetable's entries as text lines, and back; a line that does not parse is an error
// naming it.
export function timetableToText(table) {
  return (table?.Entries || [])
    .map((e) => `${e.Days} ${e.Time} ${Math.round(e.UploadLimit / KiB)} ${Math.round(e.DownloadLimit / KiB)}`)
    .join('\n');
}

export function textToTimetable(text) {
  const entries = [];
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    const parts = line.split(/\s+/);
    const [days, time, up, down] = parts;
    const limit = (v) => (/^\d+$/.test(v ?? '0') ? Number(v ?? 0) * KiB : NaN);
    if (parts.length < 2 || parts.length > 4 || !/^\d\d:\d\d$/.test(time) || Number.isNaN(limit(up)) ||
        Number.isNaN(limit(down))) {
      throw new Error(t('timetable.badLine', line));
    }
    entries.push({ Days: days, Time: time, UploadLimit: limit(up), DownloadLimit: limit(down) });
  }
  return { Entries: entries };
}

function date(seconds) {
  return new Date(seconds * 1000).toLocaleString();
}

async function loadTimetable() {
  $('timetable-text').value = timetableToText(await api.timetable());
}

async function loadTrash() {
  const state = await api.trash();
  $('trash-enabled').checked = !!state.Enabled;
  const body = $('trash-body');
  body.replaceChildren(
    ...(state.Items || []).map((i) =>
      el('tr', {}, el('td', { text: date(i.DeletedAt) }), el('td', { text: i.Path }), el('td', { text: i.TrashPath }))),
  );
  $('trash-empty').hidden = (state.Items || []).length > 0;
}

// Reloads both cards; failures show in their cards.
export function load() {
  busy(null, $('timetable-error'), loadTimetable);
  busy(null, $('trash-error'), loadTrash);
}

export function init() {
  $('timetable-form').addEventListener('submit', (e) => {
    e.preventDefault();
    showMessage($('timetable-ok'), '');
    return busy($('timetable-submit'), $('timetable-error'), async () => {
      await api.setTimetable(textToTimetable($('timetable-text').value));
      await loadTimetable();
      showMessage($('timetable-ok'), t('settings.saved'));
    });
  });
  $('trash-enabled').addEventListener('change', () =>
    busy($('trash-enabled'), $('trash-error'), async () => {
      await api.setTrash($('trash-enabled').checked);
      await loadTrash();
    }));
  $('trash-refresh').addEventListener('click', () => busy($('trash-refresh'), $('trash-error'), loadTrash));
}
