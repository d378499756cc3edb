// The two-run page of ./surge diff in headless Chromium, against what the
// differ printed: it opens at the first difference's frame with A shown, the
// difference marked on the timeline; x switches to B at the same frame, whose
// acts there differ from A's as the report says; moving in one run moves the
// other; nothing fetched, no console errors; a screenshot that is a picture.
//
//   node diff_page_test.mjs --diff PROGRAM --sim-a PROGRAM --sim-b PROGRAM --chromium PATH --out DIR --name NAME
//        -- WORLD ARGUMENTS...
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import assert from 'node:assert/strict';
import {openPage, screenshot, countColours, until, commandLine} from './browser.mjs';

const {opts, rest: world, out} = commandLine();
const page = path.join(out, opts.name + '.html');

const diff = spawnSync(opts.diff, ['A', 'B', ...world, '--html', page, '--a', opts['sim-a'], '--b', opts['sim-b']], {encoding: 'utf8'});
assert.equal(diff.status, 1, 'the two differ: ' + diff.stderr);
const report = diff.stdout.split('\n');
const [, F, K] = /^first difference: frame (\d+), call (\d+)$/.exec(report[0]).map(Number);
// The velocities each side wrote there, as the page rounds them.
const written = side => {
    // Each float as the rules write it, its bits beside.
    const float = '([^ ,]+) \\(0x[0-9A-F]{8}\\)';
    const m = new RegExp('^' + side + ': setEntityVelocity\\(\\d+, ' + [float, float, float].join(', ') + '\\)').exec(report[side === 'A' ? 1 : 2]);
    assert.ok(m, 'the first difference is a written velocity: ' + report.slice(0, 3).join(' / '));
    return '(' + m.slice(1).map(v => String(Math.round(Number(v) * 100) / 100)).join(', ') + ')';
};
const frameCount = Number(/in all (\d+) frames|frames\s+(\d+)/.exec(diff.stdout)?.[2] ?? 0);

const tab = await openPage(opts.chromium, 'file://' + page);
// Until the page shows frame f of run (a or b), and both runs' own pages
// have drawn it: the pages' own signals, whatever the machine's speed.
const settle = (f, run) => until(tab, ([f, run]) => {
    const at = id => document.getElementById(id).contentDocument?.body?.dataset.frame === String(f);
    return document.body.dataset.frame === String(f) && document.body.dataset.shown === run && at('run-a') && at('run-b');
}, [f, run]);
await settle(F, 'a');

// The outer page, and each run's own page in its frame.
const state = () => tab.eval(`(() => {
    const inner = id => {
        const f = document.getElementById(id), d = f.contentDocument;
        return {visible: getComputedStyle(f).display !== 'none', frame: Number(d.getElementById('frame-no').textContent),
                acts: [...d.querySelectorAll('#acts li[data-act]')].map(li => li.textContent)};
    };
    return {ready: document.body.dataset.ready, frame: Number(document.body.dataset.frame), shown: document.body.dataset.shown,
            hash: location.hash, verdict: document.getElementById('verdict').textContent, a: inner('run-a'), b: inner('run-b')};
})()`);

test(`${opts.name}: the page opens at the first difference with A shown`, async () => {
    const s = await state();
    assert.equal(s.ready, '1');
    assert.equal(s.verdict, report[0]);
    assert.equal(s.frame, F);
    assert.equal(s.hash, `#frame=${F}&run=a`);
    assert.equal(s.shown, 'a');
    assert.ok(s.a.visible && !s.b.visible, 'A alone shown');
    assert.equal(s.a.frame, F);
    assert.ok(s.a.acts.some(t => t.includes(written('A'))), `A's acts at frame ${F} show ${written('A')}: ${s.a.acts}`);
});

test(`${opts.name}: the first difference is marked on the run's timeline at its frame`, async () => {
    const mark = await tab.eval(`(() => {
        const d = document.getElementById('run-a').contentDocument, t = d.getElementById('timeline'), m = d.getElementById('first-difference');
        if (!m) return null;
        const r = t.getBoundingClientRect(), n = Number(d.getElementById('frame-count').textContent);
        const x = r.left + (6 + (${F} + 0.5) * (t.width - 12) / n) * r.width / t.width;
        return {left: parseFloat(m.style.left) + 1, want: x, top: parseFloat(m.style.top), tTop: r.top};
    })()`);
    assert.ok(mark, 'a mark on the timeline');
    assert.ok(Math.abs(mark.left - mark.want) < 1.5, `mark at x ${mark.left}, the frame at ${mark.want}`);
    assert.ok(Math.abs(mark.top - mark.tTop) < 1.5, 'on the timeline');
});

test(`${opts.name}: x switches to B at the same frame, and B's acts there are its own`, async () => {
    await tab.page.keyboard.press('x');
    await settle(F, 'b');
    let s = await state();
    assert.equal(s.shown, 'b');
    assert.ok(s.b.visible && !s.a.visible, 'B alone shown');
    assert.equal(s.b.frame, F);
    assert.ok(s.b.acts.some(t => t.includes(written('B'))), `B's acts at frame ${F} show ${written('B')}: ${s.b.acts}`);
    assert.notDeepEqual(s.b.acts, s.a.acts);
    // A step in B moves A with it.
    await tab.eval(`document.getElementById('run-b').contentDocument.getElementById('forward').click()`);
    await settle(F + 1, 'b');
    s = await state();
    assert.equal(s.frame, F + 1);
    assert.equal(s.a.frame, F + 1);
    assert.equal(s.hash, `#frame=${F + 1}&run=b`);
    await tab.eval(`document.getElementById('show-a').click()`);
    await settle(F + 1, 'a');
    s = await state();
    assert.equal(s.shown, 'a');
    assert.equal(s.a.frame, F + 1);
});

test(`${opts.name}: nothing comes from the network and the console has no errors`, async () => {
    const foreign = tab.requests.filter(u => !u.startsWith('file://') && !u.startsWith('data:') && u !== 'about:blank' && u !== 'about:srcdoc');
    assert.deepEqual(foreign, []);
    assert.doesNotMatch(fs.readFileSync(page, 'utf8'), /<(script|link|img|iframe)[^>]+(src|href)=/i);
    assert.deepEqual(tab.errors, []);
});

test(`${opts.name}: a screenshot of B at the first difference is a real picture`, async () => {
    await tab.eval(`document.getElementById('show-b').click(); location.hash; 0`);
    await tab.eval(`document.getElementById('run-b').contentWindow.location.hash = '#frame=${F}'`);
    await settle(F, 'b');
    const shot = await screenshot(tab);
    const file = path.join(out, opts.name + '.png');
    fs.writeFileSync(file, shot.file);
    const png = shot.png;
    const colours = countColours(png, {x: 0, y: 0, width: png.width, height: png.height});
    assert.ok(colours.size > 60, `${colours.size} colours: blank?`);
    console.log(`# screenshot: ${file} (${frameCount || '?'} frames)`);
});

test.after(async () => {
    await tab.close();
});
