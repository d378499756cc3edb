// Every workflow of .github/workflows/ passes the workflow validator
// (@action-validator/cli), every job runs in Debian 12, and every step is a
// ./surge command that ./surge help lists, or the checkout and the moving of
// artifacts. Each check is shown failing on a broken workflow too.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {spawnSync} from 'node:child_process';
import YAML from 'yaml';
import {ROOT, workflowFiles, readWorkflow, surgeCommands, stepFault} from './workflows.mjs';

const VALIDATOR = path.join(ROOT, 'node_modules', '@action-validator', 'cli', 'cli.mjs');

function validate(file) {
    assert.ok(fs.existsSync(VALIDATOR), `${VALIDATOR} is missing: npm ci (./surge test runs it)`);
    const r = spawnSync(process.execPath, [VALIDATOR, file], {encoding: 'utf8', timeout: 60000});
    assert.notEqual(r.status, null, `the validator did not end on ${file}`);
    return r;
}

const files = workflowFiles();
const commands = surgeCommands();

test('the three workflows are there', () => {
    assert.deepEqual(files.map(f => path.basename(f)), ['ci.yml', 'hunt.yml', 'release.yml']);
});

test('every workflow passes the validator', () => {
    for (const file of files) {
        const r = validate(file);
        assert.equal(r.status, 0, `${path.basename(file)}:\n${r.stdout}${r.stderr}`);
    }
});

test('the validator refuses a broken workflow', () => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'workflows-'));
    try {
        const ci = readWorkflow(files[0]);
        const cases = [
            ['a misspelt trigger', w => { w.on = {pushh: null}; }],
            ['a job without runs-on', w => { delete Object.values(w.jobs)[0]['runs-on']; }],
            ['a step both run: and uses:', w => { Object.values(w.jobs)[0].steps[0].run = './surge test'; }],
            ['steps misspelt', w => { const j = Object.values(w.jobs)[0]; j.stepz = j.steps; delete j.steps; }],
        ];
        for (const [name, breakIt] of cases) {
            const w = structuredClone(ci);
            breakIt(w);
            const file = path.join(work, 'broken.yml');
            fs.writeFileSync(file, YAML.stringify(w));
            assert.notEqual(validate(file).status, 0, `${name} passes the validator`);
        }
    } finally {
        fs.rmSync(work, {recursive: true, force: true});
    }
});

test('every job runs in a Debian 12 container, every step a ./surge command or an artifact moved', () => {
    for (const file of files) {
        for (const [name, job] of Object.entries(readWorkflow(file).jobs)) {
            assert.equal(job.container, 'debian:12', `${path.basename(file)}: job ${name}`);
            for (const step of job.steps) assert.equal(stepFault(step, commands), null, `${path.basename(file)}: job ${name}: ${JSON.stringify(step)}`);
        }
    }
});

test('the step check refuses what is not one listed ./surge command', () => {
    assert.ok(commands.has('test') && commands.has('hunt') && commands.has('release'), [...commands].join(' '));
    const cases = [
        [{run: './surge test'}, null],
        [{run: './surge hunt --matrix "$HUNT_SHARDS" >>"$GITHUB_OUTPUT"'}, null],
        [{uses: 'actions/checkout@v4'}, null],
        [{run: 'make test'}, 'not a ./surge command'],
        [{run: 'surge test'}, 'not a ./surge command'],
        [{run: './surge frobnicate'}, './surge frobnicate is not a command that ./surge help lists'],
        [{run: './surge test && rm -rf build'}, 'logic beside the command'],
        [{run: './surge test || true'}, 'logic beside the command'],
        [{run: './surge hunt --seeds "$(cat seeds)"'}, 'logic beside the command'],
        [{run: './surge test | tee log'}, 'logic beside the command'],
        [{run: './surge build\n./surge test'}, 'more than one line'],
        [{uses: 'some/installer@v1'}, 'some/installer is neither a checkout nor an artifact\'s move'],
        [{uses: 'actions/checkout@main'}, 'actions/checkout@main: not pinned to a major version'],
        [{name: 'nothing'}, 'neither run: nor uses:'],
    ];
    for (const [step, fault] of cases) assert.equal(stepFault(step, commands), fault, JSON.stringify(step));
});
