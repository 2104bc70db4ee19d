// A small stand-in for the browser view's /api/ routes on the static server
// of run.mjs, enough for the checks that only render the interface's pages
// (the component kit, the first render): a fixture vault (paged listing,
// load, save), the engine and model state, and quiet answers for the menu
// bar, the session hold and the pairing hand-over. Checks that exercise the
// back end start the real program instead (program.mjs); the fixture vault serves them too.

const TITLES = ['Daily Standup', 'Sprint Retrospective', 'Board Meeting', 'Design review', '1:1 Check-in', 'Customer call'];
const PEOPLE = ['Ana', 'Ben', 'Cleo', 'Dan', 'Eve'];

function sidecarOf(s) {
  return {
    id: s.id,
    title: s.title,
    createdAt: s.createdAt,
    updatedAt: s.createdAt,
    phase: s.phase,
    elapsed: s.elapsed,
    mode: 'room',
    lang: 'en',
    speakers: [{ id: 'you', name: 'You', seed: 31 }, ...s.people.map((name, i) => ({ id: `sp-${i + 1}`, name, seed: 34 + 3 * i }))],
    sections: s.sections.map((title, i) => ({
      id: `s${i}`,
      title,
      entries: [
        { id: 2 * i + 1, speakerId: 'you', at: 60 * i + 3, text: `${title}: we look at item ${i + 1}.`, src: 'mic' },
        { id: 2 * i + 2, speakerId: s.people.length ? 'sp-1' : 'you', at: 60 * i + 9, text: `Noted for ${s.title}.`, src: 'mic' },
      ],
      ...(i === 0 && s.gist ? { summary: { text: s.gist, actions: [{ text: 'Send the notes', done: false }] } } : {}),
    })),
    segments: [],
    activity: [],
    audio: [],
  };
}

function noteOf(s) {
  return `---\ntavelle: ossler/v1\ntitle: ${s.title}\n---\n\n${s.sections.map((t) => `## ${t}\n`).join('\n')}`;
}

/** The fixture vault: 45 ended sessions and one meeting that did not end. */
export function fixtureVault() {
  const out = new Map();
  const day0 = Date.UTC(2026, 4, 30, 9, 0, 0);
  for (let i = 0; i < 45; i++) {
    const title = `${TITLES[i % TITLES.length]} ${Math.floor(i / TITLES.length) + 1}`;
    const createdAt = new Date(day0 - i * 86_400_000).toISOString();
    const id = `${createdAt.slice(0, 10)}-${title.toLowerCase().replace(/[^a-z0-9]+/g, '-')}-f${String(i).padStart(3, '0')}`;
    const sections = i % 3 === 0 ? ['Check-in', 'Discussion', 'Check-out'] : ['Notes'];
    out.set(id, {
      id, title, createdAt, phase: 'done', elapsed: 300 + i * 60, people: PEOPLE.slice(0, i % 5), sections,
      gist: i % 4 === 0 ? `${title} went well.` : '', attached: i % 7 === 0,
    });
  }
  const createdAt = new Date(day0 - 3.5 * 86_400_000).toISOString();
  const id = `${createdAt.slice(0, 10)}-onboarding-workshop-u001`;
  out.set(id, { id, title: 'Onboarding workshop', createdAt, phase: 'live', elapsed: 1500, people: ['Ana', 'Ben'], sections: ['Keynote', 'Breakout'], gist: '' });
  const files = new Map();
  for (const s of out.values()) files.set(s.id, { md: noteOf(s), sidecar: JSON.stringify(sidecarOf(s)) });
  return files;
}

function metaOf(id, file) {
  const doc = JSON.parse(file.sidecar);
  return {
    id,
    title: doc.title,
    createdAt: doc.createdAt,
    updatedAt: doc.updatedAt,
    phase: doc.phase,
    elapsed: doc.elapsed,
    sectionTitles: doc.sections.map((s) => s.title),
    people: doc.speakers.filter((s) => s.id !== 'you').map((s) => s.name),
    attached: doc.attached === true,
    gist: doc.sections.find((s) => s.summary)?.summary.text ?? '',
  };
}

export function createFakeApi() {
  const files = fixtureVault();

  const json = (res, status, body) => {
    res.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store' });
    res.end(JSON.stringify(body));
  };
  const body = (req) =>
    new Promise((ok) => {
      let text = '';
      req.on('data', (c) => (text += c));
      req.on('end', () => {
        try {
          ok(JSON.parse(text || 'null'));
        } catch {
          ok(undefined);
        }
      });
    });

  function page(q, after, limit) {
    const words = (q ?? '').toLowerCase().split(/\s+/).filter(Boolean);
    const all = [...files.entries()]
      .map(([id, f]) => ({ meta: metaOf(id, f), md: f.md }))
      .filter(({ meta, md }) => words.every((w) => `${meta.title}\n${md}`.toLowerCase().includes(w)))
      .map(({ meta }) => meta)
      .sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : a.id < b.id ? -1 : 1));
    const start = after ? all.findIndex((m) => m.id === after) + 1 : 0;
    const n = Math.min(100, Math.max(1, limit || 30));
    const items = all.slice(start, start + n);
    const next = start + n < all.length ? items[items.length - 1].id : null;
    return { items, next, total: all.length };
  }

  const acts = { show: 0, stop: 0, restart: 0, close: 0 };
  // The page's own values, kept as the program keeps them (for this server's life).
  const pageValues = new Map();

  /** Answers a request under /api/; false when it is not one. */
  async function handle(req, res, url) {
    const p = url.pathname;
    const m = req.method;
    if (!p.startsWith('/api/')) return false;
    if (p === '/api/launch') return json(res, 200, { accountUrl: null, serviceUrl: null, vaultDir: null, dataDir: null }), true;
    if (p === '/api/deployment') return json(res, 200, { accountPages: 'https://app.tavelle.example', room: 'https://meet.tavelle.example', service: 'https://api.tavelle.example', announced: false }), true;
    if (p === '/api/transcribe' && m === 'GET') return json(res, 200, { ready: true, flavor: 'in-process', model: '/models/ossler-tiny.gguf', hint: null }), true;
    if (p === '/api/transcribe/model-download') return json(res, 200, { installed: true, engineModel: '/models/ossler-tiny.gguf', sameFileAt: null, bytes: 751094240, download: { running: false, received: 0, total: 0, error: null } }), true;
    if (p === '/api/machine') return json(res, 200, { appleSilicon: false, chip: 'x86-64', ramGb: 16, freeDiskBytes: 50e9, live: 'ready' }), true;
    if (p === '/api/update') return json(res, 200, { state: 'current', current: '0.3.0', next: null, error: null }), true;
    if (p === '/api/owner') return json(res, 200, { name: '' }), true;
    if (p === '/api/page-values' && m === 'GET') return json(res, 200, Object.fromEntries(pageValues)), true;
    if (p === '/api/page-values' && m === 'PUT') {
      const b = await body(req);
      if (!b || typeof b.key !== 'string' || typeof b.value !== 'string') return json(res, 400, { error: 'The request contains invalid JSON.' }), true;
      if (b.value) pageValues.set(b.key, b.value);
      else pageValues.delete(b.key);
      return json(res, 200, { ok: true }), true;
    }
    if (p === '/api/local-addresses' && m === 'GET') return json(res, 200, { authUrl: null, serviceUrl: null, syncUrl: null, shareBase: null }), true;
    // Never paired: the stored pairing is empty and a hand-over is taken.
    if (p === '/api/agent/bridge' && m === 'GET') return json(res, 200, null), true;
    if (p === '/api/agent' && m === 'PUT') return json(res, 200, { ok: true }), true;
    if (p === '/api/capture') return json(res, 200, { ok: true }), true;
    if (p === '/api/session/hold') return json(res, 200, { ok: true, asks: 0 }), true;
    if (p === '/api/session/close-asked') return json(res, 200, { ok: true, asks: 0 }), true;
    if (p === '/api/menubar') {
      if (m === 'POST') {
        const snap = await body(req);
        if (!snap || typeof snap !== 'object') return json(res, 400, { error: 'The menu bar snapshot is not valid: {}' }), true;
      }
      return json(res, 200, { ok: true, acts }), true;
    }
    if (p === '/api/vault') {
      if (m === 'GET') {
        const q = url.searchParams;
        if (q.get('path') === '1') return json(res, 200, { path: '/home/ossler/Documents/Tavelle Ossler' }), true;
        if (q.has('id')) {
          const f = files.get(q.get('id'));
          return json(res, 200, f ? { md: f.md, sidecar: f.sidecar } : { md: null, sidecar: null }), true;
        }
        return json(res, 200, page(q.get('q'), q.get('after'), Number(q.get('limit')))), true;
      }
      if (m === 'PUT') {
        const b = await body(req);
        if (!b || typeof b.id !== 'string' || typeof b.md !== 'string' || typeof b.sidecar !== 'string') return json(res, 400, { error: 'The session needs an id, a note and a sidecar.' }), true;
        files.set(b.id, { md: b.md, sidecar: b.sidecar });
        return json(res, 200, { ok: true, written: true }), true;
      }
      return json(res, 405, { error: 'This HTTP method is not allowed.' }), true;
    }
    json(res, 404, { error: 'The requested resource was not found.' });
    return true;
  }

  return { handle };
}
