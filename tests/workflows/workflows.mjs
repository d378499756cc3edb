// The forge's workflows as the tests read them: every file of
// .github/workflows/, parsed with the yaml package, and what a step of
// theirs may be.
import fs from 'node:fs';
import path from 'node:path';
import {spawnSync} from 'node:child_process';
import {fileURLToPath} from 'node:url';
import YAML from 'yaml';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const FOLDER = path.join(ROOT, '.github', 'workflows');

export function workflowFiles() {
    return fs.readdirSync(FOLDER).filter(n => /\.ya?ml$/.test(n)).sort().map(n => path.join(FOLDER, n));
}

export function readWorkflow(file) {
    return YAML.parse(fs.readFileSync(file, 'utf8'));
}

// The steps a workflow may take besides its ./surge commands: getting the
// sources and moving artifacts.
export const ACTIONS = ['actions/checkout', 'actions/upload-artifact', 'actions/download-artifact', 'softprops/action-gh-release'];

// The commands that ./surge help lists.
export function surgeCommands() {
    const help = spawnSync(path.join(ROOT, 'surge'), ['help'], {encoding: 'utf8', timeout: 30000});
    if (help.status !== 0) throw new Error('./surge help failed: ' + help.stderr);
    return new Set([...help.stdout.matchAll(/^  ([a-z]+)\b/gm)].map(m => m[1]));
}

// What is wrong with a step (null when nothing): a run: step is one ./surge
// command that ./surge help lists, its output at most appended to a file; a
// uses: step is one of ACTIONS at a pinned major version.
export function stepFault(step, commands) {
    if ('run' in step) {
        const line = String(step.run).trim();
        if (line.includes('\n')) return 'more than one line';
        const m = /^\.\/surge ([a-z]+)(?:\s|$)/.exec(line);
        if (!m) return 'not a ./surge command';
        if (!commands.has(m[1])) return `./surge ${m[1]} is not a command that ./surge help lists`;
        // Shell logic beyond the command's own arguments: chains, pipes,
        // substitutions, conditions.
        if (/&&|\|\||;|\||`|\$\(|\bif\b|\bthen\b/.test(line.replace(/>>"\$[A-Z_]+"$/, ''))) return 'logic beside the command';
        return null;
    }
    if ('uses' in step) {
        const [action, version] = String(step.uses).split('@');
        if (!ACTIONS.includes(action)) return `${action} is neither a checkout nor an artifact's move`;
        if (!/^v\d+$/.test(version ?? '')) return `${step.uses}: not pinned to a major version`;
        return null;
    }
    return 'neither run: nor uses:';
}
