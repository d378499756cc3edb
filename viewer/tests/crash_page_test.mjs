// The page of a run in which the plugin itself failed (a crash, its stack
// guard, a bound): it opens at the frame that never gave control back and
// says what ended it, after which call, on the timeline and in the frame's
// acts as well as in its panel.
//
//   node crash_page_test.mjs --chromium PATH --out DIR --name NAME [--plugins FOLDER --plugin FILE.asi]
//        [--report REGEXP] -- COMMAND ARGUMENTS...
//
// COMMAND ARGUMENTS run the simulator (under Wine, where a crash ends a run
// with a message); --trace and --html are added. With --plugin, that file of
// FOLDER is copied into DIR and an argument PLUGIN stands for the copy (as
// Z:PATH): the end-to-end tests look for what is left of their runs by the
// path of the build's faulty plugins, which no process of this test names.
// With --report (a sanitizer's failure), the panel shows the report's first
// lines, which the expression matches; without, it shows none.
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import assert from 'node:assert/strict';
import {withPage, screenshot, countColours, near, untilFrame, commandLine} from './browser.mjs';

const {opts, rest, out} = commandLine();
const copy = opts.plugin ? path.join(out, opts.name + '-' + opts.plugin) : null;
if (copy) fs.copyFileSync(path.join(opts.plugins, opts.plugin), copy);
const [command, ...args] = rest.map(a => (copy && a === 'PLUGIN' ? 'Z:' + copy : a));
const page = path.join(out, opts.name + '.html'), trace = path.join(out, opts.name + '.jsonl');

const sim = spawnSync(command, [...args, '--trace', trace, '--html', page], {encoding: 'utf8', timeout: 120000});
if (sim.status !== 1) throw new Error('the run was to fail with status 1, not ' + sim.status + ': ' + sim.stderr);
const said = /^surge sim: (.* \(frame (\d+)\))$/m.exec(sim.stderr);
if (!said) throw new Error('the run did not say how it failed: ' + sim.stderr);
const [, message, frameText] = said;
const failFrame = Number(frameText);
// The calls of the failing frame, as the trace has them: the last one made.
const records = fs.readFileSync(trace, 'utf8').split('\n').filter(Boolean).map(l => JSON.parse(l));
const inFrame = records.filter(c => c.frame === failFrame && c.fn !== 'scriptRegister' && c.fn !== 'end' && c.fn !== 'tuning');
// The end record, last, says the run failed in that frame.
const end = records.at(-1);
if (end.fn !== 'end' || end.reason !== 'failed' || end.frame !== failFrame)
    throw new Error('the trace does not end with the failure in frame ' + failFrame + ': ' + JSON.stringify(end));
if (inFrame.some(c => c.fn === 'scriptWait')) throw new Error('the failing frame gave control back: ' + trace);
const lastName = inFrame.length ? (inFrame.at(-1).fn === 'native' ? inFrame.at(-1).name : inFrame.at(-1).fn) : null;

const read = `(() => {
    const panel = document.getElementById('failure-panel');
    const cells = {};
    for (const tr of panel.querySelectorAll('tr[data-field]')) cells[tr.dataset.field] = tr.cells[1].textContent;
    return {hidden: panel.hidden, frame: panel.dataset.frame, call: panel.dataset.call, cells,
            title: document.getElementById('failure-title').textContent,
            place: document.getElementById('failure-place').textContent,
            shown: Number(document.body.dataset.frame),
            actItems: [...document.querySelectorAll('#acts li.failure')].map(li => li.textContent),
            marks: document.getElementById('frame-marks').textContent,
            rule: document.getElementById('failure-rule').hidden ? null : document.getElementById('failure-rule-id').textContent,
            record: JSON.parse(document.getElementById('run-data').textContent).failure.record};
})()`;

test(`${opts.name}: the page opens at the frame the plugin failed in and says what ended it`, async () => {
    await withPage(opts.chromium, 'file://' + page, async tab => {
        const s = await tab.eval(read);
        assert.equal(s.shown, failFrame, 'opened at the failing frame');
        assert.equal(s.hidden, false);
        assert.equal(s.title, 'The plugin failed');
        assert.deepEqual([s.frame, s.call], [frameText, String(inFrame.length)]);
        const after = inFrame.length ? 'after call ' + inFrame.length + ' of the frame' : 'before its first call of the frame';
        assert.equal(s.place, 'frame ' + failFrame + ', ' + after);
        assert.equal(s.cells.failure, message);
        if (lastName) assert.match(s.cells['last call'], new RegExp('^' + lastName + '\\b'));
        else assert.equal(s.cells['last call'], 'none');
        assert.deepEqual(s.actItems, ['the plugin failed ' + after + (s.rule ? ' (' + s.rule + ')' : '') + ': ' + message]);
        assert.match(s.marks, new RegExp('the plugin failed here, ' + after));
        // The rules' words are not used for it: a rule, where its record names
        // one, is the run's own.
        if (s.record && s.record.rule) assert.deepEqual([s.rule, s.record.rule.startsWith('run.')], [s.record.rule, true]);
        else assert.equal(s.rule, null);
        if (opts.report) assert.match(s.cells.report ?? '', new RegExp(opts.report));
        else assert.equal(s.cells.report, undefined);

        // The timeline marks the frame; another frame has no act of it.
        const shot = await screenshot(tab);
        fs.writeFileSync(path.join(out, opts.name + '.png'), shot.file);
        const rect = await tab.eval(`(() => { const r = document.getElementById('timeline').getBoundingClientRect();
            return {x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height)}; })()`);
        const frames = await tab.eval('document.getElementById("scrubber").max');
        const x = await tab.eval(`6 + (${failFrame} + 0.5) * (document.getElementById('timeline').width - 12) / ${Number(frames) + 1}`);
        const strip = {x: rect.x + Math.max(0, Math.round(x) - 4), y: rect.y, width: 9, height: rect.height};
        assert.ok(near(countColours(shot.png, strip), '#00a8cc') >= 20, 'the failing frame marked on the timeline');
        if (failFrame > 0) {
            await tab.eval(`location.hash = '#frame=${failFrame - 1}'`);
            await untilFrame(tab, failFrame - 1);
            assert.deepEqual((await tab.eval(read)).actItems, []);
        }
        assert.deepEqual(tab.errors, []);
        assert.deepEqual(tab.requests.filter(u => !u.startsWith('file://')), [], 'no request to the network');
    });
});
