// The page's way to the core. invoke(cmd, args) resolves with the command's JSON value (or an
// ArrayBuffer for raw answers) and rejects with the core's sentence; listen(event, cb) calls cb
// with each payload and returns a function that stops listening. The window shell injects the
// channel underneath before any page script runs.

const channel = window.__brambletide;

export const label = channel ? channel.label : "main";

export function invoke(cmd, args = {}) {
  if (!channel) return Promise.reject(new Error("this page is not running in a Brambletide window"));
  return channel.invoke(cmd, args);
}

export function listen(event, cb) {
  if (!channel) return () => {};
  return channel.listen(event, cb);
}

// The window shell's own operations ("window:set_title", "dialog:open", "opener:open_url", …).
export function shell(op, args = {}) {
  if (!channel) return Promise.reject(new Error("this page is not running in a Brambletide window"));
  return channel.shell(op, args);
}
