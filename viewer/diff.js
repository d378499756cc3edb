// The two-run page of ./surge diff: each run's own page in a frame of its
// own, one shown at a time, both kept at the same frame; a strip of the
// frames whose summaries differ with the first difference marked, and the
// same mark on each run's timeline.
(function () {
    'use strict';

    const data = JSON.parse(document.getElementById('diff-data').textContent);
    const $ = id => document.getElementById(id);
    const runs = [$('run-a'), $('run-b')];
    const buttons = [$('show-a'), $('show-b')];
    const N = data.frames;
    const differs = data.firstFrame >= 0;
    const fromHash = () => {
        const f = /frame=(\d+)/.exec(location.hash), r = /run=([ab])/.exec(location.hash);
        return {frame: f ? Number(f[1]) : null, run: r ? (r[1] === 'b' ? 1 : 0) : null};
    };
    const start = fromHash();
    let frame = start.frame ?? (differs ? data.firstFrame : 0);
    let shown = start.run ?? 0;
    const loaded = [false, false];

    $('diff-title').textContent = data.names[0] + ' and ' + data.names[1] + ' over ' + data.title;
    buttons.forEach((b, i) => (b.textContent = (i ? 'B: ' : 'A: ') + data.names[i]));
    const verdict = $('verdict');
    if (differs) {
        verdict.className = 'differ';
        verdict.innerHTML = '';
        const link = document.createElement('a');
        link.href = '#frame=' + data.firstFrame;
        link.textContent = 'first difference: frame ' + data.firstFrame + ', call ' + data.firstCall;
        link.addEventListener('click', e => {
            e.preventDefault();
            goTo(data.firstFrame);
        });
        verdict.appendChild(link);
        $('first-text').textContent = data.firstText;
    } else {
        verdict.className = 'alike';
        verdict.textContent = 'alike: the same calls in all ' + N + ' frames';
    }

    // ---- The strip.
    const strip = $('diff-strip');
    const sx = f => 6 + (f + 0.5) * (strip.width - 12) / Math.max(N, 1);
    function drawStrip() {
        const ctx = strip.getContext('2d'), w = strip.width, h = strip.height, fw = (w - 12) / Math.max(N, 1);
        ctx.fillStyle = '#ffffff';
        ctx.fillRect(0, 0, w, h);
        ctx.fillStyle = '#f08a80';
        for (const [a, b] of data.differing) ctx.fillRect(6 + a * fw, 6, Math.max((b - a + 1) * fw, 1), h - 16);
        ctx.strokeStyle = '#999';
        ctx.strokeRect(6, 6, w - 12, h - 16);
        if (differs) {
            ctx.fillStyle = '#000';
            ctx.fillRect(sx(data.firstFrame) - 1, 2, 2.5, h - 8);
            ctx.font = '10px sans-serif';
            const label = 'first difference, frame ' + data.firstFrame;
            const lx = Math.min(sx(data.firstFrame) + 4, w - ctx.measureText(label).width - 4);
            ctx.fillText(label, lx, h - 1);
        }
        ctx.fillStyle = '#2f6fdf';
        ctx.fillRect(sx(frame) - 1, 0, 2, h - 6);
    }
    strip.addEventListener('click', e => {
        const r = strip.getBoundingClientRect();
        const x = (e.clientX - r.left) * strip.width / r.width;
        goTo(Math.round((x - 6) / (strip.width - 12) * N - 0.5));
    });

    // ---- The runs.
    function goTo(f) {
        frame = Math.max(0, Math.min(N - 1, f));
        for (let i = 0; i < 2; ++i) if (loaded[i]) runs[i].contentWindow.location.hash = '#frame=' + frame;
        update();
    }
    function show(i) {
        shown = i;
        runs.forEach((r, j) => r.classList.toggle('shown', j === i));
        buttons.forEach((b, j) => b.classList.toggle('shown', j === i));
        document.body.dataset.shown = i ? 'b' : 'a';
        if (loaded[i]) runs[i].contentWindow.location.hash = '#frame=' + frame;
        update();
    }
    function update() {
        document.body.dataset.frame = String(frame);
        history.replaceState(null, '', '#frame=' + frame + '&run=' + (shown ? 'b' : 'a'));
        drawStrip();
    }
    const onKey = e => {
        if (e.key !== 'x' || (e.target && e.target.tagName === 'SELECT')) return;
        e.preventDefault();
        show(1 - shown);
    };
    window.addEventListener('keydown', onKey);
    buttons.forEach((b, i) => b.addEventListener('click', () => show(i)));

    // The first difference on a run's own timeline, where its frame lies.
    function markTimeline(doc) {
        const timeline = doc.getElementById('timeline');
        if (!differs || !timeline) return;
        const mark = doc.createElement('div');
        mark.id = 'first-difference';
        mark.title = 'first difference: frame ' + data.firstFrame + ', call ' + data.firstCall;
        mark.style.cssText = 'position:absolute;width:3px;background:#000;pointer-events:none;';
        const label = doc.createElement('div');
        label.textContent = 'first difference';
        label.style.cssText = 'position:absolute;font:10px sans-serif;background:#fff;padding:0 2px;pointer-events:none;';
        doc.body.appendChild(mark);
        doc.body.appendChild(label);
        const place = () => {
            const r = timeline.getBoundingClientRect(), w = doc.defaultView;
            const x = r.left + w.scrollX + (6 + (data.firstFrame + 0.5) * (timeline.width - 12) / N) * r.width / timeline.width;
            mark.style.left = (x - 1) + 'px';
            mark.style.top = (r.top + w.scrollY) + 'px';
            mark.style.height = r.height + 'px';
            label.style.left = (x + 3) + 'px';
            label.style.top = (r.top + w.scrollY + r.height - 12) + 'px';
        };
        place();
        doc.defaultView.addEventListener('resize', place);
    }
    runs.forEach((r, i) => {
        r.addEventListener('load', () => {
            const w = r.contentWindow, doc = r.contentDocument;
            loaded[i] = true;
            w.addEventListener('keydown', onKey, true);
            markTimeline(doc);
            // The run shown leads: its frame is the page's.
            new MutationObserver(() => {
                const f = Number(doc.body.dataset.frame);
                if (i === shown && f !== frame) {
                    frame = f;
                    for (let j = 0; j < 2; ++j) if (j !== i && loaded[j]) runs[j].contentWindow.location.hash = '#frame=' + f;
                    update();
                }
            }).observe(doc.body, {attributes: true, attributeFilter: ['data-frame']});
            w.location.hash = '#frame=' + frame;
            if (loaded[0] && loaded[1]) {
                show(shown);
                document.body.dataset.ready = '1';
            }
        });
        // A run's page keeps its frame in its address: its own, not this page's.
        r.srcdoc = data.pages[i].replace('<head>', '<head><base href="about:srcdoc">');
    });
    show(shown);
})();
