import { describe, expect, test } from "vitest";
import { renderToString } from "react-dom/server";
import { I18nProvider, OUTSIDE_PROVIDER_TEXT, useLocale, useTranslation } from "./I18nProvider.jsx";

function Label() {
  const t = useTranslation();
  const { locale } = useLocale();
  return (
    <span>
      {locale}:{t.openFailed}
    </span>
  );
}

describe("I18nProvider", () => {
  test("hands the chosen table to the components inside it", () => {
    expect(renderToString(<I18nProvider initialLocale="ja"><Label /></I18nProvider>)).toBe(
      "<span>ja<!-- -->:<!-- -->動画を開けませんでした</span>",
    );
  });

  test.each([["useTranslation", () => useTranslation()], ["useLocale", () => useLocale()]])(
    "%s outside the provider fails with the page's text",
    (_, hook) => {
      function Outside() {
        hook();
        return null;
      }
      expect(() => renderToString(<Outside />)).toThrow(OUTSIDE_PROVIDER_TEXT);
    },
  );
});
