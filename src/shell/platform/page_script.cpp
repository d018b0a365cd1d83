// The page's side of the channel (see page_channel.hpp for the protocol).
#include "platform/page_channel.hpp"

namespace page_channel {

namespace {

// The guard makes a second injection a no-op, and without the "quillet" handler nothing is defined
// at all. During JSON.stringify of a call's arguments, Channel.toJSON records each channel in
// `collecting`, and the call keeps that list. When the reply comes, those channels are deleted,
// because every event comes before its reply. A stringify failure rejects without posting. In
// deliver, each message has its own try, so one bad message does not stop the batch. Listeners are
// run over a copy, so unsubscribing during dispatch is harmless. The api and receiver are frozen,
// non-writable, non-configurable properties.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__QUILLET__ !== undefined) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillet;
  if (!handler) return;
  const post = (message) => handler.postMessage(JSON.stringify(message));
  let nextId = 1;
  let nextChannel = 1;
  const pending = new Map();
  const channels = new Map();
  const listeners = new Map();
  let collecting = null;

  class Channel {
    #id;
    constructor(onmessage) {
      if (typeof onmessage !== 'function') throw new TypeError('a Channel needs the function that receives its messages');
      this.#id = nextChannel++;
      this.onmessage = onmessage;
      channels.set(this.#id, this);
    }
    get id() { return this.#id; }
    toJSON() {
      if (collecting) collecting.push(this.#id);
      return { __channel: this.#id };
    }
  }
  Object.freeze(Channel.prototype);
  Object.freeze(Channel);

  const call = (kind, name, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    collecting = [];
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      collecting = null;
      reject(String(e));
      return;
    }
    const used = collecting;
    collecting = null;
    pending.set(id, { resolve, reject, used });
    const message = { id, args: text };
    message[kind] = String(name);
    try {
      post(message);
    } catch (e) {
      pending.delete(id);
      reject(String(e));
    }
  });

  const deliver = (batch) => {
    let messages;
    try {
      messages = JSON.parse(batch);
    } catch (e) {
      console.error('quillet: unreadable batch', e);
      return;
    }
    for (const m of messages) {
      try {
        if ('reply' in m) {
          const p = pending.get(m.reply);
          if (!p) continue;
          pending.delete(m.reply);
          // A question's events all come before its reply: its channels are done with.
          for (const c of p.used) channels.delete(c);
          if (m.ok) p.resolve(m.value); else p.reject(m.error);
        } else if ('channel' in m) {
          const c = channels.get(m.channel);
          if (c) c.onmessage(m.message);
        } else if ('event' in m) {
          const set = listeners.get(m.event);
          if (set) for (const h of [...set]) {
            try { h(m.payload); } catch (e) { console.error(e); }
          }
        }
      } catch (e) {
        console.error(e);
      }
    }
  };

  const listen = (event, handler) => {
    if (typeof handler !== 'function') throw new TypeError('listen needs a function');
    const name = String(event);
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    const entry = (payload) => handler(payload);
    set.add(entry);
    return () => { set.delete(entry); };
  };

  const api = Object.freeze({
    invoke: (command, args) => call('cmd', command, args),
    Channel,
    listen,
    version: () => call('shell', 'version', {}),
    setTheme: (theme) => call('shell', 'setTheme', { theme: theme === undefined ? null : theme }),
    openFile: (options) => call('shell', 'openFile', options || {}),
    openFolder: (options) => call('shell', 'openFolder', options || {}),
    saveFile: (options) => call('shell', 'saveFile', options || {}),
    materials: false,
    platform: 'linux',
  });
  Object.defineProperty(window, '__QUILLET__', { value: api, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__QUILLET_DELIVER__', { value: deliver, writable: false, configurable: false, enumerable: false });
})();
)JS";

}  // namespace

// The script names the handler "quillet" and the receiver window.__QUILLET_DELIVER__ literally.
// These must stay equal to kHandlerName and kDeliverCall in the header, or posts and batches go
// nowhere. The view is of a string literal, so it stays valid for the whole run.
std::string_view user_script() { return kScript; }

}  // namespace page_channel
