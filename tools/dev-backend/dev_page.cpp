#include "dev_page.hpp"

// Plain HTML, CSS and script: nothing is fetched from elsewhere. The script
// polls the JSON API once a second and draws what changed.
const std::string_view kDevPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tarnwick dev backend</title>
<style>
  :root { --ink: #1d2327; --muted: #5f6b73; --line: #d9dee2; --bg: #eef1f3; --card: #fff;
          --queued: #8a6d00; --printing: #0b5cad; --done: #1f7a38; --failed: #b3261e; }
  * { box-sizing: border-box; }
  body { margin: 0; font: 15px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; color: var(--ink); background: var(--bg); }
  header { padding: 14px 24px; background: #1d2327; color: #fff; display: flex; align-items: baseline; gap: 16px; }
  header h1 { font-size: 19px; margin: 0; font-weight: 600; }
  header span { color: #b9c2c8; font-size: 13px; }
  main { display: grid; grid-template-columns: minmax(300px, 380px) 1fr; gap: 20px; padding: 20px 24px; align-items: start; }
  section { background: var(--card); border: 1px solid var(--line); border-radius: 8px; padding: 14px 16px; margin-bottom: 20px; }
  h2 { font-size: 15px; margin: 0 0 10px; text-transform: uppercase; letter-spacing: .04em; color: var(--muted); }
  table { border-collapse: collapse; width: 100%; font-size: 13px; }
  th, td { text-align: left; padding: 4px 6px; border-bottom: 1px solid var(--line); vertical-align: top; }
  th { color: var(--muted); font-weight: 500; }
  code, .mono { font-family: ui-monospace, "DejaVu Sans Mono", Menlo, monospace; font-size: 12px; }
  label { display: block; margin: 8px 0 3px; font-size: 13px; color: var(--muted); }
  .kinds label { display: inline-block; margin-right: 12px; color: var(--ink); font-size: 14px; }
  textarea, input[type=text], select { width: 100%; font: inherit; padding: 6px 8px; border: 1px solid var(--line); border-radius: 5px; }
  textarea { height: 110px; font-family: ui-monospace, "DejaVu Sans Mono", Menlo, monospace; font-size: 13px; }
  button { font: inherit; padding: 7px 14px; border-radius: 5px; border: 1px solid #0b5cad; background: #0b5cad; color: #fff; cursor: pointer; margin-top: 12px; }
  button.quiet { background: #fff; color: #0b5cad; }
  .msg { font-size: 13px; margin-top: 8px; min-height: 1.2em; }
  .msg.error { color: var(--failed); }
  .empty { color: var(--muted); font-size: 14px; }
  #jobs { display: flex; flex-wrap: wrap; gap: 20px; align-items: flex-start; }
  .job { background: var(--card); border: 1px solid var(--line); border-radius: 8px; padding: 12px; width: min-content; min-width: 300px; }
  .job h3 { margin: 0; font-size: 16px; display: flex; gap: 8px; align-items: center; white-space: nowrap; }
  .status { font-size: 12px; font-weight: 600; padding: 1px 8px; border-radius: 10px; color: #fff; text-transform: uppercase; letter-spacing: .03em; }
  .status.queued { background: var(--queued); } .status.printing { background: var(--printing); }
  .status.done { background: var(--done); } .status.failed { background: var(--failed); }
  .facts { font-size: 12px; color: var(--muted); margin: 6px 0; white-space: nowrap; }
  .facts div { overflow: hidden; text-overflow: ellipsis; }
  .error { color: var(--failed); font-size: 13px; white-space: normal; margin: 4px 0; }
  .paper { background: repeating-linear-gradient(45deg, #dfe4e8 0 6px, #e8ecef 6px 12px); padding: 10px; border-radius: 4px; }
  .paper img { display: block; background: transparent; filter: drop-shadow(0 1px 2px rgba(0,0,0,.25)); image-rendering: pixelated; }
  .links { font-size: 13px; margin-top: 8px; display: flex; gap: 14px; }
  .links a { color: #0b5cad; }
  pre.preview { font-size: 12px; background: #f6f8f9; padding: 8px; max-height: 320px; overflow: auto; margin: 8px 0 0; }
  @media (max-width: 800px) { main { grid-template-columns: 1fr; } }
</style>
</head>
<body>
<header><h1>Tarnwick dev backend</h1><span>each job drawn as the receipt printer would print it</span></header>
<main>
  <div>
    <section>
      <h2>Queue a receipt</h2>
      <form id="queue-form">
        <div class="kinds">
          <label><input type="radio" name="kind" value="text" checked> Text</label>
          <label><input type="radio" name="kind" value="sample"> Sample receipt</label>
          <label><input type="radio" name="kind" value="file"> .bin file</label>
        </div>
        <div id="text-field"><label for="text">Text (wrapped into a receipt)</label>
          <textarea id="text">Hello from the dev backend
Total        12.50</textarea></div>
        <div id="file-field" hidden><label for="file">ESC/POS bytes</label><input type="file" id="file" accept=".bin,.prn,application/octet-stream"></div>
        <div id="sample-field" hidden><p class="empty">A logo, large, bold, underlined and reversed text, a barcode and a QR code.</p></div>
        <label for="rebate">Rebate reference (optional)</label><input type="text" id="rebate" placeholder="R-2041">
        <label for="paper">Paper</label>
        <select id="paper"><option value="576">80 mm (576 dots)</option><option value="384">58 mm (384 dots)</option></select>
        <button type="submit" id="queue">Queue</button>
        <div class="msg" id="queue-msg"></div>
      </form>
    </section>
    <section>
      <h2>Agents</h2>
      <div id="agents"><p class="empty">No agent has paired yet.</p></div>
      <button type="button" class="quiet" id="new-code">New pairing code</button>
      <div class="msg" id="code-msg"></div>
    </section>
  </div>
  <div>
    <h2>Jobs</h2>
    <div id="jobs"><p class="empty" id="no-jobs">No jobs yet. Queue one with the form.</p></div>
  </div>
</main>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const el = (tag, props, ...kids) => {
  const e = document.createElement(tag);
  Object.assign(e, props || {});
  for (const k of kids) e.append(k);
  return e;
};
const clock = (iso) => iso ? new Date(iso).toLocaleTimeString() : "";
const ago = (iso) => {
  if (!iso) return "never";
  const s = Math.max(0, Math.round((Date.now() - new Date(iso)) / 1000));
  return s < 60 ? s + " s ago" : s < 3600 ? Math.floor(s / 60) + " min ago" : clock(iso);
};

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
    const r = await fetch("/operator/jobs?" + params, { method: "POST", headers: { "Content-Type": type, "X-Tarnwick-Operator": "1" }, body });
    const j = await r.json();
    if (!r.ok) throw new Error(j.error || ("HTTP " + r.status));
    say("queue-msg", "Queued " + j.id + ".", false);
    refresh();
  } catch (e) { say("queue-msg", "Not queued: " + e.message, true); }
});

$("new-code").addEventListener("click", async () => {
  try {
    const r = await fetch("/operator/codes", { method: "POST", headers: { "Content-Type": "application/json", "X-Tarnwick-Operator": "1" }, body: "{}" });
    const j = await r.json();
    if (!r.ok) throw new Error(j.error);
    say("code-msg", "Pairing code " + j.code + " — tarnwick-agent -backend " + location.origin + " -pair " + j.code, false);
  } catch (e) { say("code-msg", "No code: " + e.message, true); }
});

function say(id, text, isError) {
  $(id).textContent = text;
  $(id).className = "msg" + (isError ? " error" : "");
}

function drawAgents(agents) {
  if (!agents.length) return;
  const rows = agents.map((a) => el("tr", {},
    el("td", {}, el("strong", { textContent: a.name }), el("div", { className: "mono", textContent: a.id })),
    el("td", { textContent: a.platform || "?" }),
    el("td", { textContent: a.revoked ? "revoked" : ago(a.lastSeenAt), title: a.lastSeenAt || "" }),
    el("td", {}, el("code", { textContent: a.token }))));
  const head = el("tr", {}, ...["Name", "Platform", "Last seen", "Token"].map((t) => el("th", { textContent: t })));
  $("agents").replaceChildren(el("table", {}, el("thead", {}, head), el("tbody", {}, ...rows)));
}

const cards = new Map();

function jobCard(job) {
  const status = el("span", { className: "status" });
  const facts = el("div", { className: "facts" });
  const error = el("div", { className: "error" });
  const img = el("img", { className: "receipt", alt: "receipt of " + job.id,
                          src: "/operator/jobs/" + encodeURIComponent(job.id) + "/receipt.png" });
  const preview = el("pre", { className: "preview", hidden: true });
  const toggle = el("a", { href: "#", textContent: "text preview" });
  toggle.addEventListener("click", async (ev) => {
    ev.preventDefault();
    if (preview.hidden && !preview.textContent) {
      const r = await fetch("/operator/jobs/" + encodeURIComponent(job.id));
      preview.textContent = (await r.json()).preview || "(nothing printable)";
    }
    preview.hidden = !preview.hidden;
  });
  const card = el("article", { className: "job", id: job.id },
    el("h3", {}, el("span", { textContent: job.id }), status),
    facts, error, el("div", { className: "paper" }, img),
    el("div", { className: "links" },
      el("a", { href: "/operator/jobs/" + encodeURIComponent(job.id) + "/escpos", download: job.id + ".bin",
                textContent: "raw bytes (" + job.size + " B)" }),
      el("a", { href: img.src, target: "_blank", textContent: "PNG" }), toggle),
    preview);
  return { card, status, facts, error };
}

function drawJobs(jobs) {
  $("no-jobs").hidden = jobs.length > 0;
  for (const job of jobs.slice().reverse()) {
    let c = cards.get(job.id);
    if (!c) {
      c = jobCard(job);
      cards.set(job.id, c);
      $("jobs").insertBefore(c.card, $("jobs").querySelector(".job"));
    }
    c.card.dataset.status = job.status;
    c.status.textContent = job.status;
    c.status.className = "status " + job.status;
    const lines = [
      [job.format, job.rebateRef ? "rebate " + job.rebateRef : "", (job.paperWidth === 384 ? "58" : "80") + " mm"].filter(Boolean).join(" · "),
      "queued " + clock(job.createdAt) + (job.claimedAt ? " · claimed " + clock(job.claimedAt) + " by " + job.agentId : ""),
      job.reportedAt ? job.status + " " + clock(job.reportedAt) : "",
    ].filter(Boolean);
    c.facts.replaceChildren(...lines.map((t) => el("div", { textContent: t })));
    c.error.textContent = job.status === "failed" ? job.error : "";
  }
}

async function refresh() {
  try {
    const [jobs, agents] = await Promise.all([
      fetch("/operator/jobs?preview=0").then((r) => r.json()),
      fetch("/operator/agents").then((r) => r.json()),
    ]);
    drawJobs(jobs);
    drawAgents(agents);
    document.body.dataset.updated = Date.now();
  } catch (e) { /* the backend stopped; try again at the next tick */ }
}
refresh();
setInterval(refresh, 1000);
</script>
</body>
</html>
)PAGE";
