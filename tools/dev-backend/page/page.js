"use strict";
const PAGE_SIZE = 50;
const POLL_MS = 1000;
const OPERATOR = { "X-Tarnwick-Operator": "1" };

const $ = (id) => document.getElementById(id);
const el = (tag, props, ...kids) => {
  const e = document.createElement(tag);
  Object.assign(e, props || {});
  for (const k of kids) e.append(k);
  return e;
};
// Sets a node's text only when it differs, so that an unchanged value keeps a selection in it.
const setText = (node, text) => { if (node.textContent !== text) node.textContent = text; };
const show = (node, visible) => { if (node.hidden === visible) node.hidden = !visible; };

const timeFormat = new Intl.DateTimeFormat(undefined, { year: "numeric", month: "short", day: "numeric",
  hour: "2-digit", minute: "2-digit", second: "2-digit", timeZoneName: "short" });
const when = (iso) => {
  const d = iso ? new Date(iso) : null;
  return d && !isNaN(d) ? el("time", { dateTime: iso, textContent: timeFormat.format(d) }) : "";
};
const user = (text) => el("bdi", { textContent: text });

// A line of parts (text, user text or a time), redrawn only when one of them changed.
function setLine(node, parts) {
  const key = JSON.stringify(parts);
  if (node.dataset.key === key) return;
  node.dataset.key = key;
  node.replaceChildren(...parts.map((p) => typeof p === "string" ? p : p.user !== undefined ? user(p.user) : when(p.time)));
  show(node, parts.length > 0);
}

async function api(path, options) {
  const r = await fetch(path, options);
  let body = null;
  try { body = await r.json(); } catch (e) { /* no JSON body */ }
  if (!r.ok) throw new Error((body && body.error) || ("HTTP " + r.status));
  return body;
}
const post = (path, type, body) =>
  api(path, { method: "POST", headers: Object.assign({ "Content-Type": type }, OPERATOR), body });

function say(id, text, isError) {
  setText($(id), text);
  $(id).className = "msg" + (isError ? " error" : "");
}

// --- the form ---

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
  let body, type;
  if (kind === "text") { body = $("text").value; type = "text/plain; charset=utf-8"; }
  else if (kind === "sample") { body = JSON.stringify({ sample: true }); type = "application/json"; }
  else {
    const f = $("file").files[0];
    if (!f) { say("queue-msg", "Choose a file first.", true); return; }
    body = f; type = "application/octet-stream";
  }
  try {
    const j = await post("/operator/jobs?" + params, type, body);
    say("queue-msg", "Queued " + j.id + ".", false);
    pollSoon();
  } catch (e) { say("queue-msg", "Not queued: " + e.message, true); }
});

// --- agents and pairing ---

let pairingCode = null;
const pairCommand = (code) => "tarnwick-agent -backend " + location.origin + " -pair " + code;

async function newCode() {
  const j = await post("/operator/codes", "application/json", "{}");
  return j.code;
}

$("new-code").addEventListener("click", async () => {
  try {
    const code = await newCode();
    say("code-msg", "Pairing code " + code + ": " + pairCommand(code), false);
  } catch (e) { say("code-msg", "No code: " + e.message, true); }
});

const agentNodes = new Map();
const agentNames = new Map();

function drawAgents(agents) {
  for (const a of agents) {
    agentNames.set(a.id, a.name);
    let n = agentNodes.get(a.id);
    if (!n) {
      n = { name: el("strong", { className: "user" }), badge: el("span", { className: "badge" }),
            facts: el("div", { className: "agent-facts" }), token: el("code") };
      n.li = el("li", { id: "agent-" + a.id }, el("div", { className: "agent-head" }, n.name, n.badge), n.facts,
                el("div", {}, "token ", n.token));
      agentNodes.set(a.id, n);
      $("agents").append(n.li);
    }
    const state = a.revoked ? "revoked" : a.online ? "online" : "offline";
    setText(n.name, a.name);
    setText(n.badge, state);
    if (n.badge.className !== "badge " + state) n.badge.className = "badge " + state;
    n.li.dataset.state = state;
    setLine(n.facts, [a.id + (a.platform ? " · " + a.platform : "") + " · last seen ", { time: a.lastSeen || a.lastSeenAt }]);
    setText(n.token, a.token);
  }
  const none = agents.length === 0;
  show($("pairing"), none);
  if (none && pairingCode === null) {
    pairingCode = "";
    newCode().then((code) => { pairingCode = code; setText($("pair-command"), pairCommand(code)); })
      .catch((e) => { pairingCode = null; setText($("pair-command"), "No pairing code: " + e.message); });
  }
}

// --- jobs ---

const cards = new Map();  // job id → its card's parts
let version = null;       // the store version the page shows
let newestSeq = 0;        // the newest job shown
let older = null;         // the cursor of the next older page, or null
let total = 0;

const seqOf = (job) => Number(job.seq !== undefined ? job.seq : String(job.id).replace(/^\D+/, "")) || 0;
const statusWords = { queued: "queued", printing: "printing", done: "printed", failed: "failed", cancelled: "cancelled" };

// Receipt images are fetched when their card comes near the screen, not before.
const imageWatch = "IntersectionObserver" in window ? new IntersectionObserver((entries) => {
  for (const e of entries) {
    if (!e.isIntersecting) continue;
    imageWatch.unobserve(e.target);
    e.target.src = e.target.dataset.src;
  }
}, { rootMargin: "200px 0px" }) : null;

function jobCard(job) {
  const base = "/operator/jobs/" + encodeURIComponent(job.id);
  const c = {
    status: el("span", { className: "badge" }),
    what: el("div"), queued: el("div"), outcome: el("div"),
    error: el("div", { className: "error", hidden: true }),
    note: el("div", { className: "note", hidden: true }),
    reprint: el("button", { type: "button", className: "quiet", textContent: "Reprint", hidden: true }),
    cancel: el("button", { type: "button", className: "quiet", textContent: "Cancel", hidden: true }),
    msg: el("div", { className: "msg", role: "status" }),
    img: el("img", { className: "receipt", alt: "receipt of " + job.id, width: job.paperWidth || 576 }),
    preview: el("pre", { className: "preview", hidden: true }),
  };
  c.img.dataset.src = base + "/receipt.png";
  if (imageWatch) imageWatch.observe(c.img); else c.img.src = c.img.dataset.src;
  const toggle = el("button", { type: "button", className: "link", textContent: "text preview" });
  toggle.addEventListener("click", async () => {
    if (c.preview.hidden && !c.preview.textContent) {
      try { c.preview.textContent = (await api(base)).preview || "(nothing printable)"; }
      catch (e) { c.preview.textContent = "No preview: " + e.message; }
    }
    c.preview.hidden = !c.preview.hidden;
  });
  const act = (button, verb, done) => button.addEventListener("click", async () => {
    button.disabled = true;
    try {
      const j = await post(base + "/" + verb, "application/json", "{}");
      setText(c.msg, done(j));
      c.msg.className = "msg";
      pollSoon();
    } catch (e) {
      setText(c.msg, "Not done: " + e.message);
      c.msg.className = "msg error";
    }
    button.disabled = false;
  });
  act(c.reprint, "reprint", (j) => "Reprinted as " + (j && j.id ? j.id : "a new job") + ".");
  act(c.cancel, "cancel", () => "Cancelled.");
  c.card = el("article", { className: "job", id: job.id },
    el("h3", {}, el("span", { textContent: job.id }), c.status),
    el("div", { className: "facts" }, c.what, c.queued, c.outcome),
    c.error, c.note, el("div", { className: "actions" }, c.reprint, c.cancel), c.msg,
    el("div", { className: "paper" }, c.img),
    el("div", { className: "links" },
      el("a", { href: base + "/escpos", download: job.id + ".bin", textContent: "raw bytes (" + job.size + " B)" }),
      el("a", { href: c.img.dataset.src, target: "_blank", textContent: "PNG" }), toggle),
    c.preview);
  return c;
}

function updateCard(c, job) {
  const status = job.status;
  c.card.dataset.status = status;
  setText(c.status, status);
  if (c.status.className !== "badge " + status) c.status.className = "badge " + status;
  const agent = job.agentName || agentNames.get(job.agentId) || job.agentId || "";
  const what = [{ user: job.format }, " · "];
  if (job.rebateRef) what.push("rebate ", { user: job.rebateRef }, " · ");
  what.push((job.paperWidth === 384 ? "58" : "80") + " mm · " + job.size + " B");
  setLine(c.what, what);
  setLine(c.queued, ["queued ", { time: job.createdAt }]);
  const outcome = [];
  if (agent && (status === "printing" || job.claimedAt)) {
    outcome.push(status === "printing" ? "printing on " : status === "done" ? "printed on " : status === "failed" ? "failed on " : "claimed by ");
    outcome.push({ user: agent });
    const at = status === "printing" ? job.claimedAt : job.reportedAt || job.updatedAt;
    if (at) outcome.push(" at ", { time: at });
  }
  setLine(c.outcome, outcome);
  setLine(c.error, status === "failed" ? [{ user: job.error || "no reason given" }] : []);
  const notes = [];
  const expiries = job.leaseExpiries || job.requeues || 0;
  if (expiries) notes.push("Back in the queue " + expiries + (expiries === 1 ? " time" : " times") + ": the agent did not report within its lease.");
  if (job.bytesDropped) notes.push("Its bytes were dropped to keep the backend's store within its bound; it cannot be drawn or reprinted.");
  setLine(c.note, notes);
  show(c.reprint, (status === "done" || status === "failed" || status === "cancelled") && !job.bytesDropped);
  show(c.cancel, status === "queued");
  if (job.bytesDropped && c.img.isConnected) c.img.parentNode.hidden = true;
}

// Adds the jobs (newest first) below the cards shown, or above them when they are newer.
function placeJobs(jobs, where) {
  const box = $("jobs");
  const fresh = document.createDocumentFragment();
  for (const job of jobs) {
    if (cards.has(job.id)) continue;
    const c = jobCard(job);
    cards.set(job.id, c);
    updateCard(c, job);
    fresh.append(c.card);
  }
  if (where === "top") box.prepend(fresh); else box.append(fresh);
  for (const job of jobs) newestSeq = Math.max(newestSeq, seqOf(job));
}

function showCounts() {
  setText($("job-count"), total ? "(" + total + ", newest first)" : "");
  show($("no-jobs"), total === 0);
  show($("older"), older !== null);
}

async function loadNewest() {
  const page = await api("/operator/jobs?limit=" + PAGE_SIZE);
  for (const c of cards.values()) { if (imageWatch) imageWatch.unobserve(c.img); c.card.remove(); }
  cards.clear();
  newestSeq = 0;
  placeJobs(page.jobs, "bottom");
  version = page.version;
  older = page.next;
  total = page.total;
  showCounts();
}

let loadingOlder = false;
async function loadOlder() {
  if (loadingOlder || older === null) return;
  loadingOlder = true;
  try {
    const page = await api("/operator/jobs?limit=" + PAGE_SIZE + "&before=" + encodeURIComponent(older));
    placeJobs(page.jobs, "bottom");
    older = page.next;
    showCounts();
  } catch (e) { /* the banner tells; the next scroll or click tries again */ }
  loadingOlder = false;
}
$("older").addEventListener("click", loadOlder);
if ("IntersectionObserver" in window)
  new IntersectionObserver((entries) => { if (entries.some((e) => e.isIntersecting)) loadOlder(); },
                           { rootMargin: "400px 0px" }).observe($("older"));

// Applies the jobs changed since the last version: new ones go on top, known ones change in place.
function applyChanges(changes) {
  const news = [];
  const said = [];
  for (const job of changes.jobs) {
    const c = cards.get(job.id);
    if (c) {
      if (c.card.dataset.status !== job.status)
        said.push(job.id + " " + statusWords[job.status] + (job.status === "failed" && job.error ? ": " + job.error : ""));
      updateCard(c, job);
    } else if (seqOf(job) > newestSeq) {
      news.push(job);
      said.push(job.id + " " + statusWords[job.status]);
    }
  }
  placeJobs(news, "top");
  total = changes.total !== undefined ? changes.total : total + news.length;
  version = changes.version;
  showCounts();
  if (said.length)
    setText($("announce"), said.slice(0, 3).join(". ") + (said.length > 3 ? ". And " + (said.length - 3) + " more changes." : "."));
}

// --- polling: one request at a time, the next a second after the last answer ---

let timer = null, polling = false, again = false, failedSince = null;

async function poll() {
  if (polling) { again = true; return; }
  polling = true;
  clearTimeout(timer);
  try {
    // The agents and the jobs side by side: the first jobs show after one round trip.
    const jobs = version === null ? loadNewest()
      : api("/operator/jobs?since=" + version).then((c) => c.reset ? loadNewest() : applyChanges(c));
    const [agents] = await Promise.all([api("/operator/agents"), jobs]);
    drawAgents(agents);
    failedSince = null;
    show($("offline"), false);
    document.body.dataset.updated = Date.now();
  } catch (e) {
    if (failedSince === null) failedSince = new Date();
    setText($("offline"), "The dev backend at " + location.origin + " cannot be reached (since " +
            timeFormat.format(failedSince) + "). Trying again every few seconds; what is shown may be out of date.");
    show($("offline"), true);
  }
  polling = false;
  if (again) { again = false; poll(); return; }
  timer = setTimeout(poll, failedSince ? 3 * POLL_MS : POLL_MS);
}
function pollSoon() { poll(); }
poll();
