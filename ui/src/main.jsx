import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { PlayerApp } from "./app/PlayerApp.jsx";
import { logoUrl } from "./app/overlays.jsx";
import { I18nProvider } from "./i18n/I18nProvider.jsx";
import "./styles.css";

// Warm the cache with the logo so the loading indicator shows at once when it appears.
const logo = new Image();
logo.src = logoUrl;

createRoot(document.getElementById("root")).render(
  <StrictMode>
    <I18nProvider>
      <PlayerApp />
    </I18nProvider>
  </StrictMode>,
);
