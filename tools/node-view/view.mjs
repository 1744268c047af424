#!/usr/bin/env node
// The launcher's view where no web view exists: wine has no WebView2 runtime, so the
// Windows build's quorvale-pipe.exe (the launcher with its view on its standard streams)
// is driven by this program instead. It asks the launcher for the page it carries, runs
// the page's own script (the bundle the web view loads) against a small stand-in for the
// document, and carries the page's messages and the host's scripts over the pipe.
//
//   node tools/node-view/view.mjs [--console] [--frames] -- COMMAND [ARG...]
//
// COMMAND (for example cmake/wine-run quorvale-pipe.exe) is started with its standard
// input and error as the pipe; its standard output, the launcher's log, passes through.
// Each change of what the screen would show is printed as one line:
//   view: "Loading..." 13%
// --console also prints the page's console lines (they reach the log anyway), --frames
// each frame of the pipe. Exits with the launcher's exit code.
import { spawn } from "node:child_process";
import readline from "node:readline";
import vm from "node:vm";

const FRAME = "qv-view ";

function usage() {
  process.stderr.write("usage: view.mjs [--console] [--frames] -- COMMAND [ARG...]\n");
  process.exit(2);
}

const argv = process.argv.slice(2);
const options = { console: false, frames: false };
while (argv.length && argv[0] !== "--") {
  const option = argv.shift();
  if (option === "--console") options.console = true;
  else if (option === "--frames") options.frames = true;
  else usage();
}
if (argv.shift() !== "--" || argv.length === 0) usage();

// -- a stand-in for the little of the DOM the page uses ---------------------------------

class Element {
  constructor(tagName, onChange) {
    this.tagName = tagName.toUpperCase();
    this.children = [];
    this.parentNode = null;
    this.className = "";
    this.id = "";
    this.src = "";
    this.alt = "";
    this._text = "";
    this._onChange = onChange;
    const element = this;
    // The view writes display and width; every write may change what the screen shows.
    this.style = new Proxy({}, {
      set(target, name, value) {
        target[name] = value;
        element._onChange();
        return true;
      },
    });
  }
  get textContent() {
    return this._text + this.children.map((child) => child.textContent).join("");
  }
  set textContent(value) {
    this.children = [];
    this._text = String(value);
    this._onChange();
  }
  append(...nodes) {
    for (const node of nodes) {
      node.parentNode = this;
      this.children.push(node);
    }
    this._onChange();
  }
  replaceChildren(...nodes) {
    this.children = [];
    this.append(...nodes);
  }
  addEventListener() {}
  removeEventListener() {}
  // Pictures are not drawn here: each is ready at once.
  decode() {
    return Promise.resolve();
  }
  find(predicate) {
    if (predicate(this)) return this;
    for (const child of this.children) {
      const found = child.find(predicate);
      if (found) return found;
    }
    return null;
  }
}

function makeDocument(onChange) {
  const root = new Element("div", onChange);
  root.id = "root";
  return {
    root,
    getElementById: (id) => (id === "root" ? root : root.find((e) => e.id === id)),
    createElement: (tag) => new Element(tag, onChange),
    // Nothing is painted, so no frame callback would ever come.
    visibilityState: "hidden",
    addEventListener() {},
    removeEventListener() {},
  };
}

// What the player would read: the status text and the percentage while it is shown.
function screenText(root) {
  const row = root.find((e) => e.className === "loading-text");
  if (!row || row.children.length < 2) return null;
  const [status, percentage] = row.children;
  // The view is built before its first render fills it in.
  if (status.textContent === "") return null;
  const percent = percentage.style.display === "none" ? "" : percentage.textContent;
  return percent ? `${JSON.stringify(status.textContent)} ${percent}` : JSON.stringify(status.textContent);
}

// -- the launcher ----------------------------------------------------------------------

const launcher = spawn(argv[0], argv.slice(1), { stdio: ["pipe", "inherit", "pipe"] });
let launcherGone = false;
launcher.on("error", (error) => {
  process.stderr.write(`view: cannot start ${argv[0]}: ${error.message}\n`);
  process.exit(127);
});
launcher.on("exit", (code, signal) => {
  launcherGone = true;
  process.exitCode = code ?? 128 + (signal === "SIGKILL" ? 9 : 15);
  // Programs the launcher started may hold its streams; nothing more will come.
  setTimeout(() => process.exit(), 200).unref();
  launcher.stderr.destroy();
});
// The player's view going away is the window closing.
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.on(signal, () => {
    launcher.stdin.end();
    setTimeout(() => process.exit(128 + (signal === "SIGINT" ? 2 : 15)), 2000).unref();
  });
}
launcher.stdin.on("error", () => {});

function send(frame) {
  if (options.frames) process.stderr.write(`view> ${JSON.stringify(frame).slice(0, 300)}\n`);
  if (!launcherGone) launcher.stdin.write(`${JSON.stringify(frame)}\n`);
}

let nextId = 1;
const waitingFiles = new Map();
function getFile(path) {
  const id = nextId++;
  send({ t: "get", id, path });
  return new Promise((resolve) => waitingFiles.set(id, resolve));
}

// -- the page --------------------------------------------------------------------------

let context = null;
let origin = "";
let shown = null;
let reportDue = false;

// A web view paints once a task has run, not at each write of it: the screen is read once
// the page's script and the promise chains it set off are done.
function changed() {
  if (reportDue) return;
  reportDue = true;
  setImmediate(report);
}

function report() {
  reportDue = false;
  if (!context) return;
  const text = screenText(context.document.root);
  if (text !== null && text !== shown) {
    shown = text;
    process.stdout.write(`view: ${text}\n`);
  }
}

function makeContext() {
  const pageConsole = {};
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    pageConsole[level] = (...values) => {
      if (options.console) process.stderr.write(`page console: ${values.map(String).join(" ")}\n`);
    };
  }
  const sandbox = {
    document: makeDocument(changed),
    console: pageConsole,
    setTimeout,
    clearTimeout,
    setInterval,
    clearInterval,
    queueMicrotask,
    // Built into every web view; a vm context has only the language's own globals.
    URL,
    URLSearchParams,
    Image: class {
      decode() {
        return Promise.resolve();
      }
    },
    __qvViewPost: (message) => send({ t: "post", origin, message: String(message) }),
  };
  const created = vm.createContext(sandbox, { name: "page" });
  vm.runInContext("globalThis.window = globalThis; globalThis.self = globalThis;", created);
  return created;
}

function run(script, name) {
  try {
    vm.runInContext(script, context, { filename: name });
  } catch (error) {
    // A page's uncaught error ends that script, not the page.
    process.stderr.write(`view: uncaught in ${name}: ${error && error.stack ? error.stack : error}\n`);
  }
}

async function load(url, bootstrap) {
  const target = new URL(url);
  if (target.origin !== origin) throw new Error(`the launcher asked for a page of another origin: ${url}`);
  context = makeContext();
  run(bootstrap, "bootstrap");
  const html = await getFile(target.pathname);
  if (html.status !== 200) throw new Error(`the launcher has no ${target.pathname}`);
  const text = Buffer.from(html.body, "base64").toString("utf8");
  // The document's own scripts in order; module scripts run after the document is read.
  const modules = [];
  for (const match of text.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    const source = /\bsrc="([^"]+)"/i.exec(match[1]);
    if (source && /\btype="module"/i.test(match[1])) modules.push(source[1]);
    else if (source) run(await scriptFile(source[1]), source[1]);
    else run(match[2], "inline script");
  }
  for (const path of modules) run(`"use strict";\n${await scriptFile(path)}`, path);
}

async function scriptFile(path) {
  const file = await getFile(new URL(path, origin).pathname);
  if (file.status !== 200) throw new Error(`the launcher has no ${path}`);
  return Buffer.from(file.body, "base64").toString("utf8");
}

function take(frame) {
  switch (frame.t) {
    case "open":
      origin = frame.origin;
      load(frame.url, frame.bootstrap).catch((error) => {
        process.stderr.write(`view: cannot load the page: ${error.message}\n`);
        launcher.stdin.end();
      });
      break;
    case "file": {
      const resolve = waitingFiles.get(frame.id);
      waitingFiles.delete(frame.id);
      if (resolve) resolve(frame);
      break;
    }
    case "eval":
      if (context) run(frame.script, `host script ${frame.id}`);
      send({ t: "done", id: frame.id });
      break;
    default:
      process.stderr.write(`view: unknown frame ${frame.t}\n`);
  }
}

// One frame a task, as a web view takes its host's scripts, so each is painted on its own.
const frames = [];
function nextFrame() {
  takeLine(frames[0]);
  // The frame's promise chains run before this; the screen is read before the next frame.
  setImmediate(() => {
    if (reportDue) report();
    frames.shift();
    if (frames.length) nextFrame();
  });
}

readline.createInterface({ input: launcher.stderr, crlfDelay: Infinity }).on("line", (line) => {
  frames.push(line);
  if (frames.length === 1) setImmediate(nextFrame);
});

function takeLine(line) {
  if (!line.startsWith(FRAME)) {
    process.stderr.write(`${line}\n`);
    return;
  }
  if (options.frames) process.stderr.write(`view< ${line.slice(FRAME.length, FRAME.length + 300)}\n`);
  let frame;
  try {
    frame = JSON.parse(line.slice(FRAME.length));
  } catch {
    process.stderr.write("view: a frame that is not JSON\n");
    return;
  }
  take(frame);
}
