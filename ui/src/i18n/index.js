export { LOCALES, LOCALE_NAMES, MESSAGES, en, ja, isLocale } from "./messages.js";
export { LOCALE_STORAGE_KEY, detectLocale, storeLocale } from "./locale.js";
export {
  KNOWN_ERROR_CODES,
  errorDetail,
  isAppError,
  isErrorCode,
  jobMessageText,
  messageFor,
  toAppError,
} from "./errors.js";
export { I18nProvider, OUTSIDE_PROVIDER_TEXT, useLocale, useTranslation } from "./I18nProvider.jsx";
