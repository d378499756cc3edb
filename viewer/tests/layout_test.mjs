// The page's layout in headless Chromium, on a crowded fixed world: no two
// labels on the map meet, none covers the buttons or the inset, each entity
// has its label or is said to be left out (and shows it when pointed at);
// and in a window 900 px wide the legend, the views and the page fit.
//
//   node layout_test.mjs --sim PROGRAM --chromium PATH --out DIR --name NAME -- SIMULATOR ARGUMENTS...
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import assert from 'node:assert/strict';
import {withPage, labelsOf, screenshot, until, untilFrame, commandLine} from './browser.mjs';

const {opts, rest: simArgs, out} = commandLine();
const page = path.join(out, opts.name + '.html');
const sim = spawnSync(opts.sim, [...simArgs, '--html', page], {encoding: 'utf8'});
if (sim.status !== 0) throw new Error('the simulator ended with status ' + sim.status + ': ' + sim.stderr);
const frames = Number(/^total: (\d+) frames?/m.exec(sim.stdout)?.[1]);
if (!(frames > 2)) throw new Error('no run to look at: ' + sim.stdout);
const url = 'file://' + page;

const meet = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
const box = l => `"${l.text}" at ${l.x},${l.y} ${l.w}x${l.h}`;
// The handles the entity list has at the frame shown: every one of them is
// drawn on the map (the crowded world has no entity that is not a number).
const listed = tab => tab.eval(`[...document.querySelectorAll('#vehicles tr[data-handle]')].map(r => Number(r.dataset.handle))`);

async function checkLabels(tab, f) {
    const {shown, left, keepOut} = await labelsOf(tab);
    const size = await tab.eval(`[document.getElementById('map').width, document.getElementById('map').height]`);
    for (const l of shown) {
        assert.ok(l.w > 0 && l.h > 0, `frame ${f}: ${box(l)} has a size`);
        assert.ok(l.x >= 0 && l.y >= 0 && l.x + l.w <= size[0] && l.y + l.h <= size[1], `frame ${f}: ${box(l)} on the map`);
        for (const k of keepOut) assert.ok(!meet(l, k), `frame ${f}: ${box(l)} covers ${JSON.stringify(k)}`);
    }
    for (let i = 0; i < shown.length; ++i)
        for (let j = i + 1; j < shown.length; ++j)
            assert.ok(!meet(shown[i], shown[j]), `frame ${f}: ${box(shown[i])} meets ${box(shown[j])}`);
    // Each entity once: labelled, or left out and said so.
    const labelled = [...shown, ...left].filter(l => l.handle !== null).map(l => l.handle);
    assert.deepEqual([...labelled].sort((a, b) => a - b), (await listed(tab)).sort((a, b) => a - b), `frame ${f}: every entity's label`);
    const said = await tab.eval(`document.getElementById('labels-left').textContent`);
    const out = left.filter(l => l.handle !== null).length;
    if (out) assert.match(said, new RegExp('^' + out + ' labels? left out'));
    else assert.equal(said, '');
    return {shown, left};
}

test(`${opts.name}: no two labels on the map meet, and what is left out shows when pointed at`, async () => {
    await withPage(opts.chromium, url, async tab => {
        let moved = 0, leftOut = 0;
        for (const f of [0, Math.floor(frames / 2), frames - 1]) {
            await tab.eval(`location.hash = '#frame=${f}'`);
            await untilFrame(tab, f);
            const {shown, left} = await checkLabels(tab, f);
            assert.ok(shown.filter(l => l.handle !== null).length >= 20, `frame ${f}: a crowd labelled (${shown.length})`);
            moved += shown.filter(l => l.place > 0).length;
            leftOut += left.filter(l => l.handle !== null).length;
        }
        // The world is crowded enough that labels had to move, and some be left out.
        assert.ok(moved > 0, 'labels set elsewhere than their first place');
        assert.ok(leftOut > 0, 'a label left out');
        // Pointed at, a label left out is shown, and the rest still keep apart:
        // one whose entity stands apart from the others, to point at it alone.
        const f = frames - 1;
        const {shown, left} = await labelsOf(tab);
        const points = [...shown, ...left].filter(l => l.handle !== null);
        const target = left.find(l => l.handle !== null && points.every(p => p === l || Math.hypot(p.ax - l.ax, p.ay - l.ay) >= 2));
        assert.ok(target, 'a label left out whose entity can be pointed at: ' + JSON.stringify(left));
        const at = await tab.eval(`(() => { const r = document.getElementById('map').getBoundingClientRect(), m = document.getElementById('map');
            return [r.left + ${target.ax} * r.width / m.width, r.top + ${target.ay} * r.height / m.height]; })()`);
        await tab.page.mouse.move(at[0], at[1]);
        await until(tab, h => document.getElementById('vehicle-info').dataset.handle === String(h), target.handle);
        const pointed = await labelsOf(tab);
        assert.ok(pointed.shown.some(l => l.handle === target.handle), `the label of ${target.handle}, pointed at, is shown`);
        assert.ok(!pointed.left.some(l => l.handle === target.handle));
        await tab.page.mouse.move(1, 1);
        await until(tab, () => document.getElementById('vehicle-info').dataset.handle === undefined);
        await checkLabels(tab, f);
        fs.writeFileSync(path.join(out, opts.name + '.png'), (await screenshot(tab)).file);
        assert.deepEqual(tab.errors, []);
    });
});

test(`${opts.name}: in a window 900 px wide the legend, the views and the page fit`, async () => {
    await withPage(opts.chromium, url + '#frame=' + (frames - 1), async tab => {
        const fits = await tab.eval(`(() => {
            const right = el => el.getBoundingClientRect().right;
            return {legend: right(document.getElementById('legend')),
                    items: Math.max(...[...document.querySelectorAll('#legend li')].map(right)),
                    views: Math.max(...['map', 'side', 'timeline', 'controls'].map(id => right(document.getElementById(id)))),
                    page: document.documentElement.scrollWidth, width: innerWidth};
        })()`);
        assert.equal(fits.width, 900);
        assert.ok(fits.legend <= 900, `the legend ends at ${fits.legend} px`);
        assert.ok(fits.items <= 900, `the legend's last item ends at ${fits.items} px`);
        assert.ok(fits.views <= 900, `the views end at ${fits.views} px`);
        assert.ok(fits.page <= 900, `the page is ${fits.page} px wide`);
        // The map drawn smaller keeps its labels apart, as drawn.
        await checkLabels(tab, frames - 1);
        fs.writeFileSync(path.join(out, opts.name + '-900.png'), (await screenshot(tab)).file);
        assert.deepEqual(tab.errors, []);
    }, {width: 900, height: 1000});
});
