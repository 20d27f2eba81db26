import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import logoUrl from "./assets/logo-128.png";
import "./styles.css";

// Warm the cache with the logo so the loading indicator shows at once when it appears.
const logo = new Image();
logo.src = logoUrl;

function App() {
  return null;
}

createRoot(document.getElementById("root")).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
