// The page's entry: language, log-in and log-out, the views and the websocket's state.
import { api, codeNotInit } from './api.js';
import { $, busy, showMessage, confirmAction, wireDialogs } from './dom.js';
import * as events from './events.js';
import * as conflicts from './conflicts.js';
import * as folders from './folders.js';
import * as localPicker from './localpicker.js';
import * as picker from './picker.js';
import { setLang, t, lang, onLangChange, languages } from './i18n.js';
import * as settings from './settings.js';
import * as upkeep from './upkeep.js';
import * as synclog from './synclog.js';
import * as transfers from './transfers.js';

const appViews = ['folders', 'transfers', 'synclog', 'settings'];
const store = {
  get: (k, d) => localStorage.getItem(`syncagent.${k}`) ?? d,
  set: (k, v) => localStorage.setItem(`syncagent.${k}`, v),
};
let loggedIn = false;

function showView(name) {
  showMessage($('global-error'), '');
  for (const v of document.querySelectorAll('.view')) v.hidden = v.id !== `view-${name}`;
  for (const tab of document.querySelectorAll('.tab')) tab.classList.toggle('active', tab.dataset.view === name);
  if (name === 'synclog') synclog.load(0);
  if (name === 'settings') upkeep.load();
  if (appViews.includes(name) && location.hash !== `#${name}`) history.replaceState(null, '', `#${name}`);
}

function enterApp() {
  loggedIn = true;
  $('tabs').hidden = false;
  $('logout-btn').hidden = false;
  const wanted = location.hash.slice(1);
  showView(appViews.includes(wanted) ? wanted : 'folders');
  folders.refresh();
  transfers.load();
  settings.load();
}

function enterLogin() {
  loggedIn = false;
  $('tabs').hidden = true;
  $('logout-btn').hidden = true;
  folders.clear();
  showView('login');
}

function clientUuid() {
  let id = store.get('clientUUID', '');
  if (!id) {
    id = crypto.randomUUID ? crypto.randomUUID() : fallbackUuid();
    store.set('clientUUID', id);
  }
  return id;
}

function fallbackUuid() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function loginMethod() {
  return document.querySelector('input[name="method"]:checked').value;
}

function methodChanged() {
  const keys = loginMethod() === 'keys';
  $('login-password-fields').hidden = keys;
  $('login-key-fields').hidden = !keys;
}

async function submitLogin(e) {
  e.preventDefault();
  const byKeys = loginMethod() === 'keys';
  const input = {
    Endpoint: $('login-endpoint').value.trim(),
    ClientUUID: clientUuid(),
    Lang: $('login-lang').value,
    AppVersion: '1.0.0',
    ProjectName: 'syncagent',
  };
  if (byKeys) {
    input.AccessKey = $('login-access-key').value.trim();
    input.SecretKey = $('login-secret-key').value;
    if (!input.AccessKey || !input.SecretKey) return showMessage($('login-error'), t('login.needKeys'));
  } else {
    input.Username = $('login-username').value.trim();
    input.Password = $('login-password').value;
    if (!input.Username || !input.Password) return showMessage($('login-error'), t('login.needUser'));
  }
  changeLang(input.Lang, false);
  const button = $('login-submit');
  button.textContent = t('login.busy');
  await busy(button, $('login-error'), async () => {
    await api.init(input);
    store.set('endpoint', input.Endpoint);
    store.set('method', byKeys ? 'keys' : 'password');
    if (!byKeys) store.set('username', input.Username);
    $('login-password').value = '';
    $('login-secret-key').value = '';
    enterApp();
  });
  button.textContent = t('login.submit');
}

// Switches every text at once; the agent is told too, so that its messages follow.
function changeLang(tag, tellAgent = true) {
  if (!languages.includes(tag)) tag = 'zh-CN';
  store.set('lang', tag);
  if (tag !== lang()) setLang(tag);
  $('lang-select').value = tag;
  $('login-lang').value = tag;
  if (tellAgent) {
    api.setLang(tag).then(() => { if (loggedIn) folders.refresh(); })
      .catch((err) => showMessage($('global-error'), err.message));
  }
}

function wsStateChanged(state, seconds) {
  const node = $('ws-state');
  node.dataset.state = state;
  node.textContent = state === 'open' ? t('ws.open') : state === 'closed' ? t('ws.closed', seconds)
    : state === 'stopped' ? '' : t('ws.connecting');
  node.dataset.seconds = seconds ?? '';
  // While the agent cannot be reached nothing on the page is current: say so until it is back.
  const down = state === 'closed';
  $('agent-down').hidden = !down;
  if (down) $('agent-down-text').textContent = t('agent.down', seconds);
}

async function start() {
  wireDialogs();
  setLang(store.get('lang', 'zh-CN'));
  $('lang-select').value = lang();
  $('login-lang').value = lang();
  $('login-endpoint').value = store.get('endpoint', '');
  $('login-username').value = store.get('username', '');
  if (store.get('method', 'password') === 'keys') document.querySelector('input[name="method"][value="keys"]').checked = true;
  methodChanged();

  for (const r of document.querySelectorAll('input[name="method"]')) r.addEventListener('change', methodChanged);
  $('login-form').addEventListener('submit', submitLogin);
  $('lang-select').addEventListener('change', () => changeLang($('lang-select').value));
  $('login-lang').addEventListener('change', () => changeLang($('login-lang').value));
  for (const tab of document.querySelectorAll('.tab')) tab.addEventListener('click', () => showView(tab.dataset.view));
  $('logout-btn').addEventListener('click', (e) => busy(e.currentTarget, $('global-error'), async () => {
    await api.logout();
    enterLogin();
  }));
  $('stop-btn').addEventListener('click', (e) => {
    const button = e.currentTarget;
    return busy(button, $('global-error'), async () => {
      if (!await confirmAction(t('confirm.stopTitle'), t('confirm.stopText'), t('action.stopAgent'))) return;
      await api.stop();
      events.disconnect();
      $('tabs').hidden = true;
      $('logout-btn').hidden = true;
      $('stop-btn').hidden = true;
      wsStateChanged('stopped');
      showView('stopped');
    });
  });
  onLangChange(() => {
    const node = $('ws-state');
    wsStateChanged(node.dataset.state, node.dataset.seconds);
  });

  picker.init();
  localPicker.init();
  conflicts.init();
  $('agent-retry').addEventListener('click', () => events.retryNow());
  folders.init();
  transfers.init();
  synclog.init();
  settings.init();
  upkeep.init();
  events.onState(wsStateChanged);
  // After a lost connection the agent may have been restarted, logged out: then log in again.
  events.on('reconnect', async () => {
    try {
      await api.ping();
      if (loggedIn) settings.load();
    } catch (err) {
      if (err.code === codeNotInit && loggedIn) enterLogin();
    }
  });
  events.connect();

  try {
    await api.ping();
    enterApp();
  } catch (err) {
    if (err.code !== codeNotInit) showMessage($('global-error'), err.message);
    enterLogin();
  }
}

start();
