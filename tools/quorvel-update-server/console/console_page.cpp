/*
 * The console's page, script and style (see console_page.h).
 */
#include "console/console_page.h"

namespace {

// The markup is a frame that stays empty until the script fills it. SCRIPT finds its places by id,
// so an id renamed here must be renamed there too: a lookup that finds nothing yields null, and
// the drawing breaks off at the first use of it. The two lane articles are found as "lane-" plus
// the lane's key, en or zh. The names of the announce form's fields become the keys of the POST
// body, so they must stay lane, version, size and percent. The patterns only guide the browser and
// do not replace the server's checks. A size of 1500 means 1.5 MiB.
const char PAGE[] = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quorvel update server</title>
<link rel="stylesheet" href="/console.css">
<script src="/console.js" defer></script>
</head>
<body>
<header class="bar">
  <div class="brand"><span class="mark" aria-hidden="true"></span>Quorvel update server</div>
  <div class="where" id="database">connecting…</div>
  <div class="fresh" id="fresh" role="status">waiting for the first answer</div>
</header>
<main>
  <section class="tiles" aria-label="Summary">
    <div class="tile"><div class="label">Connected updaters</div><div class="value" id="connected-total">–</div></div>
    <div class="tile"><div class="label">English lane</div><div class="value" id="connected-en">–</div></div>
    <div class="tile"><div class="label">Chinese lane (2052)</div><div class="value" id="connected-zh">–</div></div>
    <div class="tile"><div class="label">Instances live</div><div class="value" id="instances-live">–</div></div>
    <div class="tile"><div class="label">Hellos, last 24 h</div><div class="value" id="hellos-window">–</div></div>
    <div class="tile"><div class="label">Hellos recorded</div><div class="value" id="hellos-total">–</div></div>
  </section>

  <section class="panel" aria-labelledby="rollout-title">
    <div class="panel-head">
      <h2 id="rollout-title">Rollout</h2>
      <label class="token">Console token
        <input id="token" type="password" autocomplete="off" spellcheck="false" placeholder="needed for every control">
      </label>
    </div>
    <p class="note" id="controls-note" hidden>The controls are off: this server was started without a console token.</p>
    <div class="lanes">
      <article class="lane" id="lane-en" data-lane="en"></article>
      <article class="lane" id="lane-zh" data-lane="zh"></article>
    </div>
    <form class="announce" id="announce">
      <h3>Announce a release</h3>
      <label>Lane <select name="lane"><option value="both">both</option><option value="en">English</option><option value="zh">Chinese</option></select></label>
      <label>Version <input name="version" required placeholder="1.2.5" pattern="[0-9]+\.[0-9]+\.[0-9]+" size="10"></label>
      <label>Size (thousandths of a MiB) <input name="size" inputmode="numeric" pattern="[0-9]+" value="0" size="10"></label>
      <label>Share % <input name="percent" inputmode="decimal" value="1" size="6"></label>
      <button type="submit" class="primary">Announce</button>
    </form>
    <div class="outcome" id="outcome" role="status" aria-live="polite"></div>
  </section>

  <section class="panel" aria-labelledby="instances-title">
    <h2 id="instances-title">Instances</h2>
    <table class="instances">
      <thead><tr><th>Instance</th><th>State</th><th class="num">English</th><th class="num">Chinese</th><th class="num">Awaiting hello</th><th class="num">Hellos since start</th><th class="num">Last seen</th></tr></thead>
      <tbody id="instances"></tbody>
    </table>
  </section>

  <section class="panel" aria-labelledby="plot-title">
    <h2 id="plot-title">Hellos over the last 24 hours <span class="sub">per hour, UTC</span></h2>
    <div id="plot" class="plot"></div>
  </section>

  <section class="panel" aria-labelledby="mix-title">
    <h2 id="mix-title">Profile mix <span class="sub">machines of the hellos of the last 24 hours</span></h2>
    <div class="mixes">
      <div class="mix"><h3>Operating system</h3><ol id="mix-os"></ol></div>
      <div class="mix"><h3>Processor vendor</h3><ol id="mix-vendors"></ol></div>
      <div class="mix"><h3>Memory</h3><ol id="mix-memory"></ol></div>
      <div class="mix"><h3>Logical processors</h3><ol id="mix-logical"></ol></div>
    </div>
  </section>
</main>
</body>
</html>
)HTML";

// Several rules match class names that the script puts together while drawing, so these must
// change in both: a badge takes none, halted or rolling, an instance's state live or gone, the
// outcome ok or bad, and a halted lane's card is-halted, which turns its share bar red. The note
// about switched-off controls is hidden by its hidden attribute, which works only while no rule
// here gives .note a display value. The version field is required and so invalid while empty; the
// :placeholder-shown test keeps its border plain until something is typed. Six tiles fill one row
// of six columns, or two rows of three at 900 pixels or less.
const char STYLE[] = R"CSS(:root {
  --ink: #1d2430; --muted: #5f6b7a; --line: #dfe3ea; --panel: #ffffff; --page: #f3f5f8;
  --accent: #2f6fdf; --accent-soft: #e6eefc; --good: #1f8a4c; --good-soft: #e3f4ea;
  --stop: #c62f2f; --stop-soft: #fbe7e7; --warn: #a86400; --zh: #d9822b;
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--page); color: var(--ink);
  font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", "DejaVu Sans", sans-serif; }
.bar { display: flex; align-items: center; gap: 24px; padding: 12px 28px; background: #17202e; color: #fff; }
.brand { font-weight: 650; font-size: 16px; display: flex; align-items: center; gap: 10px; }
.mark { width: 14px; height: 14px; border-radius: 4px; background: linear-gradient(135deg, #5b9bff, #2f6fdf); }
.where { color: #b9c3d3; font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 12px; }
.fresh { margin-left: auto; color: #b9c3d3; font-size: 12px; }
.fresh.stale { color: #ffb4a8; }
main { max-width: 1240px; margin: 0 auto; padding: 20px 28px 40px; }
.tiles { display: grid; grid-template-columns: repeat(6, 1fr); gap: 12px; margin-bottom: 16px; }
.tile { background: var(--panel); border: 1px solid var(--line); border-radius: 10px; padding: 12px 14px; }
.tile .label { color: var(--muted); font-size: 12px; }
.tile .value { font-size: 26px; font-weight: 650; font-variant-numeric: tabular-nums; }
.panel { background: var(--panel); border: 1px solid var(--line); border-radius: 10px; padding: 16px 18px; margin-bottom: 16px; }
.panel-head { display: flex; align-items: center; justify-content: space-between; gap: 16px; }
h2 { font-size: 15px; margin: 0 0 12px; }
.panel-head h2 { margin: 0; }
h3 { font-size: 13px; margin: 0 0 8px; color: var(--muted); font-weight: 600; }
.sub { color: var(--muted); font-weight: 400; font-size: 12px; margin-left: 6px; }
.note { background: #fff6e5; color: var(--warn); border-radius: 6px; padding: 8px 10px; }
.token { color: var(--muted); font-size: 12px; display: flex; align-items: center; gap: 8px; }
input, select { font: inherit; padding: 5px 8px; border: 1px solid #c7ced9; border-radius: 6px; background: #fff; color: var(--ink); }
input:not(:placeholder-shown):invalid { border-color: #e0a0a0; }
.lanes { display: grid; grid-template-columns: 1fr 1fr; gap: 14px; margin: 14px 0; }
.lane { border: 1px solid var(--line); border-radius: 8px; padding: 12px 14px; }
.lane-top { display: flex; align-items: baseline; gap: 10px; }
.lane-name { font-weight: 650; }
.badge { font-size: 11px; font-weight: 650; padding: 2px 8px; border-radius: 999px; text-transform: uppercase; letter-spacing: .04em; }
.badge.rolling { background: var(--good-soft); color: var(--good); }
.badge.halted { background: var(--stop-soft); color: var(--stop); }
.badge.none { background: #eef0f3; color: var(--muted); }
.release { font-size: 22px; font-weight: 650; margin: 6px 0 2px; font-variant-numeric: tabular-nums; }
.detail { color: var(--muted); font-size: 12px; }
.share { height: 8px; background: #eef0f3; border-radius: 4px; margin: 10px 0 12px; overflow: hidden; }
.share > div { height: 100%; background: var(--accent); }
.lane.is-halted .share > div { background: var(--stop); }
.lane-controls { display: flex; flex-wrap: wrap; align-items: center; gap: 8px; }
.lane-controls input { width: 80px; }
button { font: inherit; font-weight: 600; border-radius: 6px; border: 1px solid #c7ced9; background: #fff; color: var(--ink); padding: 6px 12px; cursor: pointer; }
button:hover:not(:disabled) { background: #f1f4f8; }
button:disabled { opacity: .45; cursor: not-allowed; }
button.primary { background: var(--accent); border-color: var(--accent); color: #fff; }
button.primary:hover:not(:disabled) { background: #2860c4; }
button.stop { background: var(--stop); border-color: var(--stop); color: #fff; }
button.stop:hover:not(:disabled) { background: #a92727; }
button.go { background: var(--good); border-color: var(--good); color: #fff; }
.announce { display: flex; flex-wrap: wrap; align-items: flex-end; gap: 12px; border-top: 1px solid var(--line); padding-top: 12px; }
.announce h3 { width: 100%; margin: 0; }
.announce label { display: flex; flex-direction: column; gap: 4px; color: var(--muted); font-size: 12px; }
.outcome { min-height: 20px; margin-top: 10px; font-size: 13px; }
.outcome.ok { color: var(--good); }
.outcome.bad { color: var(--stop); }
table { width: 100%; border-collapse: collapse; font-variant-numeric: tabular-nums; }
th { text-align: left; color: var(--muted); font-weight: 600; font-size: 12px; border-bottom: 1px solid var(--line); padding: 6px 8px; }
td { padding: 7px 8px; border-bottom: 1px solid #f0f2f5; }
.num { text-align: right; }
tr.gone td { color: #9aa4b2; }
.state { font-size: 12px; font-weight: 600; }
.state.live { color: var(--good); }
.state.gone { color: var(--stop); }
.state::before { content: ""; display: inline-block; width: 8px; height: 8px; border-radius: 50%; margin-right: 6px; background: currentColor; }
.plot svg { width: 100%; height: 220px; display: block; }
.plot .bar-rect { fill: var(--accent); }
.plot .bar-rect.now { fill: #7ea6ee; }
.plot .grid { stroke: #eceff3; }
.plot text { fill: var(--muted); font-size: 11px; }
.mixes { display: grid; grid-template-columns: repeat(4, 1fr); gap: 18px; }
.mix ol { list-style: none; margin: 0; padding: 0; }
.mix li { display: grid; grid-template-columns: 1fr auto; gap: 2px 8px; margin-bottom: 8px; font-size: 13px; }
.mix li .count { color: var(--muted); font-variant-numeric: tabular-nums; }
.mix li .meter { grid-column: 1 / 3; height: 6px; background: #eef0f3; border-radius: 3px; overflow: hidden; }
.mix li .meter > div { height: 100%; background: var(--accent); }
.mix li.other .meter > div { background: #b7c0cc; }
.empty { color: var(--muted); font-size: 13px; }
@media (max-width: 900px) { .tiles { grid-template-columns: repeat(3, 1fr); } .lanes, .mixes { grid-template-columns: 1fr 1fr; } }
)CSS";

// A refresh fetches /api/state and passes the answer to draw, which stores it in state before
// anything else, since drawLane reads state.controls. Lanes, instances, plot and mixes are rebuilt
// from nothing each time, so a reference kept to one of their nodes soon points at one that has
// left the page. When the fetch fails, the last figures stay and the status line is marked stale.
// A control stops at once if the token field is empty; otherwise it sends the token as a Bearer
// header, shows the server's verdict and refreshes without waiting out the two seconds.
const char SCRIPT[] = R"JS("use strict";
// The vendor's console: everything is drawn from /api/state; every text
// from the fleet goes in as text (textContent), never as markup.
(function () {
  const REFRESH_MS = 2000;
  const LANES = { en: "English lane", zh: "Chinese lane (2052)" };
  let state = null;
  let lastAnswer = 0;

  const $ = (id) => document.getElementById(id);
  const number = (n) => Number(n).toLocaleString("en-US");
  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function since(seconds) {
    if (seconds < 2) return "now";
    if (seconds < 120) return seconds + " s ago";
    if (seconds < 7200) return Math.round(seconds / 60) + " min ago";
    return Math.round(seconds / 3600) + " h ago";
  }

  function drawTiles(s) {
    const live = s.instances.filter((i) => i.live).length;
    $("connected-total").textContent = number(s.connected.en + s.connected.zh);
    $("connected-en").textContent = number(s.connected.en);
    $("connected-zh").textContent = number(s.connected.zh);
    $("instances-live").textContent = live + " of " + s.instances.length;
    $("hellos-window").textContent = number(s.hellosInWindow);
    $("hellos-total").textContent = number(s.hellosTotal);
    $("database").textContent = s.database;
  }

  function drawLane(lane, release) {
    const card = $("lane-" + lane);
    const controls = state.controls;
    card.replaceChildren();
    card.classList.toggle("is-halted", !!(release && release.halted));
    const top = element("div", "lane-top");
    top.append(element("span", "lane-name", LANES[lane]));
    const status = !release ? "none" : release.halted ? "halted" : "rolling";
    const badge = element("span", "badge " + status,
        status === "none" ? "no release" : status === "halted" ? "halted" : "rolling out");
    badge.dataset.state = status;
    top.append(badge);
    card.append(top);
    if (!release) {
      card.append(element("div", "release", "—"));
      card.append(element("div", "detail", "Hellos in this lane are recorded and get no answer."));
      return;
    }
    const what = release.kind === "push" ? "pushed executable" : "version " + release.version;
    card.append(element("div", "release", what));
    card.append(element("div", "detail", (release.kind === "push"
        ? number(release.pushBytes) + " bytes" : "size " + number(release.size) + " thousandths of a MiB") +
        " · " + release.percent + " % of the lane" +
        (release.halted ? " · everyone is told “no new version”" : "")));
    const share = element("div", "share");
    const fill = element("div");
    fill.style.width = Math.min(100, release.percentHundredths / 100) + "%";
    share.append(fill);
    card.append(share);
    const row = element("div", "lane-controls");
    const percent = element("input");
    percent.id = "percent-" + lane;
    percent.value = release.percent;
    percent.inputMode = "decimal";
    percent.setAttribute("aria-label", "share in percent");
    const set = element("button", "", "Set share");
    set.id = "set-percent-" + lane;
    set.addEventListener("click", () => control("percent", { lane, percent: percent.value }));
    const toggle = release.halted ? element("button", "go", "Resume") : element("button", "stop", "Halt");
    toggle.id = (release.halted ? "resume-" : "halt-") + lane;
    toggle.addEventListener("click", () => control(release.halted ? "resume" : "halt", { lane }));
    for (const button of [set, toggle]) button.disabled = !controls;
    row.append(percent, element("span", "detail", "%"), set, toggle);
    card.append(row);
  }

  function drawInstances(s) {
    const body = $("instances");
    body.replaceChildren();
    if (s.instances.length === 0) {
      const row = element("tr");
      const cell = element("td", "empty", "No instance has published its counts yet.");
      cell.colSpan = 7;
      row.append(cell);
      body.append(row);
    }
    for (const i of s.instances) {
      const row = element("tr", i.live ? "" : "gone");
      row.dataset.name = i.name;
      row.append(element("td", "", i.name));
      const state = element("td");
      state.append(element("span", "state " + (i.live ? "live" : "gone"), i.live ? "live" : "gone"));
      row.append(state);
      row.append(element("td", "num en", number(i.en)));
      row.append(element("td", "num zh", number(i.zh)));
      row.append(element("td", "num", number(i.awaiting)));
      row.append(element("td", "num", number(i.hellos)));
      row.append(element("td", "num", since(i.seenSecondsAgo)));
      body.append(row);
    }
  }

  const SVG = "http://www.w3.org/2000/svg";
  function svg(tag, attributes, text) {
    const node = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function niceStep(maximum) {
    const rough = Math.max(1, maximum / 4);
    const power = Math.pow(10, Math.floor(Math.log10(rough)));
    for (const m of [1, 2, 5, 10]) if (m * power >= rough) return m * power;
    return 10 * power;
  }
  function drawPlot(s) {
    const width = 1160, height = 220, left = 56, bottom = 26, top = 10;
    const hours = s.hourly.length;
    const peak = Math.max(1, ...s.hourly);
    const step = niceStep(peak);
    const ceiling = Math.ceil(peak / step) * step;
    const plotHeight = height - bottom - top;
    const slot = (width - left) / hours;
    const chart = svg("svg", { viewBox: `0 0 ${width} ${height}`, role: "img",
        "aria-label": "hellos per hour over the last 24 hours" });
    for (let v = 0; v <= ceiling; v += step) {
      const y = top + plotHeight - (v / ceiling) * plotHeight;
      chart.append(svg("line", { class: "grid", x1: left, x2: width, y1: y, y2: y }));
      chart.append(svg("text", { x: left - 8, y: y + 4, "text-anchor": "end" }, number(v)));
    }
    s.hourly.forEach((count, i) => {
      const h = (count / ceiling) * plotHeight;
      const bar = svg("rect", { class: "bar-rect" + (i === hours - 1 ? " now" : ""),
          x: left + i * slot + 2, y: top + plotHeight - h, width: Math.max(1, slot - 4), height: h, rx: 2 });
      bar.dataset.count = count;
      const start = new Date((s.windowStart + i * 3600) * 1000);
      bar.append(svg("title", {}, start.toISOString().slice(11, 16) + " UTC: " + number(count) + " hellos"));
      chart.append(bar);
      if (i % 3 === 0 || i === hours - 1) {
        chart.append(svg("text", { x: left + i * slot + slot / 2, y: height - 8, "text-anchor": "middle" },
            i === hours - 1 ? "now" : start.toISOString().slice(11, 16)));
      }
    });
    $("plot").replaceChildren(chart);
  }

  function drawMix(id, rows) {
    const list = $(id);
    list.replaceChildren();
    const total = rows.reduce((sum, r) => sum + r.count, 0);
    if (total === 0) {
      list.append(element("li", "empty", "no hellos in the last 24 hours"));
      return;
    }
    for (const r of rows) {
      const item = element("li", r.label === "other" ? "other" : "");
      item.append(element("span", "what", r.label));
      item.append(element("span", "count", number(r.count) + " · " + (100 * r.count / total).toFixed(1) + " %"));
      const meter = element("div", "meter");
      const fill = element("div");
      fill.style.width = (100 * r.count / total) + "%";
      meter.append(fill);
      item.append(meter);
      list.append(item);
    }
  }

  function draw(s) {
    state = s;
    drawTiles(s);
    $("controls-note").hidden = s.controls;
    for (const lane of s.lanes) drawLane(lane.lane, lane.release);
    for (const button of document.querySelectorAll("#announce button")) button.disabled = !s.controls;
    drawInstances(s);
    drawPlot(s);
    drawMix("mix-os", s.mix.os);
    drawMix("mix-vendors", s.mix.vendors);
    drawMix("mix-memory", s.mix.memory);
    drawMix("mix-logical", s.mix.logical);
  }

  async function refresh() {
    try {
      const answer = await fetch("/api/state", { cache: "no-store" });
      if (!answer.ok) throw new Error((await answer.json()).error || answer.statusText);
      draw(await answer.json());
      lastAnswer = Date.now();
      $("fresh").textContent = "updated " + new Date().toLocaleTimeString("en-GB");
      $("fresh").classList.remove("stale");
    } catch (e) {
      $("fresh").textContent = "no answer: " + e.message;
      $("fresh").classList.add("stale");
    }
  }

  function say(text, good) {
    const outcome = $("outcome");
    outcome.textContent = text;
    outcome.className = "outcome " + (good ? "ok" : "bad");
  }

  async function control(action, fields) {
    const token = $("token").value;
    if (!token) {
      say("Enter the console token first.", false);
      $("token").focus();
      return;
    }
    try {
      const answer = await fetch("/api/" + action, {
        method: "POST",
        headers: { "Authorization": "Bearer " + token, "Content-Type": "application/x-www-form-urlencoded" },
        body: new URLSearchParams(fields).toString(),
      });
      const result = await answer.json();
      if (result.ok) say(action + ": " + result.done.join("; "), true);
      else say(action + " refused: " + result.error, false);
    } catch (e) {
      say(action + " failed: " + e.message, false);
    }
    refresh();
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("announce").addEventListener("submit", (event) => {
      event.preventDefault();
      control("announce", Object.fromEntries(new FormData(event.target)));
    });
    refresh();
    setInterval(refresh, REFRESH_MS);
  });
})();
)JS";

// The body is a std::string copied from the array up to its first NUL, so none may stand in the
// text. The three assets are built as the program starts. PAGE, SCRIPT and STYLE are plain arrays
// and ready by then, but an initializer of a global in another source file that called
// ConsoleAssetAt could run before these strings exist. The charset matters because the page's own
// text holds characters outside ASCII, such as the dash shown in a tile that has no figure yet.
const ConsoleAsset PAGE_ASSET{"text/html; charset=utf-8", PAGE};
// The type must name JavaScript: where sniffing is forbidden, a browser refuses a script served as
// something else. The script relies on the form of /api/state: hourly runs from the oldest hour to
// the current one, and windowStart is in seconds, so the bar at index 3 starts at windowStart +
// 10800. For a highest count of 37, niceStep divides by 4 to get 9.25 and takes the next of 1, 2,
// 5 or 10 times a power of ten, here 10; the axis then ends at 40. The highest count is taken as
// at least 1, so a day without hellos causes no division by zero.
const ConsoleAsset SCRIPT_ASSET{"text/javascript; charset=utf-8", SCRIPT};
// Where sniffing is forbidden, browsers drop a style sheet whose type is not text/css, and the
// page would appear unstyled. Widths that depend on the data are not in this sheet. The script
// sets them on the elements: a lane's share from percentHundredths, where 250 gives 2.5 % and the
// result is capped at 100 %, and a mix row's meter from its part of the total. It does so through
// the style property, not through a style attribute in markup, which a content policy limited to
// this server's own files would block.
const ConsoleAsset STYLE_ASSET{"text/css; charset=utf-8", STYLE};

}  // namespace

// Looks the path up among three fixed assets and returns a reference to one of them, so no body is
// copied and the reference stays good for as long as the program runs. Nothing is written here, so
// calls from several threads need no lock. The function has no way to report an unknown path: a
// caller that wants to answer 404 has to decide that before it asks, or it gets the page. The
// request's method and token are not seen here either.
const ConsoleAsset& ConsoleAssetAt(const std::string& path) {
  // The whole path is compared, byte for byte: "/Console.js" or "/console.js/" matches neither
  // here nor below and ends up with the page. The same string stands in the page's script element,
  // so both must change together. Otherwise the browser would get HTML where it expects a script,
  // and the page would keep its opening text, "connecting…", and show no figures.
  if (path == "/console.js") {
    // The same text goes to every caller, since it is fixed when the server is built. It holds no
    // figures of the fleet and no token: the first come later from /api/state, the second from the
    // person at the page. Keep it so, as the console's reads ask for no token.
    return SCRIPT_ASSET;
  }
  // The page's link element names this path, under the same exact match. If the two drifted apart,
  // the request would fall through to the page; the browser would then refuse the HTML as a style
  // sheet, while the script went on drawing into an unstyled page.
  if (path == "/console.css") {
    // The sheet refers to no other file: its fonts are names of installed ones with a general
    // fallback at the end, and the header's mark is a gradient, not an image. A font or image from
    // another host would be blocked by a content policy limited to this server.
    return STYLE_ASSET;
  }
  // Reached by "/" and by every path not matched above, and the caller cannot tell which of the
  // two it was: "/favicon.ico", if passed in, yields the page's HTML as well. A new asset
  // therefore needs its own test above this line besides its own object, or its path quietly
  // yields the page with the page's content type.
  return PAGE_ASSET;
}
