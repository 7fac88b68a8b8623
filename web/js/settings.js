// The settings view: speed limits (KiB/s in the form, bytes per second on the wire; the agent
// cannot report them, so the last values set here are remembered by the browser) and the number
// of concurrent transfers.
import { api } from './api.js';
import { $, busy, showMessage } from './dom.js';
import { t } from './i18n.js';

export function init() {
  const saved = JSON.parse(localStorage.getItem('syncagent.speed') || '{}');
  $('speed-up').value = saved.up ?? 0;
  $('speed-down').value = saved.down ?? 0;
  $('concurrency').value = localStorage.getItem('syncagent.concurrency') || 8;

  $('speed-form').addEventListener('submit', (e) => {
    e.preventDefault();
    showMessage($('speed-ok'), '');
    const up = Math.max(0, Math.floor(Number($('speed-up').value) || 0));
    const down = Math.max(0, Math.floor(Number($('speed-down').value) || 0));
    return busy($('speed-submit'), $('speed-error'), async () => {
      await api.speedLimit(up * 1024, down * 1024);
      localStorage.setItem('syncagent.speed', JSON.stringify({ up, down }));
      showMessage($('speed-ok'), t('settings.saved'));
    });
  });
  $('concurrency-form').addEventListener('submit', (e) => {
    e.preventDefault();
    showMessage($('concurrency-ok'), '');
    const n = Math.floor(Number($('concurrency').value));
    return busy($('concurrency-submit'), $('concurrency-error'), async () => {
      await api.concurrency(n);
      localStorage.setItem('syncagent.concurrency', String(n));
      showMessage($('concurrency-ok'), t('settings.saved'));
    });
  });
}
