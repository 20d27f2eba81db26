// Hands the page's controller and its current state to the components inside PlayerApp.
import { createContext, useContext } from "react";

export const PlayerContext = createContext(null);

// { controller, state, active } where `active` is the active tab's document or null.
export function usePlayer() {
  const value = useContext(PlayerContext);
  if (value === null) throw new Error("usePlayer outside PlayerApp");
  return value;
}
