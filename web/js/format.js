// Readable sizes, speeds and times.
import { lang } from './i18n.js';

const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

export function size(bytes) {
  let n = Number(bytes) || 0;
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return `${i === 0 ? n : n.toFixed(n < 10 ? 2 : 1)} ${units[i]}`;
}

export function speed(bytesPerSecond) { return `${size(bytesPerSecond)}/s`; }

// A Unix time in seconds, in the page's language.
export function time(seconds) {
  if (!seconds) return '—';
  return new Date(seconds * 1000).toLocaleString(lang());
}

// The last part of a path, for titles.
export function baseName(path) {
  const parts = String(path).split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(path);
}
