// The dev backend's page. It thinks in changes: it shows the newest page of
// jobs that pass the filter, then asks once a second for what changed since
// the store version it last saw (one request in flight at a time), and loads
// older pages as they are scrolled to. A job opens on demand: only then is its
// receipt fetched. Every value from the backend is drawn as text, and every
// outside text sits in <bdi>, so that a bidi control in it cannot turn the
// page around.
"use strict";

const PAGE_SIZE = 50;
const POLL_MS = 1000;
const OFFLINE_POLL_MS = 3000;
const OPERATOR = { "X-Tarnwick-Operator": "1" };
const ZOOMS = [0.25, 0.5, 0.75, 1, 1.5, 2, 3, 4];

// ---------- small helpers ----------

const $ = (id) => document.getElementById(id);
const el = (tag, props, ...kids) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k.startsWith("aria-") || k === "role") e.setAttribute(k, v); else e[k] = v;
  }
  for (const k of kids) e.append(k);
  return e;
};
// Sets a node's text only when it differs, so that an unchanged value keeps a selection in it.
const setText = (node, text) => { if (node.textContent !== text) node.textContent = text; };
const show = (node, visible) => { if (node.hidden === visible) node.hidden = !visible; };
const user = (text) => el("bdi", { textContent: text });
const number = new Intl.NumberFormat();

const fullTime = new Intl.DateTimeFormat(undefined, { year: "numeric", month: "short", day: "numeric",
  hour: "2-digit", minute: "2-digit", second: "2-digit", timeZoneName: "short" });
const clockTime = new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit" });
const dayTime = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
const dateOf = (iso) => { const d = iso ? new Date(iso) : null; return d && !isNaN(d) ? d : null; };
// A time in full (date, time and zone), or short: the time of day today, else the day.
const when = (iso, short) => {
  const d = dateOf(iso);
  if (!d) return "";
  const today = d.toDateString() === new Date().toDateString();
  const text = !short ? fullTime.format(d) : today ? clockTime.format(d) : dayTime.format(d);
  return el("time", { dateTime: iso, textContent: text, title: fullTime.format(d) });
};
const bytes = (n) => n < 1024 ? n + " B" : n < 1 << 20 ? (n / 1024).toFixed(1) + " KiB" : (n / 1048576).toFixed(1) + " MiB";

// A line of parts (our text, { user } text, a { time }, or { muted } text of ours), redrawn
// only when one of them changed.
const part = (p) => typeof p === "string" ? p : p.user !== undefined ? user(p.user)
  : p.muted !== undefined ? el("span", { className: "muted", textContent: p.muted }) : when(p.time);
function setLine(node, parts) {
  const key = JSON.stringify(parts);
  if (node.dataset.key === key) return;
  node.dataset.key = key;
  node.replaceChildren(...parts.map(part));
  show(node, parts.length > 0);
}

// A message under a control: our words, then what the backend said, isolated.
function say(node, words, said, isError) {
  setLine(node, said ? [words, { user: said }] : [words]);
  node.hidden = false;
  node.className = "msg" + (isError ? " error" : "");
}

// ---------- the backend's API, with its failures in words ----------

class ApiError extends Error {
  constructor(message, status) { super(message); this.status = status; }
}

const statusWords = {
  400: "the dev backend did not take the request", 403: "the dev backend refused the request",
  404: "it is not there (any more)", 409: "that is not possible in the job's state",
  410: "its bytes were dropped to keep the backend's store within its bound",
  413: "it is too large for the dev backend", 500: "the dev backend failed on it",
  507: "the dev backend's store is full",
};

function failure(r, body) {
  const said = body && typeof body.error === "string" ? body.error : "";
  if (r.status === 429) {
    const after = Number(r.headers.get("Retry-After"));
    return "too many tries; try again " + (after > 0 ? "in " + after + " s" : "in a moment");
  }
  return said || statusWords[r.status] || "the dev backend answered HTTP " + r.status;
}

async function api(path, options) {
  let r;
  try { r = await fetch(path, options); }
  catch (e) { throw new ApiError("the dev backend does not answer; is it still running?", 0); }
  let body = null;
  try { body = await r.json(); } catch (e) { /* no JSON body */ }
  if (!r.ok) throw new ApiError(failure(r, body), r.status);
  if (body === null && r.status !== 204) throw new ApiError("the dev backend's answer could not be read", r.status);
  return body;
}
const post = (path, type, body) =>
  api(path, { method: "POST", headers: Object.assign({ "Content-Type": type }, OPERATOR), body });
const jobPath = (id) => "/operator/jobs/" + encodeURIComponent(id);

// ---------- while the backend is away: a banner in view, the controls off ----------

let offlineSince = null;

function setOffline(problem) {
  const away = problem !== null;
  if (away && offlineSince === null) offlineSince = new Date();
  if (!away) offlineSince = null;
  document.body.classList.toggle("offline", away);
  if (away) {
    const lead = "The dev backend at " + location.origin + " cannot be reached (since " + clockTime.format(offlineSince) + "): ";
    const why = problem.status === 0 ? ["it does not answer. Is it still running?"] : ["it answers “", { user: problem.message }, "”."];
    setLine($("offline-text"), [lead, ...why, " Trying again every few seconds; the page may be out of date, and its " +
      "controls are off until then."]);
  }
  show($("offline"), away);
  // The controls that ask the backend for something; a job's line still opens what was loaded.
  let hadFocus = false;
  for (const c of document.querySelectorAll("main button:not(.line), main input, main select, main textarea")) {
    if (away && !c.disabled) { hadFocus ||= c === document.activeElement; c.disabled = true; c.dataset.offline = "1"; }
    if (!away && c.dataset.offline) { delete c.dataset.offline; c.disabled = false; }
  }
  if (hadFocus) $("retry").focus();
}
$("retry").addEventListener("click", () => poll());

// ---------- the form ----------

function showKind() {
  const kind = document.querySelector("input[name=kind]:checked").value;
  $("text-field").hidden = kind !== "text";
  $("file-field").hidden = kind !== "file";
  $("sample-field").hidden = kind !== "sample";
}
for (const r of document.querySelectorAll("input[name=kind]")) r.addEventListener("change", showKind);

$("queue-form").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const kind = document.querySelector("input[name=kind]:checked").value;
  const params = new URLSearchParams({ paperWidth: $("paper").value });
  if ($("rebate").value) params.set("rebateRef", $("rebate").value);
  if (!$("model-field").hidden && $("model").value) params.set("model", $("model").value);
  let body, type;
  if (kind === "text") { body = $("text").value; type = "text/plain; charset=utf-8"; }
  else if (kind === "sample") { body = JSON.stringify({ sample: true }); type = "application/json"; }
  else {
    const f = $("file").files[0];
    if (!f) { say($("queue-msg"), "Choose a .bin file first.", "", true); return; }
    body = f; type = "application/octet-stream";
  }
  try {
    const j = await post("/operator/jobs?" + params, type, body);
    say($("queue-msg"), "Queued " + j.id + ".", "", false);
    poll();
  } catch (e) { say($("queue-msg"), "Not queued: ", e.message, true); }
});

// ---------- agents and pairing ----------

const pairCommand = (code) => ["tarnwick-agent -backend " + location.origin + " -pair ", code];
const runCommand = "tarnwick-agent -printer Receipt";
let pairingText = "";

function showPairCommand(code) {
  const [head, tail] = pairCommand(code || "CODE");
  $("pair-command").replaceChildren(head, code ? tail : el("var", { textContent: tail }));
  pairingText = code ? head + tail : "";
  $("copy-pair").disabled = !code;
}
showPairCommand(null);
setText($("run-command"), runCommand);

// A code only when asked for: each one is a secret that pairs an agent.
$("new-code").addEventListener("click", async () => {
  try {
    const j = await post("/operator/codes", "application/json", "{}");
    showPairCommand(j.code);
    const until = dateOf(j.expiresAt);
    say($("code-msg"), "Code " + j.code + (until ? " works once, until " + clockTime.format(until) + "." : " works once."), "", false);
    setText($("new-code"), "Get another code");
  } catch (e) { say($("code-msg"), "No code: ", e.message, true); }
});

async function copy(button, text) {
  try { await navigator.clipboard.writeText(text); setText(button, "Copied"); }
  catch (e) { setText(button, "Select and copy"); }
  setTimeout(() => setText(button, "Copy"), 2000);
}
$("copy-pair").addEventListener("click", () => copy($("copy-pair"), pairingText));
$("copy-run").addEventListener("click", () => copy($("copy-run"), runCommand));

$("pair-toggle").addEventListener("click", () => {
  const open = $("pairing").hidden;
  $("pairing").hidden = !open;
  $("pair-toggle").setAttribute("aria-expanded", String(open));
});

// ---------- printer models: which double-byte set a receipt is drawn with ----------

let models = null;  // { models: [{ name, title }], default }, once the backend named them

// Fills a choice of model; `none` names what the empty choice means.
function modelOptions(select, none) {
  if (!models) return;
  const keep = select.value;
  select.replaceChildren(el("option", { value: "", textContent: none }),
    ...models.models.map((m) => el("option", { value: m.name, textContent: m.title })));
  select.value = keep;
}
const modelTitle = (name) => ((models && models.models.find((m) => m.name === name)) || { title: name }).title;
const defaultTitle = () => models ? modelTitle(models.default) : "the default model";

async function loadModels() {
  if (models) return;
  models = await api("/operator/models");
  modelOptions($("model"), "its agent's model");
  $("model-field").hidden = false;
  for (const [id, n] of agentNodes) { modelOptions(n.model, "the default model"); n.model.value = n.modelValue || ""; n.modelRow.hidden = false; }
  for (const r of rows.values()) if (r.details) modelOptions(r.details.model, "its own or its agent's");
}

const agentNodes = new Map();
const agentNames = new Map();

function agentNode(a) {
  const n = { name: el("strong", { className: "user" }), badge: el("span", { className: "badge" }),
              facts: el("div", { className: "agent-facts" }), token: el("code"),
              model: el("select", { id: "agent-" + a.id + "-model" }), msg: el("div", { className: "msg", role: "status" }) };
  n.modelRow = el("div", { className: "agent-model", hidden: !models },
    el("label", { htmlFor: n.model.id, textContent: "Printer model for its jobs" }), n.model);
  modelOptions(n.model, "the default model");
  n.model.addEventListener("change", () => setAgentModel(a.id, n));
  n.li = el("li", { id: "agent-" + a.id }, el("div", { className: "agent-head" }, n.name, n.badge), n.facts,
            el("div", {}, "token ", n.token), n.modelRow, n.msg);
  agentNodes.set(a.id, n);
  $("agents").append(n.li);
  return n;
}

async function setAgentModel(id, n) {
  const model = n.model.value;
  try {
    const a = await post("/operator/agents/" + encodeURIComponent(id) + "/model", "application/json", JSON.stringify({ model }));
    n.modelValue = a.model;
    say(n.msg, "Its jobs are now drawn for " + (a.model ? modelTitle(a.model) : defaultTitle() + " unless they name a model") + ".", "", false);
  } catch (e) {
    n.model.value = n.modelValue || "";
    say(n.msg, "Not changed: ", e.message, true);
  }
}

function drawAgents(agents) {
  for (const a of agents) {
    agentNames.set(a.id, a.name);
    const n = agentNodes.get(a.id) || agentNode(a);
    const state = a.revoked ? "revoked" : a.online ? "online" : "offline";
    setText(n.name, a.name);
    setText(n.badge, state);
    n.badge.className = "badge " + state;
    n.li.dataset.state = state;
    const facts = [a.id + " · "];
    if (a.platform) facts.push({ user: a.platform }, " · ");
    facts.push("last seen ", { time: a.lastSeenAt });
    setLine(n.facts, facts);
    setText(n.token, a.token);
    // The choice follows the backend, except while someone is making it.
    n.modelValue = a.model || "";
    if (document.activeElement !== n.model) n.model.value = n.modelValue;
  }
  // With no agent the steps stand open; else they open on demand.
  const none = agents.length === 0;
  show($("no-agent"), none);
  show($("no-jobs-pair"), none);
  show($("pair-toggle"), !none);
  if (none) show($("pairing"), true);
  else if ($("pair-toggle").getAttribute("aria-expanded") !== "true") show($("pairing"), false);
}

// ---------- the filter: a state and words, kept in the address ----------

const filter = { state: "", q: "" };
let generation = 0;  // a new filter's answers are the only ones taken

(function readAddress() {
  const h = new URLSearchParams(location.hash.slice(1));
  filter.state = h.get("state") || "";
  filter.q = h.get("q") || "";
  $("search").value = filter.q;
})();

const filterQuery = () =>
  (filter.state ? "&state=" + encodeURIComponent(filter.state) : "") + (filter.q ? "&q=" + encodeURIComponent(filter.q) : "");

function drawStateButtons() {
  for (const b of $("states").querySelectorAll("button")) b.setAttribute("aria-pressed", String(b.dataset.state === filter.state));
}

// The query as the backend takes it: at most 200 bytes of UTF-8, cut between characters.
function boundedQuery(q) {
  const encoder = new TextEncoder();
  while (encoder.encode(q).length > 200) q = [...q].slice(0, -1).join("");
  return q;
}

function setFilter(state, q) {
  q = boundedQuery(q);
  if (state === filter.state && q === filter.q) return;
  filter.state = state;
  filter.q = q;
  const h = new URLSearchParams();
  if (state) h.set("state", state);
  if (q) h.set("q", q);
  history.replaceState(null, "", h.toString() ? "#" + h : location.pathname);
  drawStateButtons();
  generation++;
  version = null;  // load afresh
  poll();
}

$("states").addEventListener("click", (ev) => {
  const b = ev.target.closest("button");
  if (b) setFilter(b.dataset.state, filter.q);
});
let typing = null;
$("search").addEventListener("input", () => {
  clearTimeout(typing);
  typing = setTimeout(() => setFilter(filter.state, $("search").value.trim()), 250);
});
$("search-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  clearTimeout(typing);
  setFilter(filter.state, $("search").value.trim());
});
$("clear-filter").addEventListener("click", () => { $("search").value = ""; setFilter("", ""); $("search").focus(); });
drawStateButtons();

// ---------- the job list ----------

const rows = new Map();  // job id → its row's parts
let version = null;      // the store version the list shows
let older = null;        // the cursor of the next older page, or null at the end
let counts = null;       // jobs by state among those the words let through
let total = 0;           // jobs in the store

const seqOf = (job) => Number(String(job.id).replace(/^\D+/, "")) || 0;
const stateWords = { queued: "queued", printing: "printing", done: "printed", failed: "failed", cancelled: "cancelled" };
const agentOf = (job) => job.agentName || agentNames.get(job.agentId) || job.agentId || "";
const canReprint = (job) => (job.status === "done" || job.status === "failed") && !job.bytesDropped;

function makeRow(job) {
  const r = {
    badge: el("span", { className: "badge" }),
    agent: el("span"), ref: el("span"), time: el("span"),
    details: null, full: null,
  };
  r.line = el("button", { type: "button", className: "line", "aria-expanded": "false", "aria-controls": job.id + "-details" },
    el("span", {}, r.badge), el("span", { className: "id", textContent: job.id }), r.agent, r.ref, r.time);
  r.li = el("li", { className: "job", id: job.id }, r.line);
  r.line.addEventListener("click", () => toggleRow(r));
  return r;
}

function updateRow(r, job) {
  if (r.job && r.job.version !== job.version) r.full = null;
  r.job = job;
  r.li.dataset.status = job.status;
  setText(r.badge, stateWords[job.status] || job.status);
  r.badge.className = "badge " + job.status;
  // Every cell keeps its place in the line, "—" where there is nothing to say.
  const agent = agentOf(job);
  setLine(r.agent, agent ? [{ user: agent }] : ["—"]);
  r.agent.classList.toggle("none", !agent);
  const ref = job.rebateRef ? [{ user: job.rebateRef }] : [];
  if (job.reprintOf) ref.push({ muted: (ref.length ? " · " : "") + "reprint of " + job.reprintOf });
  setLine(r.ref, ref.length ? ref : ["—"]);
  r.ref.classList.toggle("none", !ref.length);
  if (!r.time.firstChild) r.time.replaceChildren(when(job.createdAt, true));
  if (r.details) updateDetails(r);
}

// Adds a job's row where it belongs, newest first.
function placeRow(job) {
  const r = makeRow(job);
  rows.set(job.id, r);
  updateRow(r, job);
  const seq = seqOf(job);
  let before = null;
  const last = $("jobs").lastElementChild;
  if (!last || seqOf(last) < seq)
    for (const li of $("jobs").children) if (seqOf(li) < seq) { before = li; break; }
  $("jobs").insertBefore(r.li, before);
  if (job.id === pendingOpen) openJob(job.id);
  return r;
}

// Takes a row away; focus in it goes to the next row, else to the search.
function dropRow(id) {
  const r = rows.get(id);
  if (!r) return;
  const focused = r.li.contains(document.activeElement);
  const next = r.li.nextElementSibling || r.li.previousElementSibling;
  r.li.remove();
  rows.delete(id);
  if (focused) (next ? next.querySelector(".line") : $("search")).focus();
}

function showCounts() {
  const all = counts ? Object.keys(stateWords).reduce((n, s) => n + (counts[s] || 0), 0) : 0;
  for (const b of $("states").querySelectorAll("button")) {
    const n = counts ? (b.dataset.state ? counts[b.dataset.state] || 0 : all) : 0;
    setText(b.querySelector(".n"), counts ? number.format(n) : "");
  }
  const matched = counts ? counts.matched : 0;
  const what = (filter.state ? stateWords[filter.state] + " " : "") + (matched === 1 ? "job" : "jobs");
  // The words searched for are the user's: isolated like every outside text.
  const words = filter.q ? [" holding “", { user: filter.q }, "”"] : [];
  setLine($("job-count"), !counts || total === 0 ? [] :
    [number.format(rows.size) + " of " + number.format(matched) + " " + what, ...words, ", newest first" +
     (filter.state || filter.q ? "; " + number.format(total) + " in all" : "")]);
  show($("no-jobs"), counts !== null && total === 0);
  show($("no-match"), counts !== null && total > 0 && matched === 0);
  setLine($("no-match-text"), ["No " + what, ...words, "."]);
  show($("older"), older !== null);
  show($("filters"), total > 0);
  show($("jobs-head"), rows.size > 0);
}

async function loadNewest() {
  const gen = generation;
  const page = await api("/operator/jobs?limit=" + PAGE_SIZE + filterQuery());
  if (gen !== generation) return false;
  const keep = new Set(page.jobs.map((j) => j.id));
  for (const id of [...rows.keys()]) if (!keep.has(id)) dropRow(id);
  for (const job of page.jobs) rows.has(job.id) ? updateRow(rows.get(job.id), job) : placeRow(job);
  version = page.version;
  older = page.next;
  counts = page.counts;
  total = page.total;
  showCounts();
  return true;
}

let loadingOlder = false;
async function loadOlder() {
  if (loadingOlder || older === null || offlineSince !== null) return;
  loadingOlder = true;
  const gen = generation;
  try {
    const page = await api("/operator/jobs?limit=" + PAGE_SIZE + "&before=" + encodeURIComponent(older) + filterQuery());
    if (gen === generation) {
      for (const job of page.jobs) if (!rows.has(job.id)) placeRow(job);
      older = page.next;
      showCounts();
    }
  } catch (e) { /* the banner tells; the next scroll or click tries again */ }
  loadingOlder = false;
}
$("older").addEventListener("click", loadOlder);
new IntersectionObserver((entries) => { if (entries.some((e) => e.isIntersecting)) loadOlder(); },
                         { rootMargin: "400px 0px" }).observe($("older"));

// Applies the jobs changed since the last version: new ones take their place, known ones change
// in place, and those that left the filter go.
function applyChanges(changes) {
  const said = [];
  for (const job of changes.jobs) {
    const r = rows.get(job.id);
    if (r) {
      if (r.job.status !== job.status)
        said.push(job.id + " " + stateWords[job.status] + (job.status === "failed" && job.error ? ": " + job.error.slice(0, 200) : ""));
      updateRow(r, job);
    } else if (older === null || seqOf(job) > older) {
      placeRow(job);
      said.push(job.id + " " + stateWords[job.status]);
    }
  }
  for (const id of changes.gone || []) dropRow(id);
  version = changes.version;
  counts = changes.counts;
  total = changes.total;
  showCounts();
  if (said.length)
    setText($("announce"), said.slice(0, 3).join(". ") + (said.length > 3 ? ". And " + (said.length - 3) + " more changes." : "."));
}

// ---------- a job opened: facts, actions, the receipt at its own size ----------

let zoom = 1;  // the receipts' scale, 1 being one picture dot to one CSS pixel; 0 fits the width

function toggleRow(r) {
  const open = r.line.getAttribute("aria-expanded") !== "true";
  if (open && !r.details) buildDetails(r);
  r.line.setAttribute("aria-expanded", String(open));
  r.li.classList.toggle("open", open);
  r.details.box.hidden = !open;
  if (open && !r.details.img.src) r.details.img.src = r.details.img.dataset.src;
}

// The whole job (its texts whole, and its preview), fetched once per version of it.
async function fullJob(r) {
  if (!r.full) r.full = await api(jobPath(r.job.id));
  return r.full;
}

function buildDetails(r) {
  const id = r.job.id;
  const base = jobPath(id);
  const d = {
    what: el("div"), queued: el("div"), outcome: el("div"), ref: el("div"),
    error: el("div", { className: "error", hidden: true }), errorText: el("div", { className: "text" }),
    errorAll: el("button", { type: "button", className: "link", "aria-expanded": "false" }),
    note: el("div", { className: "note", hidden: true }),
    reprint: el("button", { type: "button", className: "quiet", textContent: "Reprint", "aria-label": "Reprint " + id }),
    cancel: el("button", { type: "button", className: "quiet", textContent: "Cancel", "aria-label": "Cancel " + id }),
    msg: el("div", { className: "msg", role: "status" }),
    img: el("img", { className: "receipt loading", alt: "the receipt of " + id + " as printed" }),
    zoomLabel: el("output", { "aria-live": "polite" }),
    model: el("select", { id: id + "-model" }),
    markers: el("span", { className: "hint", hidden: true,
                          textContent: "Red markers right of the paper say what the picture cannot show." }),
    previewToggle: el("button", { type: "button", className: "link", textContent: "text preview",
                                  "aria-expanded": "false", "aria-label": "Text preview of " + id }),
    preview: el("pre", { className: "preview", hidden: true, id: id + "-preview" }),
  };
  d.previewToggle.setAttribute("aria-controls", d.preview.id);
  d.error.append(d.errorText, d.errorAll);
  d.img.dataset.src = base + "/receipt.png";
  d.paperWidth = r.job.paperWidth;
  d.img.addEventListener("load", () => { d.img.classList.remove("loading"); sizeImage(d); });
  d.img.addEventListener("error", () => {
    d.img.hidden = true;
    say(d.msg, "The receipt could not be drawn: ", r.job.bytesDropped ? statusWords[410] : "the dev backend gave no picture", true);
  });
  const zoomButton = (text, label, to) => {
    const b = el("button", { type: "button", className: "quiet", textContent: text, "aria-label": label + " the receipt of " + id });
    b.addEventListener("click", () => setZoom(to()));
    return b;
  };
  d.box = el("div", { className: "details", id: id + "-details" },
    el("div", { className: "facts" }, d.what, d.queued, d.outcome, d.ref), d.error, d.note,
    el("div", { className: "actions" }, d.reprint, d.cancel), d.msg,
    el("div", { className: "viewer" },
      el("div", { className: "tools" },
        el("div", { className: "zoom", role: "group", "aria-label": "Zoom the receipt of " + id },
          zoomButton("−", "Zoom out", () => stepZoom(d, -1)), d.zoomLabel, zoomButton("+", "Zoom in", () => stepZoom(d, 1)),
          zoomButton("1:1", "Show at its own size", () => 1), zoomButton("Fit", "Fit to the width", () => 0)),
        el("span", { className: "drawn-for" }, el("label", { htmlFor: d.model.id, textContent: "drawn for" }), d.model)),
      d.markers, el("div", { className: "paper" }, d.img)),
    el("div", { className: "links" },
      el("a", { href: base + "/escpos", download: id + ".bin", textContent: "raw bytes (" + bytes(r.job.size) + ")" }),
      el("a", { href: d.img.dataset.src, target: "_blank", textContent: "PNG" }), d.previewToggle),
    d.preview);
  modelOptions(d.model, "its own or its agent's");
  d.model.addEventListener("change", () => {
    d.img.classList.add("loading");
    d.img.src = d.img.dataset.src + (d.model.value ? "?model=" + encodeURIComponent(d.model.value) : "");
  });
  d.errorAll.addEventListener("click", () => showWholeError(r));
  d.previewToggle.addEventListener("click", () => togglePreview(r));
  d.reprint.addEventListener("click", () => act(r, d.reprint, "reprint"));
  d.cancel.addEventListener("click", () => act(r, d.cancel, "cancel"));
  r.details = d;
  r.li.append(d.box);
  updateDetails(r);
}

function outcomeLine(job) {
  const agent = agentOf(job);
  if (!agent || (job.status !== "printing" && !job.claimedAt)) return [];
  const verb = { printing: "printing on ", done: "printed on ", failed: "failed on " }[job.status] || "claimed by ";
  const at = job.status === "printing" ? job.claimedAt : job.reportedAt || job.updatedAt;
  return at ? [verb, { user: agent }, " at ", { time: at }] : [verb, { user: agent }];
}

function updateDetails(r) {
  const d = r.details, job = r.job;
  const format = [{ user: job.format }, " · " + (job.paperWidth === 384 ? "58" : "80") + " mm · " + bytes(job.size)];
  if (job.model) format.push(" · for a " + modelTitle(job.model) + " printer");
  setLine(d.what, format);
  setLine(d.queued, ["queued ", { time: job.createdAt }, ...(job.reprintOf ? [" as a reprint of " + job.reprintOf] : [])]);
  setLine(d.outcome, outcomeLine(job));
  setLine(d.ref, job.rebateRef ? ["rebate reference ", { user: (r.full || job).rebateRef }] : []);
  drawError(r);
  const notes = [];
  const expiries = job.leaseExpiries || 0;
  if (expiries) notes.push("Back in the queue " + expiries + (expiries === 1 ? " time" : " times") + ": the agent did not report within its lease.");
  if (job.bytesDropped) notes.push("Its bytes were dropped to keep the backend's store within its bound; it cannot be drawn or reprinted.");
  setLine(d.note, notes);
  show(d.reprint, canReprint(job));
  show(d.cancel, job.status === "queued");
  if (job.bytesDropped) d.img.parentNode.parentNode.hidden = true;
}

// A failure text: three lines at first; whole on demand, fetched whole when the list cut it.
// The backend keeps the first KEPT_ERROR bytes of a longer one, and its size.
const KEPT_ERROR = 64 << 10;
function drawError(r) {
  const d = r.details, failed = r.job.status === "failed";
  show(d.error, failed);
  if (!failed) return;
  const whole = d.error.classList.contains("whole");
  const text = (whole && r.full ? r.full.error : r.job.error) || "no reason given";
  if (d.errorText.textContent !== text) d.errorText.replaceChildren(user(text));
  const size = r.job.errorSize || text.length;
  setText(d.errorAll, whole ? "show less"
    : size > KEPT_ERROR ? "show the first " + bytes(KEPT_ERROR) + " (of " + bytes(size) + ")"
    : "show the whole text" + (size > 200 ? " (" + bytes(size) + ")" : ""));
  d.errorAll.setAttribute("aria-expanded", String(whole));
  // Only where there is more to show than the three lines.
  requestAnimationFrame(() => show(d.errorAll, whole || r.job.clipped || d.errorText.scrollHeight > d.errorText.clientHeight + 1));
}

async function showWholeError(r) {
  const d = r.details;
  const whole = !d.error.classList.contains("whole");
  try {
    if (whole && r.job.clipped) await fullJob(r);
    d.error.classList.toggle("whole", whole);
    updateDetails(r);
  } catch (e) { say(d.msg, "The whole text could not be fetched: ", e.message, true); }
}

async function togglePreview(r) {
  const d = r.details;
  if (d.preview.hidden && !d.preview.textContent) {
    try { d.preview.replaceChildren(user((await fullJob(r)).preview || "(nothing printable)")); }
    catch (e) { d.preview.replaceChildren("No preview: ", user(e.message)); }
  }
  d.preview.hidden = !d.preview.hidden;
  d.previewToggle.setAttribute("aria-expanded", String(!d.preview.hidden));
}

// Reprint or Cancel; says what came of it, and keeps the focus where it was or on the job's line.
// The button is marked busy rather than disabled, which would take the focus from it.
async function act(r, button, verb) {
  if (button.getAttribute("aria-disabled") === "true") return;
  button.setAttribute("aria-disabled", "true");
  const d = r.details;
  try {
    const j = await post(jobPath(r.job.id) + "/" + verb, "application/json", "{}");
    if (verb === "reprint") {
      const go = el("button", { type: "button", className: "link", textContent: "show " + j.id });
      go.addEventListener("click", () => openJob(j.id));
      d.msg.replaceChildren("Reprinted as " + j.id + ".", go);
      d.msg.dataset.key = "";
      d.msg.className = "msg";
    } else {
      say(d.msg, "Cancelled.", "", false);
      updateRow(r, Object.assign({}, r.job, j));
    }
    poll();
  } catch (e) {
    say(d.msg, verb === "reprint" ? "Not reprinted: " : "Not cancelled: ", e.message, true);
  }
  button.removeAttribute("aria-disabled");
  if (button.hidden && (document.activeElement === button || document.activeElement === document.body)) r.line.focus();
}

// Opens a job and moves the focus to it; one that the filter leaves out opens once the
// filter is cleared and the job is in the list.
let pendingOpen = null;
function openJob(id) {
  const r = rows.get(id);
  if (!r) {
    pendingOpen = id;
    $("search").value = "";
    setFilter("", "");
    return;
  }
  pendingOpen = null;
  if (r.line.getAttribute("aria-expanded") !== "true") toggleRow(r);
  r.li.scrollIntoView({ block: "nearest" });
  r.line.focus();
}

function stepZoom(d, step) {
  const now = zoom || d.img.clientWidth / (d.img.naturalWidth || 1);
  const i = step > 0 ? ZOOMS.findIndex((z) => z > now + 1e-3) : ZOOMS.findLastIndex((z) => z < now - 1e-3);
  return i < 0 ? zoom : ZOOMS[i];
}

function setZoom(z) {
  zoom = z;
  for (const r of rows.values()) if (r.details && r.details.img.naturalWidth) sizeImage(r.details);
}

// The picture's size at the zoom: whole dots across, paper and marker strip alike.
function sizeImage(d) {
  const img = d.img, w = img.naturalWidth, h = img.naturalHeight;
  if (!w) return;
  const box = getComputedStyle(img.parentNode);
  const room = img.parentNode.clientWidth - parseFloat(box.paddingLeft) - parseFloat(box.paddingRight);
  const z = zoom || Math.min(1, room / w);
  img.width = Math.round(w * z);
  img.height = Math.round(h * z);
  img.classList.toggle("smooth", z < 1);
  setText(d.zoomLabel, (zoom ? "" : "fit: ") + Math.round(z * 100) + " %");
  // A picture wider than the paper carries the marker strip.
  const paper = img.parentNode;
  show(d.markers, w > (d.paperWidth || w));
  setText(d.markers, (paper.scrollWidth > paper.clientWidth + 1 ? "Scroll across: red" : "Red") +
    " markers right of the paper say what the picture cannot show.");
}
addEventListener("resize", () => setZoom(zoom));

// ---------- polling: one request at a time, the next a second after the last answer ----------

let timer = null, polling = false, again = false;

async function poll() {
  if (polling) { again = true; return; }
  polling = true;
  clearTimeout(timer);
  const gen = generation;
  try {
    // The agents and the jobs side by side: the first jobs show after one round trip.
    const jobs = version === null ? loadNewest()
      : api("/operator/jobs?since=" + version + filterQuery())
          .then((c) => gen !== generation ? false : c.reset ? loadNewest() : applyChanges(c));
    const [agents] = await Promise.all([api("/operator/agents"), jobs, models ? null : loadModels()]);
    drawAgents(agents);
    if (offlineSince !== null) setOffline(null);
  } catch (e) {
    setOffline(e);
  }
  polling = false;
  if (again || gen !== generation) { again = false; poll(); return; }
  timer = setTimeout(poll, offlineSince !== null ? OFFLINE_POLL_MS : POLL_MS);
}
poll();
