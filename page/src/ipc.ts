// The page library: the page's half of the host channel.
//
// A call is posted as one JSON text {cmd, callback, error, ...args}; the host answers by
// handing the page a batch of items, each either the answer of a call or an event.

export interface EventEnvelope<T> {
  event: string;
  windowLabel: string | null;
  payload: T;
}

type Answer = { k: "r"; id: number; v: unknown };
type HostEvent = { k: "e"; event: string; windowLabel: string | null; payload: unknown };
type Item = Answer | HostEvent;

interface HostChannel {
  post(message: string): void;
  sink: ((items: Item[]) => void) | null;
  take(): Item[];
}

declare global {
  interface Window {
    __qv?: HostChannel;
  }
}

type Settle = (value: unknown) => void;

const pending = new Map<number, Settle>();
const listeners = new Map<string, Map<number, (e: EventEnvelope<unknown>) => void>>();
let nextId = 1;

function newId(): number {
  // Ids only have to be unique within this page's life.
  const id = nextId;
  nextId += 1;
  return id;
}

function channel(): HostChannel {
  const host = window.__qv;
  if (!host) throw new Error("the host channel is not available");
  return host;
}

function receive(items: Item[]): void {
  for (const item of items) {
    if (item.k === "r") {
      const settle = pending.get(item.id);
      if (settle) settle(item.v);
    } else {
      const handlers = listeners.get(item.event);
      if (!handlers) continue;
      const envelope = { event: item.event, windowLabel: item.windowLabel, payload: item.payload };
      for (const handler of [...handlers.values()]) {
        try {
          handler(envelope);
        } catch (error) {
          console.error(error);
        }
      }
    }
  }
}

let connected = false;
function connect(): HostChannel {
  const host = channel();
  if (!connected) {
    connected = true;
    host.sink = receive;
    receive(host.take());
  }
  return host;
}

function send<T>(message: Record<string, unknown>): Promise<T> {
  const host = connect();
  return new Promise<T>((resolve, reject) => {
    const ok = newId();
    const fail = newId();
    const done = () => {
      pending.delete(ok);
      pending.delete(fail);
    };
    pending.set(ok, (value) => {
      done();
      resolve(value as T);
    });
    pending.set(fail, (value) => {
      done();
      reject(value);
    });
    host.post(JSON.stringify({ ...message, callback: ok, error: fail }));
  });
}

/** Calls a host command by name. Rejects with the command's error text. */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return send<T>({ ...args, cmd });
}

/** Calls an operation of one of the shell's page facilities. */
export function facility<T>(name: string, op: string, args: Record<string, unknown> = {}): Promise<T> {
  return send<T>({ ...args, cmd: op, __facility: name });
}

/** Listens to a host event; resolves with the function that stops listening. */
export function listen<T>(event: string, handler: (e: EventEnvelope<T>) => void): Promise<() => void> {
  connect();
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Map();
    listeners.set(event, handlers);
  }
  const id = newId();
  handlers.set(id, handler as (e: EventEnvelope<unknown>) => void);
  return Promise.resolve(() => {
    listeners.get(event)?.delete(id);
  });
}

/** Emits an event to the host and to every listening page. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return facility<void>("event", "emit", { event, payload: payload ?? null });
}
