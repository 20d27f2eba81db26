// The "⋯" menu at the top right: the notices entry and the language buttons. It closes on a
// press outside it or the Escape key.
import { useEffect, useRef, useState } from "react";
import { useLocale, useTranslation } from "../i18n/I18nProvider.jsx";
import { LOCALES, LOCALE_NAMES } from "../i18n/messages.js";

export function InfoMenu({ onOpenThirdPartyLicenses }) {
  const t = useTranslation();
  const { locale, setLocale } = useLocale();
  const [open, setOpen] = useState(false);
  const menu = useRef(null);

  useEffect(() => {
    if (!open) return undefined;
    const onPointerDown = (e) => {
      if (menu.current && !menu.current.contains(e.target)) setOpen(false);
    };
    const onKeyDown = (e) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("pointerdown", onPointerDown);
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown);
      document.removeEventListener("keydown", onKeyDown);
    };
  }, [open]);

  const openNotices = () => {
    setOpen(false);
    onOpenThirdPartyLicenses();
  };

  return (
    <div className="info-menu" ref={menu}>
      <button
        type="button"
        className="icon-button info-menu-trigger"
        aria-label={t.infoMenu}
        aria-expanded={open}
        onClick={() => setOpen((v) => !v)}
      >
        ⋯
      </button>
      {open && (
        <div className="info-menu-popover" role="menu">
          <div className="info-menu-row">
            <button type="button" className="text-button" role="menuitem" onClick={openNotices}>
              {t.thirdPartyLicenses}
            </button>
          </div>
          <div className="info-menu-row">
            <span className="info-menu-label">{t.languageRow}</span>
            <div className="info-menu-locales">
              {LOCALES.map((code) => (
                <button
                  key={code}
                  type="button"
                  role="menuitemradio"
                  className={code === locale ? "text-button selected" : "text-button"}
                  aria-checked={code === locale}
                  lang={code}
                  onClick={() => setLocale(code)}
                >
                  {LOCALE_NAMES[code]}
                </button>
              ))}
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
