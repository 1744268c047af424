/** The parameter service's host (and port), fixed when the page is built. */
declare const __QV_PARAM_HOST__: string;
/** Whether the installed game may start while the parameter service cannot be had (a deployment setting). */
declare const __QV_OFFLINE_PLAY__: boolean;
