// The settings view: speed limits (KiB/s in the form, bytes per second on the wire), shown as the
// agent has them, and the number of concurrent transfers.
import { api } from './api.js';
import { $, busy, showMessage } from './dom.js';
import { t } from './i18n.js';

export function init() {
  $('speed-up').value = 0;
  $('speed-down').value = 0;
  $('concurrency').value = localStorage.getItem('syncagent.concurrency') || 8;

  $('speed-form').addEventListener('submit', (e) => {
    e.preventDefault();
    showMessage($('speed-ok'), '');
    const up = Math.max(0, Math.floor(Number($('speed-up').value) || 0));
    const down = Math.max(0, Math.floor(Number($('speed-down').value) || 0));
    return busy($('speed-submit'), $('speed-error'), async () => {
      await api.speedLimit(up * 1024, down * 1024);
      await load();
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

// The limits the agent applies (it keeps them across log-ins, not across restarts).
export function load() {
  return busy(null, $('speed-error'), async () => {
    const limits = await api.speedLimits();
    $('speed-up').value = Math.round((limits.UploadLimit || 0) / 1024);
    $('speed-down').value = Math.round((limits.DownloadLimit || 0) / 1024);
    $('speed-current').textContent = t('settings.current', limitText(limits.UploadLimit), limitText(limits.DownloadLimit));
  });
}

function limitText(bytes) {
  return bytes ? t('settings.perSecond', Math.round(bytes / 1024)) : t('settings.unlimited');
}
