// A small stand-in for the main page: it shows the installation's facts and the events that
// reach this window, so that a fresh build shows something real.
import { invoke, listen, label } from "./bridge.js";

const status = document.getElementById("status");
const facts = document.getElementById("facts");
const events = document.getElementById("events");

function fact(name, value) {
  const dt = document.createElement("dt");
  dt.textContent = name;
  const dd = document.createElement("dd");
  dd.textContent = value === null || value === undefined ? "—" : String(value);
  facts.append(dt, dd);
}

for (const name of ["toast-clicked", "screens-changed", "screens-state", "screens-mail", "hook-event", "pty-exit", "page-note"]) {
  listen(name, (payload) => {
    const li = document.createElement("li");
    li.textContent = `${name} ${JSON.stringify(payload)}`;
    events.append(li);
  });
}

invoke("app_info")
  .then((info) => {
    status.textContent = `Window ${label}, version ${info.version}`;
    fact("Data folder", info.data_dir);
    fact("Claude Code", info.claude ?? "not found");
    fact("Log file", info.log_file);
    if (info.startup_error) fact("Start-up problem", info.startup_error);
    document.body.dataset.ready = "1";
  })
  .catch((e) => {
    status.textContent = `The core did not answer: ${e.message ?? e}`;
    document.body.dataset.ready = "error";
  });
