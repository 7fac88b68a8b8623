// Calls of the agent's control API. Every reply is the envelope {Code, Message, Data}; call()
// resolves with Data when Code is 0 and rejects with an ApiError carrying the reply's Message
// otherwise (also for HTTP 400 replies, which carry an envelope too). A request that never gets an
// answer rejects with the network error's text. Every request that changes something (anything
// but GET) is sent as JSON, with an empty object when it has no body.
import { t } from './i18n.js';

export class ApiError extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
  }
}

export const codeNotInit = 10000;

async function send(method, route, body) {
  const init = { method, headers: {} };
  // The agent refuses a state-changing request of any other type, with a body or without.
  if (body === undefined && method !== 'GET') body = {};
  if (method !== 'GET') init.headers['Content-Type'] = 'application/json';
  if (body !== undefined) init.body = JSON.stringify(body);
  let res;
  try {
    res = await fetch(route, init);
  } catch (e) {
    throw new ApiError(t('error.network', e.message), -1);
  }
  let envelope = null;
  try {
    envelope = await res.json();
  } catch (e) {
    throw new ApiError(t('error.http', res.status), res.status);
  }
  if (!envelope || typeof envelope.Code !== 'number') throw new ApiError(t('error.http', res.status), res.status);
  if (envelope.Code !== 0) throw new ApiError(String(envelope.Message ?? ''), envelope.Code);
  return envelope.Data;
}

// `query` is an object of parameters; arrays repeat their parameter.
function withQuery(route, query) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query || {})) {
    for (const one of Array.isArray(v) ? v : [v]) q.append(k, String(one));
  }
  const s = q.toString();
  return s ? `${route}?${s}` : route;
}

export const api = {
  ping: () => send('GET', '/api/ping'),
  init: (input) => send('POST', '/api/init', input),
  logout: () => send('POST', '/api/logout', {}),
  stop: () => send('POST', '/api/stop', {}),
  setLang: (lang) => send('POST', '/api/lang', { Lang: lang }),
  speedLimit: (up, down) => send('POST', '/api/speedLimit', { UploadLimit: up, DownloadLimit: down }),
  timetable: () => send('GET', '/api/bandwidth/timetable'),
  setTimetable: (table) => send('POST', '/api/bandwidth/timetable', table),
  trash: () => send('GET', '/api/trash'),
  setTrash: (enabled) => send('POST', '/api/trash/setting', { Enabled: enabled }),
  folders: (modes) => send('GET', withQuery('/api/folder/list', { SyncMode: modes })),
  createFolder: (input) => send('POST', '/api/folder/create', input),
  deleteFolder: (path) => send('POST', '/api/folder/delete', { LocalRootPath: path }),
  startFolder: (path) => send('POST', '/api/folder/start', { LocalRootPath: path }),
  stopFolder: (path) => send('POST', '/api/folder/stop', { LocalRootPath: path }),
  resolveHeldDeletions: (path, confirm) => send('POST', '/api/folder/heldDeletions', { LocalRootPath: path, Confirm: confirm }),
  addExclude: (path, paths) => send('POST', '/api/folder/add/excludePath', { LocalRootPath: path, ExcludePaths: paths }),
  delExclude: (path, paths) => send('POST', '/api/folder/del/excludePath', { LocalRootPath: path, ExcludePaths: paths }),
  blacklist: (path, offset, limit) =>
    send('GET', withQuery('/api/blacklist/list', { LocalRootPath: path, Offset: offset, Limit: limit })),
  syncLog: (offset, limit, mode) => send('GET', withQuery('/api/sync-log/list', { Offset: offset, Limit: limit, SyncMode: mode })),
  clearSyncLog: (mode) => send('POST', withQuery('/api/sync-log/clear', { SyncMode: mode })),
  remoteList: (folderId) => send('GET', withQuery('/api/remote/list', { FileId: folderId })),
  transferStart: () => send('POST', '/api/transfer/start'),
  transferStop: () => send('POST', '/api/transfer/stop'),
  upload: (items, destId, encrypt) => send('POST', '/api/transfer/upload', { Items: items, Dest: { FileId: destId }, Encrypt: encrypt }),
  download: (items, dir) => send('POST', '/api/transfer/download', { Items: items, Dest: { DirPath: dir } }),
  cancelTask: (id) => send('POST', '/api/transfer/cancelTask', { TaskId: id }),
  cancelAll: () => send('POST', '/api/transfer/cancelAllTask'),
  concurrency: (n) => send('POST', '/api/transfer/resetConcurrent', { Concurrent: n }),
  speedLimits: () => send('GET', '/api/speedLimit'),
  transferList: (offset, limit) => send('GET', withQuery('/api/transfer/list', { Offset: offset, Limit: limit })),
  localList: (path, hidden) => send('GET', withQuery('/api/local/list', path ? { Path: path, Hidden: hidden } : { Hidden: hidden })),
  folderActivity: () => send('GET', '/api/folder/activity'),
  conflicts: (root) => send('GET', withQuery('/api/conflict/list', { LocalRootPath: root })),
  resolveConflict: (root, path, choice) => send('POST', '/api/conflict/resolve', { LocalRootPath: root, Path: path, Choice: choice }),
};
