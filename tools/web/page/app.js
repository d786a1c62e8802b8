// pexor-web's page: reads /frames with fetch() (so that the token can go in
// a header) and parses the server-sent events itself; draws every frame's
// boxes, and keeps the status, the class table and, with zones, their
// counts and the last events. Every text from the service is set with
// textContent or as an attribute's value, never as markup.
'use strict';

const W = 1600, H = 900;             // the scene's viewBox
const SVG = 'http://www.w3.org/2000/svg';
const STALL_SECONDS = 1;
const MAX_EVENTS = 50;
const RETRY_FIRST_MS = 250, RETRY_MAX_MS = 5000;
const SILENT_MS = 5000;              // a status comes every second: this long without a byte is a dead stream

const el = (id) => document.getElementById(id);
let token = sessionStorage.getItem('pexor-token') || '';
let tokenWanted = null;              // resolves once the form gives a token
let classColours = new Map();        // class id -> colour, from /classes
let classesKey = null;               // which subscription the class table is of
let zonesLoaded = false;
// The zones' and lines' counts as shown: the last status's, brought up to
// date by each zone and cross event as it comes (the status comes once a
// second, the events with their frame).
let zoneCounts = null;
let ageBase = null, ageAt = 0;       // the last frame's age in seconds at ageAt (performance.now())

function headers() {
  return token ? { Authorization: 'Bearer ' + token } : {};
}

function setConnection(state) {
  const c = el('connection');
  if (c.dataset.state === state) return;
  c.dataset.state = state;
  c.textContent = { live: 'live', waiting: 'waiting for the service', reconnecting: 'reconnecting' }[state];
}

// The token form, shown on a 401; resolves when a token is given.
function askToken() {
  if (!tokenWanted) {
    const form = el('token-form');
    form.hidden = false;
    tokenWanted = new Promise((resolve) => {
      form.addEventListener('submit', function given(e) {
        e.preventDefault();
        token = el('token-input').value.trim();
        sessionStorage.setItem('pexor-token', token);
        form.hidden = true;
        form.removeEventListener('submit', given);
        tokenWanted = null;
        resolve();
      });
    });
    el('token-input').focus();
  }
  return tokenWanted;
}

class Unauthorised extends Error {}

async function getJSON(path) {
  const r = await fetch(path, { headers: headers(), cache: 'no-store' });
  if (r.status === 401) throw new Unauthorised(path);
  if (!r.ok) throw new Error(path + ': ' + r.status);
  return r.json();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function svg(name, attributes) {
  const node = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attributes || {})) node.setAttribute(k, String(v));
  return node;
}

// The service's coordinates: -1..1, y upwards (top +1 is the picture's top).
const px = (x) => (x + 1) / 2 * W;
const py = (y) => (1 - y) / 2 * H;
const colourOf = (id) => classColours.get(id) || '#808080';

function drawFrame(line) {
  const frame = JSON.parse(line);
  // The timestamp as written: a uint64 that a JavaScript number may not hold exactly.
  const exact = /^\{"timestamp":(\d+)/.exec(line);
  const scene = el('scene');
  scene.setAttribute('data-timestamp', exact ? exact[1] : String(frame.timestamp));
  const layer = el('box-layer');
  const boxes = [];
  for (const d of frame.detections) {
    const g = svg('g', { class: 'box' });
    g.setAttribute('data-name', d.name);
    g.setAttribute('data-id', String(d.id));
    const colour = colourOf(d.class);
    const x = px(Number(d.left)), y = py(Number(d.top));
    const w = px(Number(d.right)) - x, h = py(Number(d.bottom)) - y;
    const ok = [x, y, w, h].every(Number.isFinite);
    g.appendChild(svg('rect', ok ? { x, y, width: Math.max(w, 0), height: Math.max(h, 0), stroke: colour }
                                 : { x: 0, y: 0, width: 0, height: 0, stroke: colour }));
    const label = svg('text', { x: ok ? x + 4 : 0, y: ok ? Math.max(y - 8, 26) : 26, fill: colour });
    label.textContent = d.name + ' ' + d.score;
    g.appendChild(label);
    boxes.push(g);
  }
  layer.replaceChildren(...boxes);
  ageBase = 0;
  ageAt = performance.now();
}

function cell(text, cls) {
  const td = document.createElement('td');
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}

function showStatus(s) {
  setConnection(s.subscribed ? 'live' : 'waiting');
  el('version').textContent = s.version === null ? '-' : s.version;
  el('channel').textContent = String(s.channel);
  el('fps').textContent = Number(s.fps).toFixed(1);
  el('per-frame').textContent = Number(s.detections_per_frame).toFixed(1);
  if (s.last_frame_age_seconds === null) {
    ageBase = null;
  } else if (ageBase === null || performance.now() - ageAt > 1500) {
    // No frame reached this page lately: the server's count is the one to go on.
    ageBase = s.last_frame_age_seconds;
    ageAt = performance.now();
  }
  const rows = s.seen.map((c) => {
    const tr = document.createElement('tr');
    tr.setAttribute('data-name', c.name);
    tr.append(cell(c.name), cell(String(c.count), 'count'), cell(Number(c.mean_score).toFixed(1), 'mean'));
    return tr;
  });
  el('classes').tBodies[0].replaceChildren(...rows);
  if (s.zones) {
    zoneCounts = { zones: s.zones, lines: s.lines || [] };
    showZoneCounts(zoneCounts);
  }
  const key = s.subscribed ? s.version + '/' + s.resubscriptions : null;
  if (key !== classesKey) loadClasses(key);
}

async function loadClasses(key) {
  classesKey = key;
  let table = { classes: [] };
  try {
    if (key !== null) table = await getJSON('/classes');
  } catch (e) {
    classesKey = null;  // asked again with the next status
    if (e instanceof Unauthorised) askToken();
    return;
  }
  classColours = new Map(table.classes.map((c) => [c.class, c.colour]));
  const rows = table.classes.map((c) => {
    const tr = document.createElement('tr');
    tr.setAttribute('data-name', c.name);
    const swatch = document.createElement('span');
    swatch.className = 'swatch';
    swatch.style.background = c.colour;
    const colour = cell('', 'colour');
    colour.append(swatch, ' ' + c.colour);
    tr.append(cell(String(c.class)), cell(c.name), colour);
    return tr;
  });
  el('class-table').tBodies[0].replaceChildren(...rows);
  if (table.classes.length === 0 && key !== null) classesKey = null;
}

// --- zones ---

async function loadZones() {
  let config;
  try {
    config = await getJSON('/zones');
  } catch (e) {
    return;  // asked again at the next connection
  }
  zonesLoaded = true;
  const any = config.zones.length > 0 || config.lines.length > 0;
  for (const p of document.querySelectorAll('.zones-only')) p.hidden = !any;
  const layer = el('zone-layer');
  const shapes = [];
  config.zones.forEach((z, i) => {
    const g = svg('g', { class: 'zone' });
    g.setAttribute('data-zone', z.name);
    const colour = ['#42d4f4', '#f58231', '#3cb44b', '#f032e6'][i % 4];
    const points = z.points.map(([x, y]) => px(x) + ',' + py(y)).join(' ');
    g.appendChild(svg('polygon', { points, fill: colour, stroke: colour }));
    // The name inside the zone's top left corner, whichever corner the file
    // names first: one on the picture's lower edge would put it off the picture.
    const left = Math.min(...z.points.map((p) => p[0])), top = Math.max(...z.points.map((p) => p[1]));
    const label = svg('text', { x: px(left) + 6, y: py(top) + 24 });
    label.textContent = z.name;
    g.appendChild(label);
    shapes.push(g);
  });
  for (const l of config.lines) {
    const g = svg('g', { class: 'line' });
    g.setAttribute('data-line', l.name);
    const [fx, fy] = l.from, [tx, ty] = l.to;
    g.appendChild(svg('line', { x1: px(fx), y1: py(fy), x2: px(tx), y2: py(ty) }));
    // "in" crosses from the right-hand side to the left-hand side, looking
    // from `from` to `to`: the arrow points to the left-hand side.
    const dx = tx - fx, dy = ty - fy, length = Math.hypot(dx, dy) || 1;
    const nx = -dy / length, ny = dx / length, ux = dx / length, uy = dy / length;
    const mx = (fx + tx) / 2, my = (fy + ty) / 2, s = 0.05;
    const tip = [mx + nx * s * 1.6, my + ny * s * 1.6];
    const a = [mx + ux * s * 0.6, my + uy * s * 0.6], b = [mx - ux * s * 0.6, my - uy * s * 0.6];
    g.appendChild(svg('path', { d: `M${px(a[0])},${py(a[1])} L${px(tip[0])},${py(tip[1])} L${px(b[0])},${py(b[1])} Z` }));
    const label = svg('text', { x: px(tip[0]) + 6, y: py(tip[1]) });
    label.textContent = l.name + ' in';
    g.appendChild(label);
    shapes.push(g);
  }
  layer.replaceChildren(...shapes);
}

function byClass(counts, show) {
  return Object.entries(counts).map(([name, v]) => name + ' ' + show(v)).join(', ');
}

function showZoneCounts(s) {
  el('zones').tBodies[0].replaceChildren(...s.zones.map((z) => {
    const tr = document.createElement('tr');
    tr.setAttribute('data-zone', z.name);
    tr.append(cell(z.name), cell(String(z.all), 'all'), cell(byClass(z.counts, String)));
    return tr;
  }));
  el('lines').tBodies[0].replaceChildren(...s.lines.map((l) => {
    const tr = document.createElement('tr');
    tr.setAttribute('data-line', l.name);
    let ins = 0, outs = 0;
    for (const v of Object.values(l.counts)) { ins += v.in; outs += v.out; }
    tr.append(cell(l.name), cell(String(ins), 'in'), cell(String(outs), 'out'),
              cell(byClass(l.counts, (v) => v.in + '/' + v.out)));
    return tr;
  }));
}

// "19:47:36 porch: person 1", "19:47:40 door: person in", "19:47:41 person 3 new".
function describeEvent(e) {
  const t = new Date(Number(e.timestamp) / 1000);
  const two = (n) => String(n).padStart(2, '0');
  const time = two(t.getHours()) + ':' + two(t.getMinutes()) + ':' + two(t.getSeconds());
  if (e.type === 'zone') {
    const counts = Object.entries(e.counts || {}).map(([name, n]) => name + ' ' + n).join(', ');
    return time + ' ' + e.zone + ': ' + (counts || 'empty');
  }
  if (e.type === 'cross') return time + ' ' + e.line + ': ' + e.name + ' ' + e.direction;
  return time + ' ' + e.name + ' ' + e.id + ' ' + e.type + (e.reason ? ' (' + e.reason + ')' : '');
}

function showEvents(list) {
  const ol = el('events');
  for (const e of list) {
    const li = document.createElement('li');
    li.textContent = describeEvent(e);
    ol.prepend(li);
  }
  while (ol.children.length > MAX_EVENTS) ol.lastElementChild.remove();
  if (countEvents(list)) showZoneCounts(zoneCounts);
}

// The counts that the events carry, into zoneCounts; true when one changed.
function countEvents(list) {
  if (!zoneCounts) return false;
  let changed = false;
  for (const e of list) {
    if (e.type === 'zone') {
      const z = zoneCounts.zones.find((z) => z.name === e.zone);
      if (!z) continue;
      // As the status has them: the classes in it now (the event names one
      // that has just left with 0).
      z.counts = Object.fromEntries(Object.entries(e.counts || {}).filter(([, n]) => n > 0));
      z.all = Object.values(z.counts).reduce((sum, n) => sum + n, 0);
      changed = true;
    } else if (e.type === 'cross') {
      const l = zoneCounts.lines.find((l) => l.name === e.line);
      if (!l || !e.counts) continue;
      l.counts[e.name] = { in: e.counts.in, out: e.counts.out };
      changed = true;
    }
  }
  return changed;
}

// --- the stream ---

function dispatch(name, data) {
  try {
    if (name === 'frame') drawFrame(data);
    else if (name === 'status') showStatus(JSON.parse(data));
    else if (name === 'events') showEvents(JSON.parse(data));
  } catch (e) {
    console.warn('pexor-web: an event that does not read:', name, e.message);
  }
}

// Reads one response of /frames as server-sent events until it ends.
async function readStream(response, controller) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '', name = 'message', data = [];
  let heard = performance.now();
  const watch = setInterval(() => {
    if (performance.now() - heard > SILENT_MS) controller.abort();
  }, 1000);
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      heard = performance.now();
      buffer += decoder.decode(value, { stream: true });
      let end;
      while ((end = buffer.indexOf('\n')) >= 0) {
        let line = buffer.slice(0, end);
        buffer = buffer.slice(end + 1);
        if (line.endsWith('\r')) line = line.slice(0, -1);
        if (line === '') {
          if (data.length) dispatch(name, data.join('\n'));
          name = 'message';
          data = [];
        } else if (line.startsWith(':')) {
          // a keep-alive
        } else {
          const colon = line.indexOf(':');
          const field = colon < 0 ? line : line.slice(0, colon);
          let value = colon < 0 ? '' : line.slice(colon + 1);
          if (value.startsWith(' ')) value = value.slice(1);
          if (field === 'event') name = value;
          else if (field === 'data') data.push(value);
        }
      }
    }
  } finally {
    clearInterval(watch);
  }
}

async function stream() {
  let retry = RETRY_FIRST_MS;
  for (;;) {
    const controller = new AbortController();
    try {
      const r = await fetch('/frames', { headers: headers(), cache: 'no-store', signal: controller.signal });
      if (r.status === 401) {
        await askToken();
        continue;
      }
      if (!r.ok) throw new Error('/frames: ' + r.status);
      retry = RETRY_FIRST_MS;
      if (!zonesLoaded) loadZones();
      classesKey = null;  // the server may have restarted with another table
      await readStream(r, controller);
    } catch (e) {
      // The server is away (or restarting): said below, tried again.
    }
    setConnection('reconnecting');
    await sleep(retry);
    retry = Math.min(retry * 2, RETRY_MAX_MS);
  }
}

// The age counts on between frames, and a stalled service shows at once.
function tick() {
  const age = ageBase === null ? null : ageBase + (performance.now() - ageAt) / 1000;
  el('age').textContent = age === null ? '-' : age.toFixed(1);
  const stalled = age !== null && age > STALL_SECONDS;
  document.body.dataset.stalled = stalled ? 'true' : 'false';
  el('stalled').hidden = !stalled;
}

setInterval(tick, 100);
stream();
