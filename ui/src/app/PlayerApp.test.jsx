import { describe, expect, test } from "vitest";
import { playerClassName } from "./PlayerApp.jsx";
import { initialPlayerState } from "./playerController.js";
import { newTabDocument } from "./tabDocument.js";

const playing = { ...newTabDocument(1, "/a.mov"), previewMode: "native", isPlaying: true, loading: false };

describe("the player root's classes", () => {
  test.each([
    ["no tab", {}, null, "player controls-visible"],
    ["a playing tab with hidden controls", { controlsVisible: false }, playing, "player player-native"],
    ["a paused tab keeps the controls", { controlsVisible: false }, { ...playing, isPlaying: false }, "player player-native controls-visible"],
    ["a busy tab keeps the controls", { controlsVisible: false }, { ...playing, jobKind: "convert" }, "player player-native controls-visible"],
    ["a tab without a player", { controlsVisible: false }, { ...playing, previewMode: null }, "player"],
    ["dragging", { dragging: true }, null, "player dragging controls-visible"],
  ])("%s", (_, state, active, expected) => {
    expect(playerClassName({ ...initialPlayerState(), ...state }, active)).toBe(expected);
  });
});
