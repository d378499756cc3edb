// The run's page: decodes the frames that the simulator wrote into the page,
// draws the street from above, a side view for heights and a timeline, and
// lists what the plugin did in the frame shown.
(function () {
    'use strict';

    const run = JSON.parse(document.getElementById('run-data').textContent);
    const N = run.frames;
    const E = run.entities.length;
    const KIND_NAMES = {g: 'ground vehicle', h: 'helicopter', p: 'plane', c: 'character'};
    const ACT_NAMES = {s: 'speed-up', t: 'throw', c: 'engine cut', l: 'launch'};
    const ACT_CODES = ['s', 't', 'c', 'l'];  // as the simulator writes them
    const COLORS = {
        ground: '#2f6fdf', helicopter: '#8e44ad', plane: '#138d75', character: '#333333', untracked: '#9a9a9a',
        own: '#f1b800', speedUp: '#1f9d55', thrown: '#ef7d00', cut: '#e0281b', launch: '#d81b60', before: '#8a8a8a',
        arrow: '#4a4a4a', circle: '#e0281b', effect: '#fde9b6', select: '#000000', failure: '#00a8cc'
    };

    // ---- Decoding: every frame's full state from the changes written per frame.
    const state = new Float32Array(N * E * 6);  // x, y, z, vx, vy, vz
    const present = new Uint8Array(N * E);
    const notFinite = new Uint8Array(N * E);
    const health = new Float64Array(N * E * 2);  // health, max health (unsigned 32-bit)
    const kinds = new Array(N);                  // arrays shared while unchanged
    const effect = new Uint8Array(N);
    const tracked = new Array(N);  // Set of entity indices, shared while unchanged
    const acts = new Array(N);     // [{kind, entity, before: [x,y,z]|null, after: [x,y,z]|null}]
    const local = new Int32Array(N), own = new Int32Array(N);
    const reference = new Float64Array(N * 2);
    const counts = {s: new Int32Array(N), t: new Int32Array(N), c: new Int32Array(N), l: new Int32Array(N)};
    const trackedCount = new Int32Array(N);

    (function decode() {
        const q = new Float64Array(E * 6);
        const on = new Uint8Array(E), bad = new Uint8Array(E);
        const hp = new Float64Array(E * 2);
        let kind = run.entities.map(e => e[1]);
        let list = new Set(), loc = -1, ownIx = -1, rx = 0, ry = 0;
        for (let f = 0; f < N; ++f) {
            const fr = run.F[f];
            bad.fill(0);
            if (fr.g) for (const i of fr.g) on[i] = 0;
            if (fr.m) {
                for (let j = 0; j < fr.m.length; j += 7) {
                    const i = fr.m[j];
                    if (!on[i]) q.fill(0, i * 6, i * 6 + 6);  // (re)appearing: absolute values
                    for (let c = 0; c < 6; ++c) q[i * 6 + c] += fr.m[j + 1 + c];
                    on[i] = 1;
                }
            }
            if (fr.n) for (const i of fr.n) bad[i] = 1;
            if (fr.h) for (let j = 0; j < fr.h.length; j += 3) {
                hp[fr.h[j] * 2] = fr.h[j + 1];
                hp[fr.h[j] * 2 + 1] = fr.h[j + 2];
            }
            if (fr.k) {
                kind = kind.slice();
                for (let j = 0; j < fr.k.length; j += 2) kind[fr.k[j]] = fr.k[j + 1];
            }
            if (fr.t) list = new Set(fr.t.filter(i => i >= 0));
            if (fr.c) loc = fr.c[0];
            if (fr.o) ownIx = fr.o[0];
            if (fr.r) {
                rx = fr.r[0] / 10;
                ry = fr.r[1] / 10;
            }
            for (let i = 0; i < E; ++i) {
                const at = f * E + i;
                present[at] = on[i];
                notFinite[at] = bad[i];
                for (let c = 0; c < 6; ++c) state[at * 6 + c] = q[i * 6 + c] / 10;
                health[at * 2] = hp[i * 2];
                health[at * 2 + 1] = hp[i * 2 + 1];
            }
            kinds[f] = kind;
            effect[f] = fr.e ? 1 : 0;
            tracked[f] = list;
            trackedCount[f] = list.size;
            local[f] = loc;
            own[f] = ownIx;
            reference[f * 2] = rx;
            reference[f * 2 + 1] = ry;
            const done = [], a = fr.a || [];
            for (let j = 0; j < a.length;) {
                const kind = ACT_CODES[a[j]], entity = a[j + 1];
                if (kind === 'c') {
                    done.push({kind, entity, before: null, after: null});
                    j += 2;
                    continue;
                }
                const v = k => Number(a[j + 2 + k]) / 100;
                done.push({kind, entity, before: a[j + 2] === null ? null : [v(0), v(1), v(2)], after: [v(3), v(4), v(5)]});
                j += 8;
            }
            acts[f] = done;
            for (const a of acts[f]) counts[a.kind][f] += 1;
        }
    })();

    // Taps: the effect changed in a way that the launch does not explain.
    const taps = [];
    for (let f = 0; f < N; ++f) {
        const expected = f > 0 && effect[f - 1] && counts.l[f - 1] === 0;
        if (!!effect[f] !== !!expected) taps.push(f);
    }
    const launches = [];
    for (let f = 0; f < N; ++f) if (counts.l[f]) launches.push(f);
    const marksAt = new Map();
    const addMark = (f, text) => {
        if (!marksAt.has(f)) marksAt.set(f, []);
        marksAt.get(f).push(text);
    };
    for (const f of taps) addMark(f, effect[f] ? 'tap: the effect goes on' : 'tap: the effect goes off');
    for (const f of launches) addMark(f, 'launch: the character is launched and the effect switches off');
    for (const [f, d] of run.clockJumps) addMark(f, 'clock jump of ' + (d / 1e7).toFixed(3) + ' s');
    for (const [f, note] of run.marks) addMark(f, 'scenario: ' + note);

    // What --check found: the call at fault, and the entities it names. The
    // record, where the rules or the run filled it, names the rule, what it
    // requires, the calls decoded and the entities; the rest is read from
    // the message.
    const failure = run.failure || null;
    const record = (failure && failure.record) || {};
    const failFrame = failure && failure.frame < N ? failure.frame : -1;
    const failRule = record.rule || '', failRequires = record.requires || '';
    const failHandles = failure ? (record.entities && record.entities.length ? record.entities : failure.handles) : [];
    const failExpected = failure ? (record.expected && record.expected.text) || failure.expected : '';
    const failMade = failure ? (record.got && record.got.text) || failure.made : '';
    const named = new Set();
    run.entities.forEach(([h], i) => { if (failHandles.includes(h)) named.add(i); });
    // The plugin's own failure (a crash, its stack guard, a bound) comes after
    // the calls it made in the frame; a rule is broken at a call.
    const afterCalls = n => n ? 'after call ' + n + ' of the frame' : 'before its first call of the frame';
    const ruleNote = failRule ? ' (' + failRule + ')' : '';
    if (failFrame >= 0) addMark(failFrame, (failure.plugin ? 'the plugin failed here, ' + afterCalls(failure.call)
                                                          : 'the rules were broken here, at call ' + failure.call + ' of the frame') + ruleNote);

    const totalsUpTo = {};
    for (const k of ['s', 't', 'c', 'l']) {
        const sum = new Int32Array(N);
        let s = 0;
        for (let f = 0; f < N; ++f) sum[f] = s += counts[k][f];
        totalsUpTo[k] = sum;
    }
    let effectFrames = 0;
    for (let f = 0; f < N; ++f) effectFrames += effect[f];

    // ---- Helpers.
    const $ = id => document.getElementById(id);
    const handleOf = i => run.entities[i][0];
    const noteOf = i => run.entities[i][2] || '';
    const fmt = v => (v === null || v === undefined ? '?' : Number.isFinite(v) ? (Math.round(v * 100) / 100).toString() : String(v));
    const vec = v => (v ? '(' + v.map(fmt).join(', ') + ')' : '?');
    const escapeHtml = s => String(s).replace(/[&<>"]/g, c => ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;'}[c]));
    const at = (f, i) => f * E + i;
    const px = (f, i, c) => state[at(f, i) * 6 + c];
    const visible = (f, i) => present[at(f, i)] && !notFinite[at(f, i)];
    const present_ = (f, i) => present[at(f, i)] === 1;
    const actsOf = (f, i) => acts[f].filter(a => a.entity === i);
    const nameOf = (f, i) => (KIND_NAMES[kinds[f][i]] || 'entity') + ' ' + handleOf(i);

    // ---- The view: world x to the right, world y up.
    const map = $('map'), side = $('side'), timeline = $('timeline');
    const view = {cx: 0, cy: 0, scale: 1};

    function percentile(sorted, p) {
        if (!sorted.length) return 0;
        return sorted[Math.min(sorted.length - 1, Math.max(0, Math.floor(p * (sorted.length - 1))))];
    }
    // The box that holds the given entities over the run, ignoring the few
    // farthest samples (a NaN or a far jump must not shrink the street to a dot).
    function boxOf(select, withCircle, keepAll) {
        const xs = [], ys = [];
        const stride = Math.max(1, Math.floor((N * E) / 40000));
        for (let k = 0; k < N * E; k += stride) {
            const f = Math.floor(k / E), i = k % E;
            if (!visible(f, i) || !select(f, i)) continue;
            const x = px(f, i, 0), y = px(f, i, 1);
            if (Math.abs(x) > 1e7 || Math.abs(y) > 1e7) continue;
            xs.push(x);
            ys.push(y);
        }
        for (let f = 0; f < N; f += Math.max(1, Math.floor(N / 200))) {
            const rx = reference[f * 2], ry = reference[f * 2 + 1], r = withCircle ? 1000 : 0;
            xs.push(rx - r, rx + r);
            ys.push(ry - r, ry + r);
        }
        xs.sort((a, b) => a - b);
        ys.sort((a, b) => a - b);
        const lo = keepAll ? 0 : 0.01, hi = keepAll ? 1 : 0.99;
        return {x0: percentile(xs, lo), x1: percentile(xs, hi), y0: percentile(ys, lo), y1: percentile(ys, hi)};
    }
    function fitTo(box) {
        const w = map.width, h = map.height;
        const spanX = Math.max(box.x1 - box.x0, 40), spanY = Math.max(box.y1 - box.y0, 40);
        view.cx = (box.x0 + box.x1) / 2;
        view.cy = (box.y0 + box.y1) / 2;
        // A margin of 70 pixels all round, for labels and arrows.
        view.scale = Math.min((w - 140) / spanX, (h - 140) / spanY);
        draw();
    }
    const streetBox = () => boxOf((f, i) => kinds[f][i] === 'g' || kinds[f][i] === 'c', false, false);
    const allBox = () => boxOf(() => true, true, true);
    const sx = x => map.width / 2 + (x - view.cx) * view.scale;
    const sy = y => map.height / 2 - (y - view.cy) * view.scale;

    // ---- Drawing.
    let frame = 0, hovered = -1, selected = -1;
    const ARROW_PX = 1.6;  // pixels per unit of speed

    function arrow(ctx, x, y, dx, dy, color, width, dashed) {
        const len = Math.hypot(dx, dy);
        if (!(len > 0.5)) return;
        const cap = 140;
        if (len > cap) {
            dx *= cap / len;
            dy *= cap / len;
        }
        ctx.save();
        ctx.strokeStyle = color;
        ctx.fillStyle = color;
        ctx.lineWidth = width;
        if (dashed) ctx.setLineDash([4, 3]);
        ctx.beginPath();
        ctx.moveTo(x, y);
        ctx.lineTo(x + dx, y + dy);
        ctx.stroke();
        ctx.setLineDash([]);
        const a = Math.atan2(dy, dx), head = 4 + width * 2;
        ctx.beginPath();
        ctx.moveTo(x + dx, y + dy);
        ctx.lineTo(x + dx - head * Math.cos(a - 0.45), y + dy - head * Math.sin(a - 0.45));
        ctx.lineTo(x + dx - head * Math.cos(a + 0.45), y + dy - head * Math.sin(a + 0.45));
        ctx.closePath();
        ctx.fill();
        ctx.restore();
    }

    function shape(ctx, kind, x, y, r) {
        ctx.beginPath();
        if (kind === 'h') {
            ctx.moveTo(x, y - r * 1.3);
            ctx.lineTo(x + r * 1.3, y);
            ctx.lineTo(x, y + r * 1.3);
            ctx.lineTo(x - r * 1.3, y);
            ctx.closePath();
        } else if (kind === 'p') {
            ctx.moveTo(x, y - r * 1.4);
            ctx.lineTo(x + r * 1.2, y + r);
            ctx.lineTo(x - r * 1.2, y + r);
            ctx.closePath();
        } else if (kind === 'c') {
            ctx.arc(x, y, r * 0.7, 0, Math.PI * 2);
        } else {
            ctx.rect(x - r, y - r * 0.75, r * 2, r * 1.5);
        }
    }
    const kindColor = k => (k === 'h' ? COLORS.helicopter : k === 'p' ? COLORS.plane : k === 'c' ? COLORS.character : COLORS.ground);

    function gridStep(scale) {
        const target = 80 / scale;
        const p = Math.pow(10, Math.floor(Math.log10(target)));
        return target / p < 2 ? p * 2 : target / p < 5 ? p * 5 : p * 10;
    }

    // ---- Labels on the map: each set where its box meets no box set
    // before it (in order of how much it matters), at the first of a few
    // places around what it names; one that fits nowhere is left out, and
    // shown when its entity is pointed at or clicked.
    const part = (text, color, font) => ({text, color: color || '#222', font: font || '11px sans-serif'});
    function measure(ctx, parts) {
        let w = 0, ascent = 0, descent = 0;
        for (const p of parts) {
            ctx.font = p.font;
            const m = ctx.measureText(p.text);
            p.width = m.width;
            w += m.width;
            ascent = Math.max(ascent, m.fontBoundingBoxAscent ?? parseFloat(p.font.replace(/^\D*/, '')) * 0.8);
            descent = Math.max(descent, m.fontBoundingBoxDescent ?? parseFloat(p.font.replace(/^\D*/, '')) * 0.25);
        }
        return {w: Math.ceil(w), h: Math.ceil(ascent + descent), ascent};
    }
    // Two boxes that meet, or come closer than a pixel: text that touches reads as one.
    const meets = (a, b) => a.x < b.x + b.w + 1 && b.x < a.x + a.w + 1 && a.y < b.y + b.h + 1 && b.y < a.y + a.h + 1;
    // Top-left corners to try for a w by h box around a mark of radius r at
    // (x, y): to its right a little above (the first choice), then right,
    // left, above and below, and the same a step farther out.
    function around(x, y, r, w, h) {
        const places = [];
        for (const R of [r, r + 12])
            places.push([x + R + 2, y - R - h + 4], [x + R + 2, y - h / 2], [x + R + 2, y + R - 4],
                        [x - R - 2 - w, y - R - h + 4], [x - R - 2 - w, y - h / 2], [x - R - 2 - w, y + R - 4],
                        [x - w / 2, y - R - h - 1], [x - w / 2, y + R + 1]);
        return places;
    }
    // Each request: {parts, x, y, r, order, entity (-1: none), at (one fixed
    // corner instead of places around), force}. Returns what was set and
    // what was left out.
    function placeLabels(ctx, requests, keepOut) {
        const W = map.width, H = map.height, taken = keepOut.slice(), shown = [], left = [];
        requests.sort((a, b) => a.order - b.order);
        for (const q of requests) {
            const size = measure(ctx, q.parts);
            const places = q.at ? [q.at] : around(q.x, q.y, q.r, size.w, size.h);
            let box = null;
            for (let k = 0; k < places.length && !box; ++k) {
                const b = {x: Math.round(places[k][0]), y: Math.round(places[k][1]), w: size.w, h: size.h, place: k};
                if (b.x >= 1 && b.y >= 1 && b.x + b.w <= W - 1 && b.y + b.h <= H - 1 && !taken.some(t => meets(t, b))) box = b;
            }
            if (!box && q.force) {
                const [x0, y0] = places[0];
                box = {x: Math.round(Math.max(1, Math.min(W - 1 - size.w, x0))), y: Math.round(Math.max(1, Math.min(H - 1 - size.h, y0))),
                       w: size.w, h: size.h, place: 0, forced: true};
            }
            if (!box) {
                left.push(q);
                continue;
            }
            taken.push(box);
            shown.push(Object.assign(box, {q, ascent: size.ascent}));
        }
        for (const b of shown) {
            // One set where it meets another (pointed at, and with no room)
            // gets a ground of its own, to be read over what it covers.
            if (b.forced) {
                ctx.fillStyle = 'rgba(255,255,255,0.95)';
                ctx.fillRect(b.x, b.y, b.w, b.h);
            }
            let x = b.x;
            for (const p of b.q.parts) {
                ctx.font = p.font;
                ctx.fillStyle = p.color;
                ctx.fillText(p.text, Math.round(x), Math.round(b.y + b.ascent));
                x += p.width;
            }
        }
        return {shown, left};
    }
    // The parts of the map that no label may cover: the buttons over it and
    // the whole-run inset, in the map's own pixels.
    function keepOutOfLabels() {
        const r = map.getBoundingClientRect(), t = $('map-tools').getBoundingClientRect();
        const k = r.width > 0 ? map.width / r.width : 1;
        return [{x: Math.floor((t.left - r.left) * k), y: Math.floor((t.top - r.top) * k), w: Math.ceil(t.width * k) + 2, h: Math.ceil(t.height * k) + 2},
                {x: map.width - INSET.w - INSET.margin, y: INSET.margin, w: INSET.w, h: INSET.h}];
    }

    function drawMap() {
        const ctx = map.getContext('2d');
        const w = map.width, h = map.height, f = frame;
        const labels = [];  // requests, set once everything else is drawn
        ctx.fillStyle = '#f6f6f1';
        ctx.fillRect(0, 0, w, h);
        // Grid, labelled in world units.
        const step = gridStep(view.scale);
        ctx.strokeStyle = '#e2e2da';
        ctx.fillStyle = '#9a9a90';
        ctx.font = '10px sans-serif';
        ctx.lineWidth = 1;
        const x0 = view.cx - w / 2 / view.scale, y0 = view.cy - h / 2 / view.scale;
        for (let gx = Math.ceil(x0 / step) * step; sx(gx) < w; gx += step) {
            ctx.beginPath();
            ctx.moveTo(sx(gx), 0);
            ctx.lineTo(sx(gx), h);
            ctx.stroke();
            labels.push({parts: [part(String(Math.round(gx)), '#9a9a90', '10px sans-serif')], at: [sx(gx) + 2, h - 14], order: 0, entity: -1});
        }
        for (let gy = Math.ceil(y0 / step) * step; sy(gy) > 0; gy += step) {
            ctx.beginPath();
            ctx.moveTo(0, sy(gy));
            ctx.lineTo(w, sy(gy));
            ctx.stroke();
            labels.push({parts: [part(String(Math.round(gy)), '#9a9a90', '10px sans-serif')], at: [2, sy(gy) - 13], order: 0, entity: -1});
        }
        // The reference point and the engine-cut circle around it.
        const rx = sx(reference[f * 2]), ry = sy(reference[f * 2 + 1]);
        ctx.save();
        ctx.strokeStyle = COLORS.circle;
        ctx.globalAlpha = effect[f] ? 0.9 : 0.35;
        ctx.setLineDash([8, 5]);
        ctx.lineWidth = 1.5;
        ctx.beginPath();
        ctx.arc(rx, ry, 1000 * view.scale, 0, Math.PI * 2);
        ctx.stroke();
        ctx.setLineDash([]);
        ctx.beginPath();
        ctx.moveTo(rx - 7, ry);
        ctx.lineTo(rx + 7, ry);
        ctx.moveTo(rx, ry - 7);
        ctx.lineTo(rx, ry + 7);
        ctx.stroke();
        ctx.restore();
        labels.push({parts: [part('reference point', COLORS.circle)], x: rx, y: ry, r: 8, order: 4, entity: -1});
        const labelY = ry - 1000 * view.scale;
        if (labelY > 12) labels.push({parts: [part('engine-cut range: 1000', COLORS.circle)], x: rx, y: labelY, r: 2, order: 4, entity: -1});

        const list = tracked[f], frameActs = acts[f];
        const actsBy = new Map();
        for (const a of frameActs) {
            if (!actsBy.has(a.entity)) actsBy.set(a.entity, []);
            actsBy.get(a.entity).push(a);
        }
        const offscreen = [];
        // Characters last, on top of the vehicles they sit in.
        const order = [];
        for (let i = 0; i < E; ++i) if (kinds[f][i] !== 'c') order.push(i);
        for (let i = 0; i < E; ++i) if (kinds[f][i] === 'c') order.push(i);
        for (const i of order) {
            if (!visible(f, i)) continue;
            const kind = kinds[f][i];
            const x = sx(px(f, i, 0)), y = sy(px(f, i, 1));
            if (x < -20 || y < -20 || x > w + 20 || y > h + 20) {
                offscreen.push(i);
                continue;
            }
            const isTracked = list.has(i), mine = own[f] === i, done = actsBy.get(i) || [];
            const r = kind === 'c' ? 6 : 7;
            // Velocity: before and after where the plugin wrote it.
            const writes = done.filter(a => a.after);
            if (writes.length) {
                // Each write in its colour; the last one, on top, is where it ends.
                const first = writes[0], last = writes[writes.length - 1];
                for (const a of writes) {
                    const color = a.kind === 's' ? COLORS.speedUp : a.kind === 't' ? COLORS.thrown : COLORS.launch;
                    arrow(ctx, x, y, a.after[0] * ARROW_PX, -a.after[1] * ARROW_PX, color, a === last ? 3 : 4, false);
                }
                // The reading it started from, on top: a speed-up keeps the heading.
                if (first.before) arrow(ctx, x, y, first.before[0] * ARROW_PX, -first.before[1] * ARROW_PX, COLORS.before, 2, true);
            } else {
                arrow(ctx, x, y, px(f, i, 3) * ARROW_PX, -px(f, i, 4) * ARROW_PX, COLORS.arrow, 1.5, false);
            }
            if (mine) {
                ctx.fillStyle = COLORS.own;
                ctx.beginPath();
                ctx.arc(x, y, r + 6, 0, Math.PI * 2);
                ctx.fill();
            }
            shape(ctx, kind, x, y, r);
            if (isTracked || kind === 'c') {
                ctx.fillStyle = kindColor(kind);
                ctx.fill();
            } else {
                ctx.fillStyle = '#ffffff';
                ctx.fill();
                ctx.setLineDash([3, 2]);
                ctx.strokeStyle = COLORS.untracked;
                ctx.lineWidth = 1.5;
                ctx.stroke();
                ctx.setLineDash([]);
            }
            for (const a of done) {
                if (a.kind === 'c') {
                    ctx.strokeStyle = COLORS.cut;
                    ctx.lineWidth = 3;
                    ctx.beginPath();
                    ctx.moveTo(x - r - 3, y - r - 3);
                    ctx.lineTo(x + r + 3, y + r + 3);
                    ctx.moveTo(x + r + 3, y - r - 3);
                    ctx.lineTo(x - r - 3, y + r + 3);
                    ctx.stroke();
                } else if (a.kind === 't' || a.kind === 'l') {
                    ctx.strokeStyle = a.kind === 't' ? COLORS.thrown : COLORS.launch;
                    ctx.lineWidth = 3;
                    ctx.beginPath();
                    ctx.arc(x, y, r + 4, 0, Math.PI * 2);
                    ctx.stroke();
                }
            }
            if (f === failFrame && named.has(i)) {
                // Named by the failure: a thick ring and a word.
                ctx.strokeStyle = COLORS.failure;
                ctx.lineWidth = 4;
                ctx.setLineDash([6, 3]);
                ctx.beginPath();
                ctx.arc(x, y, r + 12, 0, Math.PI * 2);
                ctx.stroke();
                ctx.setLineDash([]);
            }
            if (i === hovered || i === selected) {
                ctx.strokeStyle = COLORS.select;
                ctx.lineWidth = i === selected ? 2.5 : 1.5;
                ctx.beginPath();
                ctx.arc(x, y, r + 9, 0, Math.PI * 2);
                ctx.stroke();
            }
            // Its label: the handle, and what the plugin or the failure did.
            const failing = f === failFrame && named.has(i);
            const parts = [part(String(handleOf(i)) + (mine ? ' (own)' : ''))];
            for (const a of done) {
                if (a.kind === 't') parts.push(part(' \u2191 thrown +' + fmt(a.after[2] - (a.before ? a.before[2] : 0)), COLORS.thrown, 'bold 11px sans-serif'));
                if (a.kind === 'l') parts.push(part(' \u2191 launched', COLORS.launch, 'bold 11px sans-serif'));
            }
            if (failing) parts.push(part(' failure', COLORS.failure, 'bold 12px sans-serif'));
            const pointed = i === hovered || i === selected;
            labels.push({parts, x, y, r: failing ? r + 14 : pointed ? r + 10 : r + 2, entity: i, force: pointed,
                         order: pointed ? 1 : failing ? 2 : done.length ? 3 : mine || local[f] === i ? 5 : 6});
        }
        // Entities off the map: a mark at the edge, towards them.
        for (const i of offscreen) {
            const x = sx(px(f, i, 0)), y = sy(px(f, i, 1));
            const cx = w / 2, cy = h / 2, dx = x - cx, dy = y - cy;
            const t = Math.min((w / 2 - 12) / Math.abs(dx || 1e-9), (h / 2 - 12) / Math.abs(dy || 1e-9));
            const ex = cx + dx * t, ey = cy + dy * t;
            const cut = (actsBy.get(i) || []).some(a => a.kind === 'c');
            const failing = f === failFrame && named.has(i);
            ctx.fillStyle = failing ? COLORS.failure : cut ? COLORS.cut : tracked[f].has(i) ? kindColor(kinds[f][i]) : COLORS.untracked;
            arrow(ctx, ex - dx / Math.hypot(dx, dy) * 14, ey - dy / Math.hypot(dx, dy) * 14, dx / Math.hypot(dx, dy) * 12,
                  dy / Math.hypot(dx, dy) * 12, ctx.fillStyle, 2, false);
            const pointed = i === hovered || i === selected;
            labels.push({parts: [part(String(handleOf(i)) + (failing ? ' failure' : cut ? ' cut' : ''), ctx.fillStyle, '10px sans-serif')],
                         x: ex, y: ey, r: 8, entity: i, force: pointed, order: pointed ? 1 : failing ? 2 : 7});
        }
        const keepOut = keepOutOfLabels();
        const {shown, left} = placeLabels(ctx, labels, keepOut);
        drawInset(ctx);
        // What the labels came to, for a person (how many were left out) and
        // for the page's tests (every box, in the map's pixels).
        const out = left.filter(q => q.entity >= 0).length;
        $('labels-left').textContent = out ? out + (out === 1 ? ' label' : ' labels') + ' left out, to keep them apart: point at an entity' : '';
        // Each with the point it names (ax, ay).
        const said = q => ({text: q.parts.map(p => p.text).join(''), ax: Math.round(q.x ?? q.at[0]), ay: Math.round(q.y ?? q.at[1]),
                            handle: q.entity >= 0 ? handleOf(q.entity) : null});
        map.dataset.labels = JSON.stringify({
            shown: shown.map(b => Object.assign(said(b.q), {x: b.x, y: b.y, w: b.w, h: b.h, place: b.place, forced: !!b.forced})),
            left: left.map(said), keepOut});
    }

    // The whole run in a corner: the circle, every entity, and the part
    // that the map shows.
    let insetBox = null;
    const INSET = {w: 170, h: 120, margin: 8};
    function drawInset(ctx) {
        const iw = INSET.w, ih = INSET.h, ox = map.width - iw - INSET.margin, oy = INSET.margin, f = frame;
        if (!insetBox) insetBox = allBox();
        const b = insetBox, s = Math.min(iw / (b.x1 - b.x0 || 1), ih / (b.y1 - b.y0 || 1)) * 0.9;
        const mx = (b.x0 + b.x1) / 2, my = (b.y0 + b.y1) / 2;
        const ix = x => ox + iw / 2 + (x - mx) * s, iy = y => oy + ih / 2 - (y - my) * s;
        ctx.save();
        ctx.fillStyle = 'rgba(255,255,255,0.92)';
        ctx.strokeStyle = '#888';
        ctx.lineWidth = 1;
        ctx.fillRect(ox, oy, iw, ih);
        ctx.strokeRect(ox, oy, iw, ih);
        ctx.beginPath();
        ctx.rect(ox, oy, iw, ih);
        ctx.clip();
        ctx.strokeStyle = COLORS.circle;
        ctx.setLineDash([4, 3]);
        ctx.beginPath();
        ctx.arc(ix(reference[f * 2]), iy(reference[f * 2 + 1]), 1000 * s, 0, Math.PI * 2);
        ctx.stroke();
        ctx.setLineDash([]);
        for (let i = 0; i < E; ++i) {
            if (!visible(f, i)) continue;
            ctx.fillStyle = tracked[f].has(i) || kinds[f][i] === 'c' ? kindColor(kinds[f][i]) : COLORS.untracked;
            ctx.fillRect(ix(px(f, i, 0)) - 1.5, iy(px(f, i, 1)) - 1.5, 3, 3);
        }
        const vx0 = view.cx - map.width / 2 / view.scale, vx1 = view.cx + map.width / 2 / view.scale;
        const vy0 = view.cy - map.height / 2 / view.scale, vy1 = view.cy + map.height / 2 / view.scale;
        ctx.strokeStyle = '#000';
        ctx.strokeRect(ix(vx0), iy(vy1), (vx1 - vx0) * s, (vy1 - vy0) * s);
        ctx.restore();
        ctx.fillStyle = '#555';
        ctx.font = '10px sans-serif';
        ctx.fillText('whole run', ox + 4, oy + ih - 4);
    }

    // Side view: the same x as the map, height upward.
    let zBox = null;
    function drawSide() {
        const ctx = side.getContext('2d');
        const w = side.width, h = side.height, f = frame;
        if (!zBox) {
            const zs = [0];
            for (let k = 0; k < N * E; k += Math.max(1, Math.floor((N * E) / 40000))) {
                const ff = Math.floor(k / E), i = k % E;
                if (visible(ff, i) && Math.abs(px(ff, i, 2)) < 1e6) zs.push(px(ff, i, 2));
            }
            zs.sort((a, b) => a - b);
            zBox = {z0: Math.min(0, percentile(zs, 0.01)), z1: Math.max(20, percentile(zs, 0.99))};
        }
        const pad = 18, zs = (h - 2 * pad) / (zBox.z1 - zBox.z0);
        const zy = z => h - pad - (z - zBox.z0) * zs;
        ctx.fillStyle = '#f3f6fa';
        ctx.fillRect(0, 0, w, h);
        ctx.strokeStyle = '#b9b2a0';
        ctx.lineWidth = 2;
        ctx.beginPath();
        ctx.moveTo(0, zy(0));
        ctx.lineTo(w, zy(0));
        ctx.stroke();
        ctx.fillStyle = '#666';
        ctx.font = '11px sans-serif';
        ctx.fillText('side view: height (z) over the map\'s x; arrows: x and z of the velocity', 6, 13);
        ctx.fillText('z ' + fmt(zBox.z1), w - 60, pad);
        for (let i = 0; i < E; ++i) {
            if (!visible(f, i)) continue;
            const x = sx(px(f, i, 0));
            if (x < -10 || x > w + 10) continue;
            const z = Math.min(Math.max(px(f, i, 2), zBox.z0), zBox.z1), y = zy(z), kind = kinds[f][i];
            const done = actsOf(f, i).filter(a => a.after);
            const last = done.length ? done[done.length - 1] : null;
            if (last) {
                const color = last.kind === 't' ? COLORS.thrown : last.kind === 'l' ? COLORS.launch : COLORS.speedUp;
                arrow(ctx, x, y, last.after[0] * ARROW_PX, -last.after[2] * ARROW_PX, color, 3, false);
            } else {
                arrow(ctx, x, y, px(f, i, 3) * ARROW_PX, -px(f, i, 5) * ARROW_PX, COLORS.arrow, 1.2, false);
            }
            shape(ctx, kind, x, y, 5);
            ctx.fillStyle = tracked[f].has(i) || kind === 'c' ? kindColor(kind) : COLORS.untracked;
            ctx.fill();
        }
    }

    // The timeline: effect-on frames shaded, a mark per event; drawn once,
    // then only the cursor moves.
    let timelineLayer = null;
    const tx = f => 6 + (f + 0.5) * (timeline.width - 12) / N;
    function drawTimelineLayer() {
        const layer = document.createElement('canvas');
        layer.width = timeline.width;
        layer.height = timeline.height;
        const ctx = layer.getContext('2d'), w = layer.width, h = layer.height, fw = (w - 12) / N;
        ctx.fillStyle = '#ffffff';
        ctx.fillRect(0, 0, w, h);
        ctx.fillStyle = COLORS.effect;
        for (let f = 0; f < N;) {
            if (!effect[f]) {
                ++f;
                continue;
            }
            let e = f;
            while (e + 1 < N && effect[e + 1]) ++e;
            ctx.fillRect(6 + f * fw, 14, (e - f + 1) * fw, h - 28);
            f = e + 1;
        }
        ctx.strokeStyle = '#999';
        ctx.strokeRect(6, 14, w - 12, h - 28);
        const tick = (f, row, color, label) => {
            ctx.fillStyle = color;
            const x = tx(f);
            ctx.fillRect(x - 1, 14 + row * 9, 2.5, 9);
            if (label) ctx.fillText(label, x + 2, 14 + row * 9 + 8);
        };
        ctx.font = '9px sans-serif';
        for (const f of taps) tick(f, 0, '#2f6fdf', N < 400 ? 'tap' : '');
        for (const f of launches) tick(f, 1, COLORS.launch, N < 400 ? 'launch' : '');
        for (const [f] of run.clockJumps) tick(f, 2, '#555555', N < 400 ? 'clock' : '');
        for (const [f] of run.marks) tick(f, 3, '#000000', '');
        if (failFrame >= 0) {
            // The failing frame across the whole strip, wider than the
            // cursor that stands on it when it is shown, and named below.
            ctx.fillStyle = COLORS.failure;
            ctx.fillRect(Math.round(tx(failFrame)) - 4, 12, 8, h - 24);
            ctx.font = 'bold 10px sans-serif';
            const label = 'failure: frame ' + failFrame;
            ctx.fillText(label, Math.min(tx(failFrame) + 4, w - ctx.measureText(label).width - 4), h - 3);
        }
        ctx.fillStyle = '#666';
        ctx.font = '10px sans-serif';
        ctx.fillText('0', 6, h - 3);
        ctx.fillText(String(N - 1), w - 30, h - 3);
        ctx.fillText('shaded: effect on; marks: taps (blue), launches (magenta), clock jumps (grey), scenario events (black)' +
                     (failFrame >= 0 ? ', the failure (cyan)' : ''), 40, 10);
        timelineLayer = layer;
    }
    function drawTimeline() {
        if (!timelineLayer) drawTimelineLayer();
        const ctx = timeline.getContext('2d');
        ctx.drawImage(timelineLayer, 0, 0);
        ctx.fillStyle = '#c0392b';
        ctx.fillRect(tx(frame) - 1, 10, 2, timeline.height - 20);
    }

    // ---- Panels.
    const TOTALS = [['speed-ups', 's'], ['throws', 't'], ['engine cuts', 'c'], ['launches', 'l']];
    function drawPanels() {
        const f = frame;
        $('frame-no').textContent = String(f);
        $('effect-state').innerHTML = effect[f] ? '<span class="on">effect on</span>' : '<span class="off">effect off</span>';
        $('effect-state').dataset.effect = effect[f] ? 'on' : 'off';
        let html = '<tr><th></th><th>this frame</th><th>up to here</th><th>whole run</th></tr>' +
                   '<tr><th>tracked</th><td data-total="tracked" data-scope="frame">' + trackedCount[f] + '</td><td></td><td></td></tr>';
        for (const [label, code] of TOTALS) {
            const key = label.replace(' ', '-');
            const cell = (scope, n) => '<td data-total="' + key + '" data-scope="' + scope + '">' + n + '</td>';
            html += '<tr><th>' + label + '</th>' + cell('frame', counts[code][f]) + cell('so-far', totalsUpTo[code][f]) +
                    cell('run', totalsUpTo[code][N - 1]) + '</tr>';
        }
        html += '<tr><th>effect on</th><td>' + (effect[f] ? 'yes' : 'no') + '</td><td></td><td>' + effectFrames + ' of ' + N + ' frames</td></tr>';
        $('totals').innerHTML = html;

        let items = '';
        for (const a of acts[f]) {
            const note = noteOf(a.entity);
            items += '<li class="act-' + a.kind + '" data-act="' + ACT_NAMES[a.kind] + '" data-handle="' + handleOf(a.entity) + '">' +
                     '<b>' + ACT_NAMES[a.kind] + '</b> ' + escapeHtml(nameOf(f, a.entity)) + (note ? ' <i>' + escapeHtml(note) + '</i>' : '') +
                     (a.after ? ' ' + vec(a.before) + ' \u2192 ' + vec(a.after) : '') + '</li>';
        }
        if (f === failFrame && failure.plugin)
            items = '<li class="failure" data-failure="call ' + failure.call + '"><b>the plugin failed ' + afterCalls(failure.call) + escapeHtml(ruleNote) +
                    '</b>: ' + escapeHtml(failure.message) + '</li>' + items;
        else if (f === failFrame)
            items = '<li class="failure" data-failure="call ' + failure.call + '"><b>rules broken at call ' + failure.call + escapeHtml(ruleNote) +
                    '</b>: ' + (failExpected ? 'expected ' + escapeHtml(failExpected) : escapeHtml(failure.message)) +
                    (failMade ? ', made ' + escapeHtml(failMade) : '') + '</li>' + items;
        $('acts').innerHTML = items || '<li class="none">nothing done in this frame</li>';
        $('frame-marks').innerHTML = (marksAt.get(f) || []).map(m => '<span>' + escapeHtml(m) + '</span>').join('<br>');

        // Every entity present in the frame, with what the plugin did to it.
        let table = '<tr><th>handle</th><th>kind</th><th>list</th><th>done</th></tr>';
        for (let i = 0; i < E; ++i) {
            if (!present[at(f, i)]) continue;
            const done = actsOf(f, i).map(a => ACT_NAMES[a.kind]);
            const isTracked = tracked[f].has(i), failing = named.has(i);
            table += '<tr data-index="' + i + '" data-handle="' + handleOf(i) + '" data-tracked="' + (isTracked ? 1 : 0) + '" data-acts="' +
                     done.map(a => a.replace(' ', '-')).join(' ') + '"' + (failing ? ' data-failure="named"' : '') + ' class="' +
                     (i === selected ? 'selected' : '') + (failing ? ' named' : '') + '"><td>' + handleOf(i) + (own[f] === i ? ' own' : '') +
                     '</td><td>' + KIND_NAMES[kinds[f][i]] + '</td><td>' + (isTracked ? 'tracked' : '') + '</td><td>' +
                     done.concat(failing ? ['named by the failure'] : []).join(', ') + '</td></tr>';
        }
        $('vehicles').innerHTML = table;
        drawEntityPanel();
    }

    // The failure, the same at every frame, with a way back to its frame:
    // the rule and what it requires first, where the record names them, and
    // only the rows that have something to say.
    function drawFailurePanel() {
        const panel = $('failure-panel');
        if (!failure) return;
        panel.hidden = false;
        panel.dataset.frame = String(failure.frame);
        panel.dataset.call = String(failure.call);
        $('failure-title').textContent = failure.plugin ? 'The plugin failed' : 'A call not as the rules prescribe';
        $('failure-rule').hidden = !failRule && !failRequires;
        $('failure-rule-id').textContent = failRule;
        $('failure-rule-id').hidden = !failRule;
        $('failure-requires').textContent = failRequires;
        $('failure-place').textContent = 'frame ' + failure.frame + ', ' + (failure.plugin ? afterCalls(failure.call) :
            'call ' + failure.call + ' of the frame (counted from 1, the clock reading)');
        const present = h => {
            const i = run.entities.findIndex(e => e[0] === h);
            return failFrame >= 0 && i >= 0 && present_(failFrame, i);
        };
        const entities = failHandles.map(h => h + (present(h) ? '' : ' (not in the world)')).join(', ');
        const rows = failure.plugin ? [['failure', failure.message], ['last call', failure.made || 'none'], ['entities', entities]] :
                     [['expected', failExpected], ['made', failMade], ['why', record.why], ['entities', entities || 'none named'],
                      ['the checker', failure.message]];
        if (record.site) rows.push(['site', record.site]);
        $('failure').innerHTML = rows.filter(([, v]) => v).map(([k, v]) => '<tr data-field="' + k + '"><th>' + k + '</th><td>' + escapeHtml(v) + '</td></tr>').join('') +
            // A sanitizer's report: its first lines, as it wrote them.
            ((failure.report || []).length ? '<tr data-field="report"><th>report</th><td><pre>' + escapeHtml(failure.report.join('\n')) + '</pre></td></tr>' : '');
    }

    function drawEntityPanel() {
        const i = hovered >= 0 ? hovered : selected, f = frame, box = $('vehicle-info');
        if (i < 0) {
            box.innerHTML = '<p class="hint">Point at a vehicle or click it.</p>';
            delete box.dataset.handle;
            return;
        }
        const here = present[at(f, i)];
        const after = [px(f, i, 3), px(f, i, 4), px(f, i, 5)];
        const done = actsOf(f, i);
        const writes = done.filter(a => a.after);
        let before = after;
        if (writes.length) before = writes[0].before || (f > 0 ? [px(f - 1, i, 3), px(f - 1, i, 4), px(f - 1, i, 5)] : null);
        const shownAfter = writes.length ? writes[writes.length - 1].after : after;
        const bad = notFinite[at(f, i)];
        const rows = [
            ['handle', handleOf(i) + (own[f] === i ? ' (the local character\'s own vehicle)' : local[f] === i ? ' (the local character)' : '')],
            ['kind', KIND_NAMES[kinds[f][i]]],
            ['note', noteOf(i) || '\u2014'],
            ['in the world', here ? (bad ? 'yes, with a position or velocity that is not a number' : 'yes') : 'no'],
            ['on the plugin\'s list', tracked[f].has(i) ? 'tracked' : 'not tracked'],
            ['health', health[at(f, i) * 2] + ' of ' + health[at(f, i) * 2 + 1]],
            ['position', vec([px(f, i, 0), px(f, i, 1), px(f, i, 2)])],
            ['velocity before', vec(before)],
            ['velocity after', vec(shownAfter)],
            ['horizontal speed', fmt(Math.hypot(shownAfter[0], shownAfter[1])) + ' (was ' + (before ? fmt(Math.hypot(before[0], before[1])) : '?') + ')'],
            ['the plugin', done.length ? done.map(a => ACT_NAMES[a.kind]).join(', ') : 'did nothing to it']
        ];
        box.dataset.handle = String(handleOf(i));
        box.innerHTML = '<table>' + rows.map(r => '<tr><th>' + r[0] + '</th><td>' + escapeHtml(r[1]) + '</td></tr>').join('') + '</table>';
    }

    function draw() {
        drawMap();
        drawSide();
        drawTimeline();
    }

    // ---- Frames and controls.
    let hashTimer = 0;
    function setFrame(f, fromHash) {
        f = Math.max(0, Math.min(N - 1, Math.round(f) || 0));
        frame = f;
        $('scrubber').value = String(f);
        document.body.dataset.frame = String(f);
        draw();
        drawPanels();
        if (!fromHash) {
            clearTimeout(hashTimer);
            hashTimer = setTimeout(() => history.replaceState(null, '', '#frame=' + frame), playing ? 250 : 0);
        }
    }
    function frameFromHash() {
        const m = /frame=(\d+)/.exec(location.hash);
        return m ? Number(m[1]) : null;
    }

    let playing = false, lastTick = 0, carry = 0;
    function setPlaying(on) {
        playing = on && N > 1;
        $('play').textContent = playing ? 'pause' : 'play';
        if (playing) {
            if (frame >= N - 1) setFrame(0);
            lastTick = performance.now();
            carry = 0;
            requestAnimationFrame(tick);
        }
    }
    function tick(now) {
        if (!playing) return;
        carry += (now - lastTick) / 1000 * Number($('speed').value);
        lastTick = now;
        if (carry >= 1) {
            const step = Math.floor(carry);
            carry -= step;
            if (frame + step >= N - 1) {
                setFrame(N - 1);
                setPlaying(false);
                return;
            }
            setFrame(frame + step);
        }
        requestAnimationFrame(tick);
    }

    function zoom(factor, atX, atY) {
        const wx = view.cx + (atX - map.width / 2) / view.scale, wy = view.cy - (atY - map.height / 2) / view.scale;
        view.scale *= factor;
        view.cx = wx - (atX - map.width / 2) / view.scale;
        view.cy = wy + (atY - map.height / 2) / view.scale;
        draw();
    }

    function entityAt(mx, my) {
        let best = -1, bestD = 12;
        for (let i = 0; i < E; ++i) {
            if (!visible(frame, i)) continue;
            const d = Math.hypot(sx(px(frame, i, 0)) - mx, sy(px(frame, i, 1)) - my);
            if (d < bestD) {
                bestD = d;
                best = i;
            }
        }
        return best;
    }
    const canvasPoint = (canvas, e) => {
        const r = canvas.getBoundingClientRect();
        return [(e.clientX - r.left) * canvas.width / r.width, (e.clientY - r.top) * canvas.height / r.height];
    };

    let drag = null;
    map.addEventListener('mousedown', e => {
        const [x, y] = canvasPoint(map, e);
        drag = {x, y, cx: view.cx, cy: view.cy, moved: false};
    });
    window.addEventListener('mousemove', e => {
        const [x, y] = canvasPoint(map, e);
        if (drag) {
            if (Math.hypot(x - drag.x, y - drag.y) > 3) drag.moved = true;
            if (drag.moved) {
                view.cx = drag.cx - (x - drag.x) / view.scale;
                view.cy = drag.cy + (y - drag.y) / view.scale;
                draw();
            }
            return;
        }
        if (e.target !== map) return;
        const found = entityAt(x, y);
        if (found !== hovered) {
            hovered = found;
            drawMap();
            drawEntityPanel();
        }
    });
    window.addEventListener('mouseup', e => {
        if (drag && !drag.moved && e.target === map) {
            const [x, y] = canvasPoint(map, e);
            selected = entityAt(x, y);
            drawMap();
            drawPanels();
        }
        drag = null;
    });
    map.addEventListener('mouseleave', () => {
        if (hovered >= 0) {
            hovered = -1;
            drawMap();
            drawEntityPanel();
        }
    });
    map.addEventListener('wheel', e => {
        e.preventDefault();
        const [x, y] = canvasPoint(map, e);
        zoom(e.deltaY < 0 ? 1.2 : 1 / 1.2, x, y);
    }, {passive: false});
    $('vehicles').addEventListener('click', e => {
        const row = e.target.closest('tr[data-index]');
        if (!row) return;
        selected = Number(row.dataset.index);
        drawMap();
        drawPanels();
    });
    const seekTimeline = e => {
        const [x] = canvasPoint(timeline, e);
        setFrame((x - 6) / (timeline.width - 12) * N - 0.5);
    };
    timeline.addEventListener('mousedown', e => {
        seekTimeline(e);
        const move = ev => seekTimeline(ev);
        window.addEventListener('mousemove', move);
        window.addEventListener('mouseup', () => window.removeEventListener('mousemove', move), {once: true});
    });
    timeline.addEventListener('mousemove', e => {
        const [x] = canvasPoint(timeline, e);
        const f = Math.max(0, Math.min(N - 1, Math.round((x - 6) / (timeline.width - 12) * N - 0.5)));
        const near = [];
        for (let d = -2; d <= 2; ++d) for (const m of marksAt.get(f + d) || []) near.push('frame ' + (f + d) + ': ' + m);
        timeline.title = 'frame ' + f + (near.length ? '\n' + near.join('\n') : '');
    });

    $('play').addEventListener('click', () => setPlaying(!playing));
    $('failure-go').addEventListener('click', () => setFrame(failFrame));
    $('back').addEventListener('click', () => setFrame(frame - 1));
    $('forward').addEventListener('click', () => setFrame(frame + 1));
    $('scrubber').addEventListener('input', e => setFrame(Number(e.target.value)));
    $('fit').addEventListener('click', () => fitTo(streetBox()));
    $('fit-all').addEventListener('click', () => fitTo(allBox()));
    $('zoom-in').addEventListener('click', () => zoom(1.5, map.width / 2, map.height / 2));
    $('zoom-out').addEventListener('click', () => zoom(1 / 1.5, map.width / 2, map.height / 2));
    window.addEventListener('keydown', e => {
        if (e.target && e.target.tagName === 'SELECT') return;
        const big = e.shiftKey ? 10 : 1;
        let used = true;
        if (e.key === ' ') setPlaying(!playing);
        else if (e.key === 'ArrowRight') setFrame(frame + big);
        else if (e.key === 'ArrowLeft') setFrame(frame - big);
        else if (e.key === 'Home') setFrame(0);
        else if (e.key === 'End') setFrame(N - 1);
        else if (e.key === 'f') fitTo(streetBox());
        else if (e.key === 'a') fitTo(allBox());
        else if (e.key === '+' || e.key === '=') zoom(1.5, map.width / 2, map.height / 2);
        else if (e.key === '-') zoom(1 / 1.5, map.width / 2, map.height / 2);
        else used = false;
        if (used) e.preventDefault();
    }, true);
    window.addEventListener('hashchange', () => {
        const f = frameFromHash();
        if (f !== null && f !== frame) setFrame(f, true);
    });

    // ---- Start.
    $('title').textContent = run.title;
    $('description').textContent = run.description;
    // A tuning other than the shipped one, or the shipped one for a plugin
    // that carries none: said under the title, value by value.
    $('tuning').textContent = run.tuning || '';
    $('tuning').hidden = !run.tuning;
    $('frame-count').textContent = String(N);
    $('scrubber').max = String(Math.max(0, N - 1));
    if (N === 0) {
        $('description').textContent = 'This run has no frames.';
        return;
    }
    fitTo(streetBox());
    drawFailurePanel();
    // Opened at the failure, where the run has one (the last frame drawn, for
    // a failure after it), unless the address names a frame.
    if (failure) document.body.dataset.failureFrame = String(failure.frame);
    setFrame(frameFromHash() ?? (failure ? Math.min(failure.frame, N - 1) : 0), true);
    document.body.dataset.ready = '1';
    document.body.dataset.readyMs = String(Math.round(performance.now()));
})();
