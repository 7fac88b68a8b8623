// Small DOM helpers. Text always goes in through textContent, never as markup.

export const $ = (id) => document.getElementById(id);

// el('li', {class: 'x', dataset: {a: 1}, onclick: f}, child, 'text', …)
export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (k === 'text') node.textContent = v;
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

// Shows `message` in the element (or hides it when empty).
export function showMessage(node, message) {
  node.textContent = message || '';
  node.hidden = !message;
}

// Runs `work` with `button` disabled (and marked busy), so nothing is sent twice; the page stays
// usable meanwhile. Shows the error's text in `errorNode` when it fails (a function instead gets
// the text, and '' at the start); returns its result or undefined.
export async function busy(button, errorNode, work) {
  const show = typeof errorNode === 'function' ? errorNode : (m) => { if (errorNode) showMessage(errorNode, m); };
  show('');
  if (button) {
    button.disabled = true;
    button.classList.add('busy');
  }
  try {
    return await work();
  } catch (e) {
    if (errorNode) show(e.message);
    else console.error(e);
    return undefined;
  } finally {
    if (button) {
      button.disabled = false;
      button.classList.remove('busy');
    }
  }
}

// Shows a confirmation dialog; resolves true when the user confirms.
export function confirmAction(title, text, yesLabel) {
  const dialog = $('confirm-dialog');
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  $('confirm-yes').textContent = yesLabel;
  return new Promise((resolve) => {
    const done = (answer) => {
      $('confirm-yes').removeEventListener('click', yes);
      $('confirm-no').removeEventListener('click', no);
      dialog.removeEventListener('cancel', no);
      if (dialog.open) dialog.close();
      resolve(answer);
    };
    const yes = () => done(true);
    const no = () => done(false);
    $('confirm-yes').addEventListener('click', yes);
    $('confirm-no').addEventListener('click', no);
    dialog.addEventListener('cancel', no);
    dialog.showModal();
  });
}

// Every [data-close] button closes its dialog.
export function wireDialogs() {
  for (const b of document.querySelectorAll('dialog [data-close]')) {
    b.addEventListener('click', () => b.closest('dialog').close());
  }
}
