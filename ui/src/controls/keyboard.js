// The page's one key: Space plays or pauses the active tab, unless focus is on a control that
// uses the key itself, the tab runs a job, or there is no native tab.
import { isBusy, isNative } from "../app/tabDocument.js";

const OWN_SPACE_KEY = "button, input, textarea, select";

export function takesSpaceKey(event, activeTab) {
  if (event.code !== "Space") return false;
  if (!isNative(activeTab) || isBusy(activeTab)) return false;
  const target = event.target;
  return !(target && typeof target.matches === "function" && target.matches(OWN_SPACE_KEY));
}
