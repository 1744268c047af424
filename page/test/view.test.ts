import assert from "node:assert/strict";
import { test } from "node:test";
import { initialViewState, present } from "../src/view";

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
