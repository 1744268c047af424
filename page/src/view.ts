// The launcher's one screen: three values of state and a render function.

export interface ViewState {
  statusText: string;
  percent: number;
  hidePercent: boolean;
}

export type ViewUpdate = (change: Partial<ViewState>) => void;

export const LOGO_SRC = "/assets/logo-59080728.png";
/** The style sheet's background picture. */
export const BACKGROUND_SRC = "/assets/bgr-ad00e5a3.png";

export function initialViewState(): ViewState {
  return { statusText: "Checking...", percent: 0, hidePercent: false };
}

/**
 * The state after a change, by the one rule that keeps the screen from going back: a new
 * status text starts an empty bar (unless the change says where it stands) with its
 * percentage shown unless the change hides it; within one status the percent only grows,
 * and a hidden percentage may come out but never goes away again.
 */
export function nextViewState(state: Readonly<ViewState>, change: Partial<ViewState>): ViewState {
  const given = change.percent !== undefined && Number.isFinite(change.percent) ? Math.min(100, Math.max(0, change.percent)) : undefined;
  if (change.statusText !== undefined && change.statusText !== state.statusText) {
    return { statusText: change.statusText, percent: given ?? 0, hidePercent: change.hidePercent ?? false };
  }
  return {
    statusText: state.statusText,
    percent: given === undefined ? state.percent : Math.max(state.percent, given),
    hidePercent: state.hidePercent && change.hidePercent !== false,
  };
}

function percentText(percent: number): string {
  if (percent === 0 || Number.isNaN(percent)) return "";
  return `${Math.ceil(percent)}%`;
}

function fillWidth(percent: number): string {
  // A width the style sheet would reject would leave the old fill standing.
  return Number.isFinite(percent) ? `${percent}%` : "0%";
}

/** What the screen shows for a state; kept apart from the DOM so it can be checked anywhere. */
export interface Presentation {
  statusText: string;
  percentText: string;
  showPercent: boolean;
  fillWidth: string;
}

export function present(state: ViewState): Presentation {
  return {
    statusText: state.statusText,
    percentText: percentText(state.percent),
    showPercent: !state.hidePercent,
    fillWidth: fillWidth(state.percent),
  };
}

export interface View {
  readonly state: Readonly<ViewState>;
  update: ViewUpdate;
  /** Settles once the pictures are decoded and a frame with them is painted, or cannot be. */
  firstFrame: Promise<void>;
}

function decoded(src: string): Promise<void> {
  const picture = new Image();
  picture.src = src;
  // A picture that fails still lets the rest be shown.
  return picture.decode().catch(() => undefined);
}

// A hidden page paints nothing and calls no frame callback: the pictures' decoding is then
// all there is to wait for, and the host paints them as it shows the window.
function painted(): Promise<void> {
  if (document.visibilityState !== "visible") return Promise.resolve();
  return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));
}

function div(className?: string): HTMLDivElement {
  const element = document.createElement("div");
  if (className) element.className = className;
  return element;
}

export function mountView(root: HTMLElement): View {
  const container = div("container");
  const sub = div("sub");
  const logo = document.createElement("img");
  logo.className = "logo";
  logo.src = LOGO_SRC;
  logo.alt = "";
  const loadingText = div("loading-text");
  const status = div();
  const percentage = div();
  loadingText.append(status, percentage);
  const track = div("progress-bar");
  const fill = div("progress");
  track.append(fill);
  sub.append(logo, loadingText, track);
  container.append(sub);
  root.replaceChildren(container);

  const state = initialViewState();
  const render = (restarted: boolean) => {
    const shown = present(state);
    status.textContent = shown.statusText;
    percentage.textContent = shown.percentText;
    percentage.style.display = shown.showPercent ? "" : "none";
    // A new status's bar starts where it says at once: the widening animation is for growth.
    fill.style.transition = restarted ? "none" : "";
    fill.style.width = shown.fillWidth;
    if (restarted) {
      void fill.offsetWidth;
      fill.style.transition = "";
    }
  };
  render(false);
  const firstFrame = Promise.all([logo.decode().catch(() => undefined), decoded(BACKGROUND_SRC)]).then(painted);
  return {
    state,
    firstFrame,
    update(change) {
      const next = nextViewState(state, change);
      const restarted = next.statusText !== state.statusText;
      Object.assign(state, next);
      render(restarted);
    },
  };
}
