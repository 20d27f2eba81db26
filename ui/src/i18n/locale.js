// The language choice: the stored choice first, then the browser's languages, then English.
import { LOCALES, isLocale } from "./messages.js";

export const LOCALE_STORAGE_KEY = "kelvoro.locale";

function defaultStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readStored(storage) {
  try {
    return storage ? storage.getItem(LOCALE_STORAGE_KEY) : null;
  } catch {
    return null;
  }
}

// The first supported language a browser tag names: "ja" and "ja-jp" name "ja"; "english"
// and "en_us" name nothing.
function matchTag(tag) {
  const lower = tag.toLowerCase();
  return LOCALES.find((code) => lower === code || lower.startsWith(`${code}-`)) ?? null;
}

export function detectLocale(storage = defaultStorage(), nav = globalThis.navigator) {
  const stored = readStored(storage);
  if (isLocale(stored)) return stored;
  const preferred = [...(Array.isArray(nav?.languages) ? nav.languages : []), nav?.language];
  for (const tag of preferred) {
    if (typeof tag !== "string" || tag === "") continue;
    const match = matchTag(tag);
    if (match) return match;
  }
  return "en";
}

// Stores the choice; a storage that refuses is ignored.
export function storeLocale(code, storage = defaultStorage()) {
  try {
    storage?.setItem(LOCALE_STORAGE_KEY, code);
  } catch {
    // the switch still applies to the running page
  }
}
