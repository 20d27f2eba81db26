// The language context: the current Locale, its message table and the switch between them.
import { createContext, useCallback, useContext, useMemo, useState } from "react";
import { MESSAGES, isLocale } from "./messages.js";
import { detectLocale, storeLocale } from "./locale.js";

const I18nContext = createContext(null);

export const OUTSIDE_PROVIDER_TEXT = "I18nProvider の外で i18n を使っています";

export function I18nProvider({ children, initialLocale }) {
  const [locale, setCurrent] = useState(() => (isLocale(initialLocale) ? initialLocale : detectLocale()));
  const setLocale = useCallback((code) => {
    if (!isLocale(code)) return;
    storeLocale(code);
    setCurrent(code);
  }, []);
  const value = useMemo(() => ({ locale, setLocale, t: MESSAGES[locale] }), [locale, setLocale]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

function useI18nContext() {
  const value = useContext(I18nContext);
  if (value === null) throw new Error(OUTSIDE_PROVIDER_TEXT);
  return value;
}

export function useTranslation() {
  return useI18nContext().t;
}

export function useLocale() {
  const { locale, setLocale } = useI18nContext();
  return { locale, setLocale };
}
