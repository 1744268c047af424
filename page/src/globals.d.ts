/** The parameter service's host (and port), fixed when the page is built. */
declare const __QV_PARAM_HOST__: string;
