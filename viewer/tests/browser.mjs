// The page tests' browser: Debian's Chromium, headless, driven by
// playwright-core (which downloads no browser of its own); and the colours of
// its screenshots, read with pngjs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

let chromium, PNG;
try {
    ({chromium} = await import('playwright-core'));
    ({PNG} = await import('pngjs'));
} catch (e) {
    throw new Error(`the page tests' Node packages are not installed (npm ci; ./surge test runs it): ${e.message}`);
}

// A page test's command line: its own --name value pairs before "--", the
// words for the program it runs after; out, the folder for its outputs, made.
export function commandLine(argv = process.argv.slice(2)) {
    const dash = argv.indexOf('--');
    const opts = {};
    for (let i = 0; i < (dash < 0 ? argv.length : dash); i += 2) opts[argv[i].replace(/^--/, '')] = argv[i + 1];
    const out = path.resolve(opts.out);
    fs.mkdirSync(out, {recursive: true});
    return {opts, rest: dash < 0 ? [] : argv.slice(dash + 1), out};
}

// How long a page has to draw itself (its body's data-ready), and any one
// step of the browser.
const READY_MS = 10000;
const STEP_MS = 30000;

// One page in a browser of its own, with every request it made and every
// error it logged. A page that does not get ready fails here, naming why.
export async function openPage(executable, url, viewport = {width: 1400, height: 1000}) {
    const browser = await chromium.launch({
        executablePath: executable,
        headless: true,
        timeout: STEP_MS,
        // Chromium's sandbox stays on but where it cannot start: as root.
        chromiumSandbox: process.getuid?.() !== 0,
        args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
               '--disable-component-update', '--disable-sync'],
    });
    const context = await browser.newContext({viewport, deviceScaleFactor: 1});
    context.setDefaultTimeout(STEP_MS);
    const page = await context.newPage();
    const tab = {requests: [], errors: [], page, browser};
    page.on('request', r => tab.requests.push(r.url()));
    page.on('pageerror', e => tab.errors.push(e.stack ?? e.message));
    page.on('console', m => {
        if (m.type() === 'error' || m.type() === 'assert') tab.errors.push(`${m.text()} ${m.location()?.url ?? ''}`.trim());
    });
    tab.eval = expression => page.evaluate(expression);
    tab.close = () => browser.close();
    const started = Date.now();
    try {
        const response = await page.goto(url, {waitUntil: 'load'});
        if (response && !response.ok()) throw new Error(`status ${response.status()}`);
        await page.waitForFunction(() => document.body?.dataset.ready === '1', null, {timeout: READY_MS});
    } catch (e) {
        await browser.close();
        throw new Error(`the page ${url} did not open: ${e.message}${tab.errors.length ? '\n' + tab.errors.join('\n') : ''}`);
    }
    tab.openMs = Date.now() - started;
    return tab;
}

// A page opened for body(tab) alone and closed after it, also when it throws:
// a failed check must not leave a browser that keeps the test from ending.
export async function withPage(executable, url, body, viewport) {
    const tab = await openPage(executable, url, viewport);
    try {
        return await body(tab);
    } finally {
        await tab.close();
    }
}

// The labels of the map as the page set them at its last drawing, in the
// map's own pixels: shown [{text, x, y, w, h, place, forced, handle}], left
// out [{text, x, y, handle}] and the parts no label may cover.
export async function labelsOf(tab) {
    return JSON.parse(await tab.eval("document.getElementById('map').dataset.labels"));
}

// Until cond (a function's source, evaluated in the page with arg) holds,
// then the next paint: what a test waits on is the page's own signal, never
// a fixed time, so a slow machine and a fast one see the same.
export async function until(tab, cond, arg) {
    await tab.page.waitForFunction(cond, arg, {timeout: STEP_MS});
    await tab.eval('new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))');
}

// Until the page has drawn frame f (its body's data-frame is set as the
// frame is drawn).
export function untilFrame(tab, f) {
    return until(tab, want => document.body.dataset.frame === String(want), f);
}

// The page as a PNG, and its pixels (RGBA).
export async function screenshot(tab) {
    const file = await tab.page.screenshot({type: 'png'});
    const png = PNG.sync.read(file);
    assert.ok(png.width > 0 && png.height > 0, 'the screenshot has pixels');
    return {file, png};
}

// How many pixels of each colour (0xRRGGBB) lie in rect.
export function countColours(png, rect) {
    const counts = new Map();
    for (let y = Math.max(0, rect.y); y < Math.min(png.height, rect.y + rect.height); ++y)
        for (let x = Math.max(0, rect.x); x < Math.min(png.width, rect.x + rect.width); ++x) {
            const i = (y * png.width + x) * 4;
            const key = (png.data[i] << 16) | (png.data[i + 1] << 8) | png.data[i + 2];
            counts.set(key, (counts.get(key) || 0) + 1);
        }
    return counts;
}

// The pixels within tolerance of colour hex ('#rrggbb').
export const near = (counts, hex, tolerance = 6) => {
    const r = parseInt(hex.slice(1, 3), 16), g = parseInt(hex.slice(3, 5), 16), b = parseInt(hex.slice(5, 7), 16);
    let n = 0;
    for (const [key, c] of counts)
        if (Math.abs((key >> 16) - r) <= tolerance && Math.abs(((key >> 8) & 255) - g) <= tolerance && Math.abs((key & 255) - b) <= tolerance) n += c;
    return n;
};
