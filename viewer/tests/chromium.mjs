// Headless Chromium for the page tests, driven over the DevTools protocol on
// a pipe (fd 3 and 4), so that nothing but Node and Chromium is needed; and
// enough PNG decoding to read its screenshots back.
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import {inflateSync} from 'node:zlib';

// ---- A small DevTools-protocol client over Chromium's pipe.
export class Browser {
    // profiles: where the browser's profile is made (and removed at close).
    constructor(executable, profiles) {
        const profile = fs.mkdtempSync(path.join(profiles, 'profile-'));
        const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                      '--disable-component-update', '--disable-sync', '--remote-debugging-pipe', '--user-data-dir=' + profile,
                      'about:blank'];
        if (process.getuid?.() === 0) args.unshift('--no-sandbox');
        this.profile = profile;
        this.child = spawn(executable, args, {stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe']});
        this.child.stderr.resume();
        this.next = 1;
        this.pending = new Map();
        this.listeners = [];
        let buffer = Buffer.alloc(0);
        this.child.stdio[4].on('data', chunk => {
            buffer = Buffer.concat([buffer, chunk]);
            let end;
            while ((end = buffer.indexOf(0)) >= 0) {
                const message = JSON.parse(buffer.subarray(0, end).toString('utf8'));
                buffer = buffer.subarray(end + 1);
                if (message.id && this.pending.has(message.id)) {
                    const {resolve, reject} = this.pending.get(message.id);
                    this.pending.delete(message.id);
                    message.error ? reject(new Error(JSON.stringify(message.error))) : resolve(message.result);
                } else {
                    for (const listener of this.listeners) listener(message);
                }
            }
        });
    }
    send(method, params = {}, sessionId) {
        const id = this.next++;
        this.child.stdio[3].write(JSON.stringify({id, method, params, sessionId}) + '\0');
        return new Promise((resolve, reject) => this.pending.set(id, {resolve, reject}));
    }
    on(listener) { this.listeners.push(listener); }
    async close() {
        try {
            await Promise.race([this.send('Browser.close'), new Promise(r => setTimeout(r, 2000))]);
        } catch { /* already gone */ }
        if (this.child.exitCode === null) {
            const exited = new Promise(r => this.child.once('exit', r));
            this.child.kill();
            await exited;
        }
        // Chromium's helper processes may still be writing the profile for a moment.
        for (let i = 0; i < 20; ++i) {
            try {
                fs.rmSync(this.profile, {recursive: true, force: true});
                return;
            } catch {
                await new Promise(r => setTimeout(r, 100));
            }
        }
    }
}

// One page in its own tab, with what it requested and logged.
export async function openPage(browser, url) {
    const {targetId} = await browser.send('Target.createTarget', {url: 'about:blank'});
    const {sessionId} = await browser.send('Target.attachToTarget', {targetId, flatten: true});
    const tab = {requests: [], errors: [], sessionId};
    browser.on(m => {
        if (m.sessionId !== sessionId) return;
        if (m.method === 'Network.requestWillBeSent') tab.requests.push(m.params.request.url);
        if (m.method === 'Runtime.exceptionThrown') tab.errors.push(m.params.exceptionDetails.exception?.description ?? m.params.exceptionDetails.text);
        if (m.method === 'Runtime.consoleAPICalled' && (m.params.type === 'error' || m.params.type === 'assert'))
            tab.errors.push(m.params.args.map(a => a.value ?? a.description).join(' '));
        if (m.method === 'Log.entryAdded' && m.params.entry.level === 'error') tab.errors.push(m.params.entry.text + ' ' + (m.params.entry.url ?? ''));
    });
    const call = (method, params) => browser.send(method, params, sessionId);
    for (const domain of ['Runtime', 'Log', 'Network', 'Page']) await call(domain + '.enable');
    await call('Emulation.setDeviceMetricsOverride', {width: 1400, height: 1000, deviceScaleFactor: 1, mobile: false});
    const started = Date.now();
    await call('Page.navigate', {url});
    tab.call = call;
    tab.eval = async expression => {
        const r = await call('Runtime.evaluate', {expression, returnByValue: true, awaitPromise: true});
        if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
        return r.result.value;
    };
    for (let i = 0; i < 400; ++i) {
        if (await tab.eval('document.body?.dataset.ready === "1"').catch(() => false)) break;
        await new Promise(r => setTimeout(r, 25));
    }
    tab.openMs = Date.now() - started;
    return tab;
}

// ---- PNG decoding, enough for Chromium's screenshots (8-bit RGB or RGBA).
export function decodePng(buffer) {
    let at = 8, width = 0, height = 0, channels = 0;
    const data = [];
    while (at < buffer.length) {
        const length = buffer.readUInt32BE(at), type = buffer.toString('latin1', at + 4, at + 8);
        const body = buffer.subarray(at + 8, at + 8 + length);
        if (type === 'IHDR') {
            width = body.readUInt32BE(0);
            height = body.readUInt32BE(4);
            assert.equal(body[8], 8, 'PNG bit depth');
            channels = {2: 3, 6: 4}[body[9]];
            assert.ok(channels, 'PNG colour type');
            assert.equal(body[12], 0, 'PNG interlace');
        }
        if (type === 'IDAT') data.push(body);
        at += 12 + length;
    }
    const raw = inflateSync(Buffer.concat(data)), stride = width * channels;
    const pixels = Buffer.alloc(height * stride);
    for (let y = 0; y < height; ++y) {
        const filter = raw[y * (stride + 1)];
        for (let x = 0; x < stride; ++x) {
            const v = raw[y * (stride + 1) + 1 + x];
            const a = x >= channels ? pixels[y * stride + x - channels] : 0;
            const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
            const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
            const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
            const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            pixels[y * stride + x] = (v + [0, a, b, (a + b) >> 1, paeth][filter]) & 255;
        }
    }
    return {width, height, channels, pixels};
}

export function countColours(png, rect) {
    const counts = new Map();
    for (let y = Math.max(0, rect.y); y < Math.min(png.height, rect.y + rect.height); ++y)
        for (let x = Math.max(0, rect.x); x < Math.min(png.width, rect.x + rect.width); ++x) {
            const i = (y * png.width + x) * png.channels;
            const key = (png.pixels[i] << 16) | (png.pixels[i + 1] << 8) | png.pixels[i + 2];
            counts.set(key, (counts.get(key) || 0) + 1);
        }
    return counts;
}
export const near = (counts, hex, tolerance = 6) => {
    const r = parseInt(hex.slice(1, 3), 16), g = parseInt(hex.slice(3, 5), 16), b = parseInt(hex.slice(5, 7), 16);
    let n = 0;
    for (const [key, c] of counts)
        if (Math.abs((key >> 16) - r) <= tolerance && Math.abs(((key >> 8) & 255) - g) <= tolerance && Math.abs((key & 255) - b) <= tolerance) n += c;
    return n;
};
