// window.shell: the page's one door to the host.
//   shell.call(object, method, ...args) -> Promise<string>
//   shell.on(name, callback)            -> unsubscribe function
//   shell.emit(name, ...values)
//   shell.setWindowSize(width, height)
//   shell.present()                     -> the window in front, with the keyboard
//   shell.version                       -> the program's version, which the build writes here
(function () {
  "use strict";
  // Only the embedded page gets the door; any other document the view might show does not.
  if (window.shell || location.protocol !== "orvel:") return;

  const pending = new Map();
  const listeners = new Map();
  let nextCallId = 1;
  let resolveBridge;
  const bridgeReady = new Promise((resolve) => (resolveBridge = resolve));

  function connect() {
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const bridge = channel.objects.bridge;
      bridge.callFinished.connect((id, ok, text) => {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (ok) call.resolve(text);
        else call.reject(new Error(text));
      });
      bridge.hostEvent.connect((name, values) => {
        for (const callback of [...(listeners.get(name) || [])]) {
          try {
            callback(...values);
          } catch (e) {
            console.error(e);
          }
        }
      });
      resolveBridge(bridge);
    });
  }
  if (typeof qt !== "undefined" && qt.webChannelTransport) connect();
  else document.addEventListener("DOMContentLoaded", connect, { once: true });

  window.shell = Object.freeze({
    call(object, method, ...args) {
      return bridgeReady.then(
        (bridge) =>
          new Promise((resolve, reject) => {
            const id = nextCallId++;
            pending.set(id, { resolve, reject });
            bridge.call(id, String(object), String(method), args);
          })
      );
    },
    on(name, callback) {
      const key = String(name);
      if (!listeners.has(key)) listeners.set(key, new Set());
      const entry = (...values) => callback(...values);
      listeners.get(key).add(entry);
      return () => listeners.get(key).delete(entry);
    },
    emit(name, ...values) {
      bridgeReady.then((bridge) => bridge.emitEvent(String(name), values));
    },
    setWindowSize(width, height) {
      bridgeReady.then((bridge) => bridge.setWindowSize(Math.trunc(width), Math.trunc(height)));
    },
    present() {
      bridgeReady.then((bridge) => bridge.present());
    },
    version: "@PROJECT_VERSION@",
  });
})();
