// Opens a page written by the simulator in headless Chromium and checks what
// a person would see against the trace and the summary of the same run: the
// marks on the vehicles and the totals at given frames (#frame=N), stepping,
// no network, no console errors, and a screenshot that is a real picture.
//
//   node browser_test.mjs --sim PROGRAM --chromium PATH --out DIR --name NAME
//        [--screenshot-frame N] [--failing 1] -- SIMULATOR ARGUMENTS...
//
// With --failing the run is one that --check fails (status 1): the page
// must then show the failure, its entities and its frame.
//
// The browser is Debian's Chromium, driven by playwright-core (browser.mjs).
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import assert from 'node:assert/strict';
import {openPage, screenshot, countColours, near, untilFrame, withPage, labelsOf, commandLine} from './browser.mjs';

const {opts, rest: simArgs, out} = commandLine();
const page = path.join(out, opts.name + '.html'), trace = path.join(out, opts.name + '.jsonl');

// ---- The run: one simulator run writes the trace, the summary and the page.
const sim = spawnSync(opts.sim, [...simArgs, '--trace', trace, '--html', page], {encoding: 'utf8'});
if (sim.status !== (opts.failing ? 1 : 0)) throw new Error('the simulator ended with status ' + sim.status + ': ' + sim.stderr);
// What --check said, read here apart from the page's own reading of it; a
// handle in hex or in decimal, and why first when the rules made a choice.
const checked = opts.failing && /--check: \(frame (\d+), call (\d+)\) ((?:.*: )?expected (\w+)\((0x[0-9A-F]+|-?\d+)[^)]*\) \((.*)\), got (\w+)\((0x[0-9A-F]+|-?\d+).*)$/m.exec(sim.stderr);
if (opts.failing && !checked) throw new Error('no failure of --check to show: ' + sim.stderr);

// What the trace says the plugin did in each frame.
function expectedFrames() {
    const frames = new Map();
    let natives = [];
    let frame = 0;
    const flush = () => {
        const acts = {'speed-up': [], 'throw': [], 'engine cut': [], 'launch': []};
        natives.forEach((c, i) => {
            const handle = c.args.length ? Number(BigInt.asIntN(32, BigInt(c.args[0]))) : 0;
            if (c.name === 'setEngineHealth') acts['engine cut'].push(handle);
            if (c.name !== 'setEntityVelocity' || i === 0) return;
            const before = natives[i - 1].name, twoBefore = i >= 2 ? natives[i - 2].name : '';
            if (before === 'entityHealth') acts['launch'].push(handle);
            else if (before === 'entityVelocity' && twoBefore === 'isOnAllWheels') acts['throw'].push(handle);
            else if (before === 'entityVelocity') acts['speed-up'].push(handle);
        });
        frames.set(frame, {effect: natives.length > 0, acts});
        natives = [];
    };
    for (const line of fs.readFileSync(trace, 'utf8').split('\n')) {
        if (!line) continue;
        const c = JSON.parse(line);
        if (c.fn === 'native') natives.push(c);
        if (c.fn === 'scriptWait') {
            frame = c.frame;
            flush();
        }
    }
    return frames;
}
const expected = expectedFrames();

// The summary table: "start[-end] on|off tracked speed-ups throws cuts launches".
const summaryRows = [];
let runTotals = null;
for (const line of sim.stdout.split('\n')) {
    const m = /^(\d+)(?:-(\d+))?\s+(on|off)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)/.exec(line);
    if (m) summaryRows.push({from: +m[1], to: m[2] ? +m[2] : +m[1], tracked: +m[4], s: +m[5], t: +m[6], c: +m[7], l: +m[8]});
    const t = /^total: (\d+) frames?, effect on in (\d+); (\d+) speed-ups?, (\d+) throws?, (\d+) engine cuts?, (\d+) launch/.exec(line);
    if (t) runTotals = {s: +t[3], t: +t[4], c: +t[5], l: +t[6]};
}
const summaryAt = f => summaryRows.find(r => r.from <= f && f <= r.to);
const frameCount = expected.size;


// The page's visible state: the frame, the marks and the totals.
const readState = `(() => {
    const acts = {'speed-up': [], 'throw': [], 'engine cut': [], 'launch': []};
    for (const li of document.querySelectorAll('#acts li[data-act]')) acts[li.dataset.act].push(Number(li.dataset.handle));
    const total = (name, scope) => Number(document.querySelector('#totals [data-total="' + name + '"][data-scope="' + scope + '"]').textContent);
    const marked = {};  // every entity in the list, with what was done to it
    for (const row of document.querySelectorAll('#vehicles tr[data-handle]'))
        marked[row.dataset.handle] = row.dataset.acts ? row.dataset.acts.split(' ') : [];
    return {
        frame: Number(document.getElementById('frame-no').textContent),
        hash: location.hash,
        effect: document.getElementById('effect-state').dataset.effect,
        acts, marked,
        tracked: total('tracked', 'frame'),
        frameTotals: {s: total('speed-ups', 'frame'), t: total('throws', 'frame'), c: total('engine-cuts', 'frame'), l: total('launches', 'frame')},
        runTotals: {s: total('speed-ups', 'run'), t: total('throws', 'run'), c: total('engine-cuts', 'run'), l: total('launches', 'run')}
    };
})()`;

function checkFrame(state, f) {
    const want = expected.get(f), row = summaryAt(f);
    assert.equal(state.frame, f, 'the frame shown');
    assert.equal(state.effect, want.effect ? 'on' : 'off', `frame ${f}: effect`);
    for (const kind of Object.keys(want.acts))
        assert.deepEqual([...state.acts[kind]].sort((a, b) => a - b), [...want.acts[kind]].sort((a, b) => a - b), `frame ${f}: ${kind}`);
    // The entity list marks the same vehicles, among those in the world.
    for (const kind of ['speed-up', 'throw', 'engine cut', 'launch']) {
        const listed = Object.entries(state.marked).filter(([, a]) => a.includes(kind.replace(' ', '-'))).map(([h]) => Number(h));
        const inWorld = want.acts[kind].filter(h => String(h) in state.marked);
        assert.deepEqual(listed.sort((a, b) => a - b), [...new Set(inWorld)].sort((a, b) => a - b), `frame ${f}: ${kind} in the list`);
    }
    assert.deepEqual(state.frameTotals, {s: row.s, t: row.t, c: row.c, l: row.l}, `frame ${f}: the frame's totals`);
    assert.equal(state.tracked, row.tracked, `frame ${f}: tracked`);
    assert.deepEqual(state.runTotals, runTotals, 'the run\'s totals');
}

// Frames worth looking at: the first of each kind of act, the edges, and the
// frames the caller names.
function framesToCheck() {
    const picks = new Set([0, frameCount - 1, Math.floor(frameCount / 2)]);
    for (const kind of ['speed-up', 'throw', 'engine cut', 'launch']) {
        const hit = [...expected].find(([, e]) => e.acts[kind].length);
        if (hit) picks.add(hit[0]);
    }
    if (opts['screenshot-frame']) picks.add(Number(opts['screenshot-frame']));
    return [...picks].sort((a, b) => a - b);
}


// ---- The tests.
const url = 'file://' + page;
const first = framesToCheck();
const tab = await openPage(opts.chromium, url + '#frame=' + first[0]);
console.log(`# ${opts.name}: ${fs.statSync(page).size} bytes, ${frameCount} frames, drawn ${await tab.eval("document.body.dataset.readyMs")} ms after the page started loading`);

test(`${opts.name}: the page shows what the trace says at each frame`, async () => {
    checkFrame(await tab.eval(readState), first[0]);
    for (const f of first.slice(1)) {
        await tab.eval(`location.hash = '#frame=${f}'`);
        await untilFrame(tab, f);
        checkFrame(await tab.eval(readState), f);
    }
});

test(`${opts.name}: stepping forward and back changes the frame and the address`, async () => {
    const start = Math.min(3, frameCount - 2);
    await tab.eval(`location.hash = '#frame=${start}'`);
    await untilFrame(tab, start);
    // A key, and the frame it should lead to: waited for, and then checked.
    const key = async (key, want) => {
        await tab.page.keyboard.press(key);
        await untilFrame(tab, want);
        return tab.eval(readState);
    };
    let s = await key('ArrowRight', start + 1);
    assert.equal(s.frame, start + 1);
    checkFrame(s, start + 1);
    assert.equal(s.hash, `#frame=${start + 1}`);
    s = await key('ArrowLeft', start);
    assert.equal(s.frame, start);
    checkFrame(s, start);
    await tab.eval(`document.getElementById('forward').click()`);
    s = await tab.eval(readState);
    assert.equal(s.frame, start + 1, 'the forward button');
    await tab.eval(`document.getElementById('back').click(); document.getElementById('back').click()`);
    assert.equal((await tab.eval(readState)).frame, start - 1, 'the back button');
    // What playing costs: each step draws the map, side view, timeline and panels.
    const steps = Math.min(100, frameCount - start);
    const ms = await tab.eval(`(() => {
        const t0 = performance.now();
        for (let i = 0; i < ${steps}; ++i) window.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowRight'}));
        return (performance.now() - t0) / ${steps};
    })()`);
    assert.equal((await tab.eval(readState)).frame, Math.min(frameCount - 1, start - 1 + steps));
    console.log(`# ${opts.name}: ${ms.toFixed(2)} ms to draw a frame`);
});

test(`${opts.name}: the vehicle panel tells what was done to the vehicle clicked`, async () => {
    // The frame with the most kinds of act on one vehicle (a ground vehicle
    // sped up and thrown, where there is one), and that vehicle.
    let best = null;
    for (const [f, e] of expected) {
        const per = new Map();
        for (const [kind, handles] of Object.entries(e.acts))
            if (kind !== 'launch') for (const h of handles) per.set(h, [...(per.get(h) || []), kind]);
        for (const [h, kinds] of per) if (!best || kinds.length > best.kinds.length) best = {f, h, kinds};
    }
    assert.ok(best, 'the run does something to a vehicle');
    await tab.eval(`location.hash = '#frame=${best.f}'`);
    await untilFrame(tab, best.f);
    const clicked = await tab.eval(`(() => {
        const row = document.querySelector('#vehicles tr[data-handle="${best.h}"]');
        if (!row) return null;
        row.click();
        const info = document.getElementById('vehicle-info');
        const cells = {};
        for (const tr of info.querySelectorAll('tr')) cells[tr.cells[0].textContent] = tr.cells[1].textContent;
        return {handle: info.dataset.handle, cells};
    })()`);
    assert.ok(clicked, `vehicle ${best.h} is listed at frame ${best.f}`);
    assert.equal(clicked.handle, String(best.h));
    assert.deepEqual(clicked.cells['the plugin'].split(', ').sort(), [...best.kinds].sort());
    for (const field of ['kind', 'health', 'velocity before', 'velocity after', 'note']) assert.ok(field in clicked.cells, field);
    assert.match(clicked.cells.health, /^\d+ of \d+$/);
});

test(`${opts.name}: nothing comes from the network and the console has no errors`, async () => {
    const foreign = tab.requests.filter(u => !u.startsWith('file://') && !u.startsWith('data:') && u !== 'about:blank');
    assert.deepEqual(foreign, []);
    const html = fs.readFileSync(page, 'utf8');
    assert.doesNotMatch(html, /<(script|link|img|iframe)[^>]+(src|href)=/i, 'no external script, style or image');
    assert.doesNotMatch(html, /@import|url\(\s*['"]?(https?:|\/\/)/i, 'no fetched style');
    assert.deepEqual(tab.errors, []);
});

if (opts['screenshot-frame']) {
    test(`${opts.name}: a screenshot at frame ${opts['screenshot-frame']} is a real picture`, async () => {
        await tab.eval(`location.hash = '#frame=${opts['screenshot-frame']}'`);
        await untilFrame(tab, Number(opts['screenshot-frame']));
        const shot = await screenshot(tab);
        const file = path.join(out, opts.name + '.png');
        fs.writeFileSync(file, shot.file);
        const png = shot.png;
        const rectOf = id => tab.eval(`(() => { const r = document.getElementById('${id}').getBoundingClientRect();
            return {x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height)}; })()`);
        const mapColours = countColours(png, await rectOf('map'));
        assert.ok(mapColours.size > 40, `the map has ${mapColours.size} colours: blank?`);
        const want = frameState => ({ground: '#2f6fdf', own: '#f1b800', speedUp: frameState.s ? '#1f9d55' : null,
                                     thrown: frameState.t ? '#ef7d00' : null, cut: frameState.c ? '#e0281b' : null});
        const state = await tab.eval(readState);
        for (const [name, hex] of Object.entries(want(state.frameTotals)))
            if (hex) assert.ok(near(mapColours, hex) >= 20, `the map shows ${name} (${hex}): ${near(mapColours, hex)} pixels`);
        const timelineColours = countColours(png, await rectOf('timeline'));
        assert.ok(near(timelineColours, '#fde9b6', 2) > 500, 'the timeline shades the frames with the effect on');
        console.log(`# screenshot: ${file}`);
    });
}

if (opts.failing) {
    const [, frameText, callText, message, expectedName, expectedArg, , madeName, madeArg] = checked;
    const failFrame = Number(frameText);
    const handle = text => Number(BigInt.asIntN(32, BigInt(text)));
    const named = [...new Set([handle(expectedArg), handle(madeArg)])];
    // The message as the page writes it: every handle in decimal.
    const decimal = text => text.replace(/\b(\w+)\((0x[0-9A-F]+)(?=[,)])/g, (all, fn, hex) =>
        /^(localCharacter|isHelicopterModel|isPlaneModel|scriptRegister)$/.test(fn) ? all : fn + '(' + handle(hex));
    const readFailure = `(() => {
        const panel = document.getElementById('failure-panel');
        const cells = {};
        for (const tr of panel.querySelectorAll('tr[data-field]')) cells[tr.dataset.field] = tr.cells[1].textContent;
        return {hidden: panel.hidden, frame: panel.dataset.frame, call: panel.dataset.call, cells,
                shown: Number(document.body.dataset.frame), failureFrame: document.body.dataset.failureFrame,
                rule: document.getElementById('failure-rule').hidden ? null :
                      {id: document.getElementById('failure-rule-id').textContent, requires: document.getElementById('failure-requires').textContent},
                panelText: panel.textContent,
                named: [...document.querySelectorAll('#vehicles tr[data-failure="named"]')].map(r => Number(r.dataset.handle)),
                inList: [...document.querySelectorAll('#vehicles tr[data-handle]')].map(r => Number(r.dataset.handle)),
                actItems: [...document.querySelectorAll('#acts li.failure')].map(li => li.textContent),
                data: JSON.parse(document.getElementById('run-data').textContent).failure};
    })()`;
    // No handle of an entity's call in hex: the form the map and the list use.
    const noHexHandle = (text, what) => assert.doesNotMatch(text,
        /\b(entity\w+|setEntityVelocity|setEngineHealth|isOnAllWheels|isCharacterInAnyVehicle|vehicleOfCharacter|nearbyVehicles|seatCheck|seatOccupant)\(0x/, what);

    test(`${opts.name}: the page opens at the failing frame and shows the rule, the call expected and the call made`, async () => {
        await withPage(opts.chromium, url, async fresh => {
            const s = await fresh.eval(readFailure);
            assert.equal(s.shown, failFrame, 'opened at the failing frame, from its own data');
            assert.equal(s.failureFrame, frameText);
            assert.equal(s.hidden, false);
            assert.deepEqual([s.frame, s.call], [frameText, callText]);
            // The rule and its sentence where the record names them; until
            // then no line for them, and no row without a value.
            const record = s.data.record;
            assert.ok(record, 'the record is in the page');
            assert.equal(record.message, message, 'whole, as the checker made it');
            if (record.rule) assert.deepEqual(s.rule, {id: record.rule, requires: record.requires});
            else assert.equal(s.rule, null);
            for (const [field, text] of Object.entries(s.cells)) assert.notEqual(text.trim(), '', `the row ${field} says something`);
            assert.doesNotMatch(s.panelText, /\u2014/, 'no row left with a dash');
            const shownArg = String(handle(expectedArg)), madeShown = String(handle(madeArg));
            assert.match(s.cells.expected, new RegExp('^' + expectedName + '\\(' + shownArg + '\\b'));
            assert.match(s.cells.made, new RegExp('^' + madeName + '\\(' + madeShown + '\\b'));
            assert.equal(s.cells['the checker'], decimal(message));
            noHexHandle(s.panelText, 'the failure panel');
            assert.equal(s.actItems.length, 1, 'the failure among the frame\'s acts');
            assert.match(s.actItems[0], new RegExp('^rules broken at call ' + callText + '( \\([\\w.-]+\\))?: expected ' + expectedName + '\\(' + shownArg));
            noHexHandle(s.actItems[0], 'the frame\'s acts');
            // The entities it names are marked in the list, those in the world at least.
            assert.deepEqual(s.named.sort((a, b) => a - b), named.filter(h => s.inList.includes(h)).sort((a, b) => a - b));
            assert.ok(s.named.length > 0, 'an entity the failure names is in the world');
            for (const h of named) assert.match(s.cells.entities, new RegExp('(^|, )' + h + '\\b'));
            // And on the map: each with a label that says so.
            const labels = await labelsOf(fresh);
            for (const h of named.filter(h => s.inList.includes(h)))
                assert.ok(labels.shown.some(l => l.handle === h && / failure$/.test(l.text)), `${h} labelled on the map: ${JSON.stringify(labels.shown)}`);
            // Elsewhere the panel stays, the frame's act does not.
            const other = failFrame > 0 ? failFrame - 1 : failFrame + 1;
            await fresh.eval(`location.hash = '#frame=${other}'`);
            await untilFrame(fresh, other);
            const away = await fresh.eval(readFailure);
            assert.deepEqual([away.shown, away.hidden, away.actItems], [other, false, []]);
            assert.ok(!(await labelsOf(fresh)).shown.some(l => / failure$/.test(l.text)), 'no failure label at another frame');
            await fresh.eval(`document.getElementById('failure-go').click()`);
            assert.equal((await fresh.eval(readFailure)).shown, failFrame, 'the button goes back to it');
            assert.deepEqual(fresh.errors, []);
        });
    });

    // The same page with its record filled as the rules fill it: a rule id,
    // its sentence, the calls decoded and entities of its own (one the
    // message does not name), which the page then shows and marks.
    test(`${opts.name}: a record that names its rule and entities is shown as it says`, async () => {
        const html = fs.readFileSync(page, 'utf8');
        const open = '<script type="application/json" id="run-data">', at = html.indexOf(open) + open.length;
        const close = html.indexOf('</script>', at);
        const data = JSON.parse(html.slice(at, close));
        const inList = await withPage(opts.chromium, url, async tab => (await tab.eval(readFailure)).inList);
        const other = inList.find(h => !named.includes(h));
        assert.ok(other !== undefined, 'an entity the message does not name');
        const call = (fn, text) => ({fn, args: [{kind: 'handle', text: String(other), bits: '0x' + other.toString(16).padStart(16, '0')}], result: [], text});
        Object.assign(data.failure.record, {rule: 'test.rule', requires: 'A rule\'s one sentence, <as> the model words it.',
            entities: [other], why: 'the handle was ' + other + '; the walk names ' + named[0],
            expected: call('entityModel', 'entityModel(' + other + ')'), got: call(madeName, madeName + '(' + other + ', 0)')});
        const filled = path.join(out, opts.name + '-record.html');
        fs.writeFileSync(filled, html.slice(0, at) + JSON.stringify(data).replace(/</g, '\\u003c') + html.slice(close));
        await withPage(opts.chromium, 'file://' + filled, async tab => {
            const s = await tab.eval(readFailure);
            assert.equal(s.shown, failFrame);
            assert.deepEqual(s.rule, {id: 'test.rule', requires: 'A rule\'s one sentence, <as> the model words it.'});
            assert.equal(s.cells.expected, 'entityModel(' + other + ')');
            assert.equal(s.cells.made, madeName + '(' + other + ', 0)');
            assert.equal(s.cells.why, data.failure.record.why);
            assert.equal(s.cells.entities, String(other));
            assert.deepEqual(s.named, [other], 'the record\'s entities marked in the list, and only they');
            assert.match(s.actItems[0], /^rules broken at call \d+ \(test\.rule\): expected entityModel\(/);
            const labels = await labelsOf(tab);
            assert.ok(labels.shown.some(l => l.handle === other && / failure$/.test(l.text)), 'and on the map');
            assert.ok(!labels.shown.some(l => named.includes(l.handle) && / failure$/.test(l.text)), 'not the message\'s');
            const shot = await screenshot(tab);
            fs.writeFileSync(path.join(out, opts.name + '-record.png'), shot.file);
            assert.deepEqual(tab.errors, []);
        });
    });

    test(`${opts.name}: the map rings what the failure names and the timeline marks its frame`, async () => {
        const colours = async f => {
            await tab.eval(`location.hash = '#frame=${f}'`);
            await untilFrame(tab, f);
            const shot = await screenshot(tab), png = shot.png;
            const rectOf = id => tab.eval(`(() => { const r = document.getElementById('${id}').getBoundingClientRect();
                return {x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height)}; })()`);
            const timeline = await rectOf('timeline');
            // The strip of the timeline around the failing frame's place.
            const x = await tab.eval(`6 + (${failFrame} + 0.5) * (document.getElementById('timeline').width - 12) / ${frameCount}`);
            const strip = {x: timeline.x + Math.max(0, Math.round(x) - 4), y: timeline.y, width: 9, height: timeline.height};
            return {shot, map: countColours(png, await rectOf('map')), strip: countColours(png, strip)};
        };
        const other = failFrame > 0 ? failFrame - 1 : failFrame + 1;
        const at = await colours(failFrame), away = await colours(other);
        fs.writeFileSync(path.join(out, opts.name + '-failure.png'), at.shot.file);
        assert.ok(near(at.map, '#00a8cc') >= 30, `the ring at the failing frame: ${near(at.map, '#00a8cc')} pixels`);
        assert.ok(near(away.map, '#00a8cc') < 5, 'no ring at another frame');
        assert.ok(near(at.strip, '#00a8cc') >= 20, 'the failing frame marked on the timeline');
        assert.ok(near(away.strip, '#00a8cc') >= 20, 'and the mark stays while another frame is shown');
        console.log(`# failure screenshot: ${path.join(out, opts.name + '-failure.png')}`);
    });
}

test.after(async () => {
    await tab.close();
});
