// The campaign of hunt.yml, run here as the forge would run it: its jobs in
// the order of their needs, each in a folder of its own, the shard job once
// for each entry of the matrix that its plan printed, every run: step
// through bash as written (./surge being this checkout's), the artifacts
// moved between the folders as upload-artifact and download-artifact move
// them. The inputs are small: two shards of a few seeds of few frames, the
// eighth seed on the sanitized native build as a default hunt has it. Then
// the merge job once more, over the same folders but for a finding in one.
//
//   node campaign_test.mjs --build BUILD_DIR --work DIR
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {spawnSync} from 'node:child_process';
import {ROOT, FOLDER, readWorkflow} from './workflows.mjs';

const argv = process.argv.slice(2);
const opts = {};
for (let i = 0; i < argv.length; i += 2) opts[argv[i].replace(/^--/, '')] = argv[i + 1];
const INPUTS = {seeds: '1-8', frames: '40', shards: '2'};
const STEP_SECONDS = 300;

// The expressions the workflow holds: ${{ ... }} of inputs (with a default
// after ||), matrix, steps' and needs' outputs, fromJSON. Anything else
// fails the test, so that the workflow cannot grow what this run ignores.
function evaluate(expression, context) {
    const e = expression.trim();
    let m;
    if ((m = /^fromJSON\((.*)\)$/.exec(e))) return JSON.parse(evaluate(m[1], context));
    if ((m = /^inputs\.([a-z_]+)(?:\s*\|\|\s*'([^']*)')?$/.exec(e))) return context.inputs[m[1]] || (m[2] ?? '');
    if ((m = /^matrix\.([a-z_]+)$/.exec(e))) return context.matrix[m[1]];
    if ((m = /^steps\.([a-z_]+)\.outputs\.([a-z_]+)$/.exec(e))) return context.steps[m[1]][m[2]];
    if ((m = /^needs\.([a-z_]+)\.outputs\.([a-z_]+)$/.exec(e))) return context.needs[m[1]][m[2]];
    throw new Error(`the campaign test cannot read the expression \${{ ${e} }}`);
}
function expand(value, context) {
    if (typeof value !== 'string') return value;
    const whole = /^\$\{\{(.*)\}\}$/.exec(value.trim());
    if (whole && !whole[1].includes('}}')) return evaluate(whole[1], context);
    return value.replace(/\$\{\{(.*?)\}\}/g, (_, e) => String(evaluate(e, context)));
}
const expandAll = (object, context) => Object.fromEntries(Object.entries(object ?? {}).map(([k, v]) => [k, String(expand(v, context))]));

// A GITHUB_OUTPUT file's name=value lines.
const outputsOf = file => Object.fromEntries(fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map(l => l.split(/=(.*)/s).slice(0, 2)));

const work = path.resolve(opts.work);
fs.rmSync(work, {recursive: true, force: true});
fs.mkdirSync(path.join(work, 'artifacts'), {recursive: true});
const workflow = readWorkflow(path.join(FOLDER, 'hunt.yml'));
const log = [];

// Runs one job (one entry of its matrix) in a folder of its own; its
// status, 0 when every step passed, and its outputs.
function runJob(name, job, context, artifacts = path.join(work, 'artifacts')) {
    const folder = path.join(work, name + (context.matrix.shard ? '-' + context.matrix.shard : '') + (context.suffix ?? ''));
    fs.mkdirSync(folder, {recursive: true});
    const env = {...expandAll(workflow.env, context), ...expandAll(job.env, context)};
    let failed = false;
    context.steps = {};
    for (const step of job.steps) {
        const conditions = {'success()': !failed, 'always()': true, 'failure()': failed};
        const condition = step.if ?? 'success()';
        assert.ok(condition in conditions, `${name}: the campaign test cannot read the condition ${condition}`);
        if (!conditions[condition]) continue;
        const action = step.uses?.split('@')[0];
        if (action === 'actions/checkout') continue;  // ./surge is this checkout's
        if (action === 'actions/upload-artifact') {
            const w = expandAll(step.with, context);
            const from = path.join(folder, w.path);
            assert.ok(fs.existsSync(from) || w['if-no-files-found'] !== 'error', `${name}: no ${w.path} to upload`);
            if (fs.existsSync(from)) fs.cpSync(from, path.join(artifacts, w.name), {recursive: true});
            continue;
        }
        if (action === 'actions/download-artifact') {
            const w = expandAll(step.with, context);
            const pattern = new RegExp('^' + w.pattern.replace(/[.+?^$()[\]{}|\\]/g, '\\$&').replace(/\*/g, '.*') + '$');
            for (const a of fs.readdirSync(artifacts).filter(a => pattern.test(a)))
                fs.cpSync(path.join(artifacts, a), path.join(folder, w.path, a), {recursive: true});
            continue;
        }
        assert.ok('run' in step, `${name}: a step the campaign test cannot take: ${JSON.stringify(step)}`);
        const output = path.join(folder, '.output'), summary = path.join(folder, '.summary.md');
        fs.writeFileSync(output, '');
        const command = String(step.run).replace(/^\.\/surge\b/, path.join(ROOT, 'surge'));
        const r = spawnSync('bash', ['-c', command], {
            cwd: folder, encoding: 'utf8', timeout: STEP_SECONDS * 1000, killSignal: 'SIGTERM',
            env: {...process.env, ...env, SURGE_BUILD_DIR: opts.build, GITHUB_OUTPUT: output, GITHUB_STEP_SUMMARY: summary},
        });
        log.push({job: name, matrix: context.matrix, run: step.run, status: r.status, stdout: r.stdout, stderr: r.stderr,
                  summary: fs.existsSync(summary) ? fs.readFileSync(summary, 'utf8') : ''});
        assert.notEqual(r.status, null, `${name}: ${step.run} did not end within ${STEP_SECONDS} s`);
        if (step.id) context.steps[step.id] = outputsOf(output);
        if (r.status !== 0) failed = true;
    }
    const outputs = expandAll(job.outputs, context);
    return {status: failed ? 1 : 0, outputs, folder};
}

// The jobs in the order of their needs, a job with a matrix once an entry.
const results = {};
const done = new Set();
const order = [];
while (done.size < Object.keys(workflow.jobs).length) {
    const ready = Object.entries(workflow.jobs).filter(([n, j]) => !done.has(n) && [j.needs ?? []].flat().every(x => done.has(x)));
    assert.ok(ready.length, 'the jobs\' needs make a cycle');
    for (const [name, job] of ready) {
        const needs = Object.fromEntries([job.needs ?? []].flat().map(x => [x, results[x][0].outputs]));
        const needsFailed = [job.needs ?? []].flat().some(x => results[x].some(r => r.status !== 0));
        const context = {inputs: INPUTS, needs, matrix: {}};
        if (needsFailed && job.if !== 'always()') {
            results[name] = [{status: 1, outputs: {}, skipped: true}];
        } else {
            const matrix = job.strategy?.matrix ? expand(job.strategy.matrix.shard, context) : [undefined];
            results[name] = matrix.map(shard => runJob(name, job, {...context, matrix: shard === undefined ? {} : {shard}}));
        }
        done.add(name);
        order.push(name);
    }
}
const shown = () => log.map(l => `[${l.job}${l.matrix.shard ? ' ' + l.matrix.shard : ''}] ${l.run} -> ${l.status}\n${l.stdout}${l.stderr}`).join('\n');

test('the jobs run in the order plan, shard, merge; two shards from the plan', () => {
    assert.deepEqual(order, ['plan', 'shard', 'merge']);
    assert.equal(results.shard.length, Number(INPUTS.shards), shown());
});

test('each shard hunts its share of the seeds and keeps its folder as an artifact', () => {
    const seeds = [];
    for (let k = 1; k <= Number(INPUTS.shards); ++k) {
        const summary = JSON.parse(fs.readFileSync(path.join(work, 'artifacts', `hunt-${k}`, 'summary.json'), 'utf8'));
        assert.equal(summary.shard, `${k}/${INPUTS.shards}`);
        assert.equal(summary.seeds, INPUTS.seeds);
        assert.equal(summary.frames, Number(INPUTS.frames));
        assert.equal(summary.path, 'wine+sanitized', 'the campaign hunts the shipped plugin under Wine, and its share sanitized');
        // One seed in eight on the sanitized native build: seed 8, of the second shard.
        assert.deepEqual(summary.paths, k === 1 ? {wine: 4} : {sanitized: 1, wine: 3}, shown());
        assert.deepEqual(summary.findings, [], shown());
        seeds.push(summary.runs);
        assert.equal(summary.judgedFrames, summary.runs * Number(INPUTS.frames));
    }
    assert.deepEqual(seeds, [4, 4]);
    assert.ok(results.shard.every(r => r.status === 0), shown());
});

test('the merge passes and writes the campaign on the summary page', () => {
    const merge = log.filter(l => l.job === 'merge');
    assert.equal(merge.length, 1, shown());
    assert.equal(merge[0].status, 0, shown());
    const page = merge[0].summary;
    assert.match(page, /^## Hunt: nothing found$/m, page);
    assert.match(page, /^8 seeds of 1-8 \(shard all 2\), 40 frames each, 7 under Wine, 1 on the sanitized native build \(ASan, UBSan; one seed in 8\); /m, page);
    assert.match(page, /^Judged 320 frames and \d+ calls /m, page);
    assert.doesNotMatch(page, /\| kind \|/, 'no kinds table without findings');
});

test('the schedule\'s defaults and the inputs name the same values', () => {
    // Without inputs (the weekly run), the defaults after || apply.
    const env = expandAll(workflow.env, {inputs: {}});
    assert.match(env.HUNT_SEEDS, /^\d+-\d+$/);
    assert.match(env.HUNT_FRAMES, /^\d+$/);
    assert.match(env.HUNT_SHARDS, /^\d+$/);
    assert.deepEqual(expandAll(workflow.env, {inputs: INPUTS}), {HUNT_SEEDS: '1-8', HUNT_FRAMES: '40', HUNT_SHARDS: '2'});
});

test('the merge job fails when a shard found something, and tables it on the page', () => {
    // The shards' artifacts as they came, but for a finding in the second.
    const artifacts = path.join(work, 'artifacts-found');
    fs.cpSync(path.join(work, 'artifacts'), artifacts, {recursive: true});
    const file = path.join(artifacts, 'hunt-2', 'summary.json');
    const summary = JSON.parse(fs.readFileSync(file, 'utf8'));
    const message = 'expected setEntityVelocity(3, ...), got entityHealth(3)';
    summary.kinds = [{rule: 'throw.velocity', site: null, count: 1, seeds: [4], shrunk: [], notExported: [],
                      finding: {seed: 4, folder: 'seed-4', frame: 7, message, page: 'seed-4/page.html',
                                frames: [40, 8], entities: [12, 2], bytes: [20000, 700]}}];
    summary.findings = [{seed: 4, kind: 0, rule: 'throw.velocity', site: null, frame: 7, message, path: 'wine',
                         folder: 'seed-4'}];
    fs.writeFileSync(file, JSON.stringify(summary));
    const before = log.length;
    const result = runJob('merge', workflow.jobs.merge, {inputs: INPUTS, needs: {}, matrix: {}, suffix: '-found'}, artifacts);
    assert.equal(result.status, 1, shown());
    const page = log.slice(before).at(-1).summary;
    assert.match(page, /^## Hunt: 1 kind of failure in 8 seeds$/m, page);
    assert.ok(page.includes('| `throw.velocity` | 1 (4) | seed 4: expected setEntityVelocity(3, ...), got entityHealth(3) | ' +
                            '8 frames, 2 entities, 700 bytes (from 40, 12, 20000) | `./surge sim shards/hunt-2/seed-4/scenario.json --check` |'), page);
});
