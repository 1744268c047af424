import assert from "node:assert/strict";
import { test } from "node:test";
import { initialViewState, nextViewState, present, type ViewState } from "../src/view";

test("the view starts on Checking... with an empty bar and no percentage", () => {
  assert.deepEqual(present(initialViewState()), {
    statusText: "Checking...",
    percentText: "",
    showPercent: true,
    fillWidth: "0%",
  });
});

test("the percentage is rounded up and the fill is not", () => {
  const cases: [number, boolean, string, boolean, string][] = [
    // percent, hidePercent → percentage text, shown, fill width
    [0, false, "", true, "0%"],
    [Number.NaN, false, "", true, "0%"],
    [0.4, false, "1%", true, "0.4%"],
    [12.2, false, "13%", true, "12.2%"],
    [50, false, "50%", true, "50%"],
    [99.01, false, "100%", true, "99.01%"],
    [100, true, "100%", false, "100%"],
  ];
  for (const [percent, hidePercent, text, shown, width] of cases) {
    const shownState = present({ statusText: "Loading...", percent, hidePercent });
    assert.deepEqual(
      [shownState.percentText, shownState.showPercent, shownState.fillWidth],
      [text, shown, width],
      `percent ${percent}, hidePercent ${hidePercent}`,
    );
  }
});

test("a new status starts over; within one the bar only grows and the percentage stays once out", () => {
  type S = [string, number, boolean];
  const cases: [string, S, Partial<ViewState>, S][] = [
    // name, before (status, percent, hidden), change → after
    ["a new status empties the bar", ["Installing...", 100, false], { statusText: "Unzip..." }, ["Unzip...", 0, false]],
    ["a new status may hide its percentage", ["Loading...", 60, false], { statusText: "Retrying...", hidePercent: true }, ["Retrying...", 0, true]],
    ["a new status may say where its bar stands", ["Open...", 0, false], { statusText: "Updating launcher...", percent: 100, hidePercent: true }, ["Updating launcher...", 100, true]],
    ["the same text is the same status", ["Loading...", 60, false], { statusText: "Loading..." }, ["Loading...", 60, false]],
    ["a lower percent leaves the bar", ["Loading...", 60, false], { percent: 20 }, ["Loading...", 60, false]],
    ["a higher percent moves it", ["Loading...", 60, false], { percent: 80 }, ["Loading...", 80, false]],
    ["no number leaves it", ["Loading...", 60, false], { percent: Number.NaN }, ["Loading...", 60, false]],
    ["more than all is all", ["Loading...", 60, false], { percent: 250 }, ["Loading...", 100, false]],
    ["a hidden percentage may come out", ["Installing...", 0, true], { percent: 40, hidePercent: false }, ["Installing...", 40, false]],
    ["a shown one does not go away", ["Installing...", 40, false], { hidePercent: true }, ["Installing...", 40, false]],
  ];
  for (const [name, [statusText, percent, hidePercent], change, expected] of cases) {
    const after = nextViewState({ statusText, percent, hidePercent }, change);
    assert.deepEqual([after.statusText, after.percent, after.hidePercent], expected, name);
  }
});
