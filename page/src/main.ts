// Shows the view and starts the launch flow.

import { createPlatform } from "./facilities";
import { createFlow } from "./flow";
import { emit } from "./ipc";
import { mountView } from "./view";

const root = document.getElementById("root");
if (!root) throw new Error("the page has no element with id root");

const view = mountView(root);
// The host keeps the window hidden until then, so the player's first sight is the whole screen.
void view.firstFrame.then(() => emit("view:first-frame")).catch((error: unknown) => console.error(error));
const flow = createFlow(createPlatform(), view.update, {
  paramHost: __QV_PARAM_HOST__,
  offlinePlay: __QV_OFFLINE_PLAY__,
});
void flow.start();
