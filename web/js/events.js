// The websocket event channel "/ws": one connection at a time, reconnected with a growing delay
// (0.5 s doubling to 15 s, back to 0.5 s after a connection that worked) whenever it closes. Each
// event ({EventType, Detail}) goes to the handlers of its type; heartbeats are only counted as a
// sign of life. onState tells the connection's state ("open", "connecting", "closed" with the
// seconds until the next try); a handler of "reconnect" runs after each reconnection so that views
// can reload what they missed.

const handlers = new Map();
let socket = null;
let delay = 500;
let retryTimer = null;
let stateListener = () => {};
let wanted = false;
let everOpened = false;

export function on(type, f) {
  if (!handlers.has(type)) handlers.set(type, []);
  handlers.get(type).push(f);
}

function emit(type, detail) {
  for (const f of handlers.get(type) || []) {
    try {
      f(detail);
    } catch (e) {
      console.error(e);
    }
  }
}

export function onState(f) { stateListener = f; }

export function connect() {
  wanted = true;
  if (socket || retryTimer) return;
  open();
}

// Tries again at once instead of waiting for the next attempt.
export function retryNow() {
  if (!wanted || socket || !retryTimer) return;
  clearTimeout(retryTimer);
  delay = 500;
  open();
}

export function disconnect() {
  wanted = false;
  clearTimeout(retryTimer);
  retryTimer = null;
  if (socket) socket.close();
  socket = null;
}

function open() {
  retryTimer = null;
  stateListener('connecting');
  const ws = new WebSocket(`ws://${location.host}/ws`);
  socket = ws;
  ws.addEventListener('open', () => {
    delay = 500;
    stateListener('open');
    if (everOpened) emit('reconnect');
    everOpened = true;
  });
  ws.addEventListener('message', (m) => {
    let msg;
    try {
      msg = JSON.parse(m.data);
    } catch (e) {
      return;
    }
    if (msg && typeof msg.EventType === 'string') emit(msg.EventType, msg.Detail || {});
  });
  ws.addEventListener('close', () => {
    if (socket === ws) socket = null;
    if (!wanted) return;
    const wait = delay;
    delay = Math.min(delay * 2, 15000);
    stateListener('closed', Math.round(wait / 1000));
    retryTimer = setTimeout(open, wait);
  });
}
