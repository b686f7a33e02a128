// Reads the runtime the UI host serves, then asks the local database agent
// (with its token) and the studio server for what to list.
"use strict";

function setStatus(text, state) {
  const el = document.getElementById("status");
  el.textContent = text;
  el.dataset.state = state;
}

function fill(listId, items, describe) {
  const list = document.getElementById(listId);
  list.replaceChildren();
  if (items.length === 0) {
    const li = document.createElement("li");
    li.className = "empty";
    li.textContent = "none";
    list.appendChild(li);
    return;
  }
  for (const item of items) {
    const li = document.createElement("li");
    li.dataset.id = item.id || "";
    li.textContent = describe(item);
    list.appendChild(li);
  }
}

async function getJson(url, headers) {
  const res = await fetch(url, { headers: headers || {}, cache: "no-store" });
  if (!res.ok) throw new Error(url + " answered " + res.status);
  return res.json();
}

async function main() {
  const runtime = await getJson("/__olvy_runtime.json");
  if (!runtime.agent_token) {
    setStatus("no studio runtime", "error");
    return;
  }
  const base = "http://" + runtime.host + ":";
  const [found, saved] = await Promise.all([
    getJson(base + runtime.agent_port + "/v1/local-db/candidates", {
      Authorization: "Bearer " + runtime.agent_token,
    }),
    getJson(base + runtime.server_port + "/api/connections"),
  ]);
  fill("candidates", found.candidates || [], (c) =>
    c.id + " (" + c.driver + " on " + c.host + ":" + c.port + ")");
  fill("connections", saved.connections || [], (c) =>
    c.name + " (" + ((c.params && c.params.driver) || "?") + ")");
  setStatus("ready: " + (found.count || 0) + " found, " + (saved.connections || []).length + " saved", "ready");
}

main().catch((err) => setStatus("failed: " + err.message, "error"));
