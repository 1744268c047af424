// The launcher's one screen: three values of state and a render function.

export interface ViewState {
  statusText: string;
  percent: number;
  hidePercent: boolean;
}

export type ViewUpdate = (change: Partial<ViewState>) => void;

export const LOGO_SRC = "/assets/logo-59080728.png";

export function initialViewState(): ViewState {
  return { statusText: "Checking...", percent: 0, hidePercent: false };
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
  const render = () => {
    const shown = present(state);
    status.textContent = shown.statusText;
    percentage.textContent = shown.percentText;
    percentage.style.display = shown.showPercent ? "" : "none";
    fill.style.width = shown.fillWidth;
  };
  render();
  return {
    state,
    update(change) {
      Object.assign(state, change);
      render();
    },
  };
}
