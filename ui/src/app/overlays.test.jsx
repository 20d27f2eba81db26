import { describe, expect, test } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { I18nProvider } from "../i18n/I18nProvider.jsx";
import { ErrorOverlay } from "./overlays.jsx";

const render = (error, locale = "en") =>
  renderToStaticMarkup(
    <I18nProvider initialLocale={locale}>
      <ErrorOverlay error={error} />
    </I18nProvider>,
  );

describe("the error overlay", () => {
  test("shows the localised message with the detail beneath it, untranslated", () => {
    expect(render({ code: "probeFailed", detail: "ffprobe: Invalid data\nexit 1" }, "ja")).toBe(
      '<div class="status-overlay error-state" role="alert"><div class="error-icon" aria-hidden="true">!</div>' +
        "<strong>動画を開けませんでした</strong>" +
        "<p>メタデータの取得に失敗しました。対応していないか壊れたファイルの可能性があります。</p>" +
        '<pre class="error-detail">ffprobe: Invalid data\nexit 1</pre>' +
        "<span>別の動画ファイルをここにドロップしてください</span></div>",
    );
  });

  test.each([[{ code: "fileNotFound" }], [{ code: "fileNotFound", detail: "" }]])("no detail element for %j", (error) => {
    const html = render(error);
    expect(html).not.toContain("error-detail");
    expect(html).toContain("<p>The file no longer exists.</p>");
  });

  test("an unknown code is shown as itself", () => {
    expect(render({ code: "somethingNew", detail: "d" })).toContain("<p>somethingNew</p><pre class=\"error-detail\">d</pre>");
  });
});
