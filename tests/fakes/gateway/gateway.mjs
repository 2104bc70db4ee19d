// fake gateway: a loopback stand-in for the meeting service's agent gateway and the
// door of its meetings, for the interface's attach tests (Vitest and the browser
// checks). It speaks the gateway's frames over WebSocket (the `ws` package of web/):
//
//   ws://127.0.0.1:<port>/api/agent/<meeting>?user=<token>   propose, challenge, proof,
//       pending, admitted, hello, the replay from `since`, live, commands with their
//       results, media credentials, hearing reports and leave
//   GET /api/session/<meeting>/door                          {"phase": ...} or 404
//
// It checks what a real gateway checks, with code of its own: the manifest's signature
// over its canonical JSON and the proof of the nonce, both against the proposed
// identity (Node's Ed25519). A line appended with "transcript.append" comes back to
// every connected agent as a "segment.final" event.
//
// Tests steer a meeting through `fake.meeting(id)`: push events, hold admission for a
// decision, refuse it, close the sockets with a code, refuse or withhold credentials.
import { createPublicKey, randomBytes, verify } from 'node:crypto';
import { createServer } from 'node:http';

import { webRequire } from '../web_packages.mjs';

// `ws` comes from web/node_modules.
const { WebSocketServer } = webRequire('ws');

const b64url = (buf) => Buffer.from(buf).toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
const fromB64url = (s) => Buffer.from(String(s).replace(/-/g, '+').replace(/_/g, '/'), 'base64');

/** Sorted keys, no white space, undefined members left out. */
export function canonical(v) {
  if (v === null || typeof v !== 'object') return JSON.stringify(v);
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  const keys = Object.keys(v).filter((k) => v[k] !== undefined).sort();
  return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
}

function verifies(identity, bytes, signature) {
  try {
    const key = createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: identity }, format: 'jwk' });
    return verify(null, bytes, key, fromB64url(signature));
  } catch {
    return false;
  }
}

class Meeting {
  constructor(id) {
    this.id = id;
    this.events = [];
    this.sockets = new Set();
    this.appended = [];
    this.hearings = [];
    this.connections = [];
    this.manifests = [];
    this.proofs = [];
    this.leaves = 0;
    this.credentialAsks = 0;
    /** "auto" admits at once; "hold" waits for admit() or reject(). */
    this.admission = 'auto';
    this.pendingDetail = 'waiting for the host';
    /** null: answer every ask; "refuse" or "refuse-terminal"; "silent": never answer. */
    this.credentialMode = null;
    this.door = { status: 200, phase: 'live' };
    this.waiting = [];
    this.serial = 0;
  }

  nextId() {
    return (this.events.at(-1)?.id ?? 0) + 1;
  }

  /** Appends events (ids given or counted on) and sends them to admitted agents. */
  push(...events) {
    for (const e of events) {
      const ev = { id: this.nextId(), topic: 'runtime', actor: { kind: 'system', id: 'gateway' }, at: 0, payload: {}, ...e };
      this.events.push(ev);
      for (const ws of this.sockets) if (ws.admitted) send(ws, { kind: 'event', event: ev });
    }
  }

  credential() {
    return { provider: 'livekit', url: `ws://127.0.0.1:1/media/${this.id}`, token: `media-${++this.serial}` };
  }

  admit() {
    for (const w of this.waiting.splice(0)) w.admit();
  }

  reject(by = 'host', reason = 'not today') {
    for (const w of this.waiting.splice(0)) w.reject(by, reason);
  }

  /** Closes every socket of the meeting with the code. */
  close(code, reason = '') {
    for (const ws of this.sockets) ws.close(code, reason);
  }
}

function send(ws, frame) {
  if (ws.readyState === 1) ws.send(JSON.stringify(frame));
}

export async function startFakeGateway() {
  const meetings = new Map();
  const meeting = (id) => {
    if (!meetings.has(id)) meetings.set(id, new Meeting(id));
    return meetings.get(id);
  };

  const server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const door = /^\/api\/session\/([^/]+)\/door$/.exec(url.pathname);
    if (req.method === 'GET' && door) {
      const m = meeting(decodeURIComponent(door[1]));
      res.writeHead(m.door.status, { 'content-type': 'application/json', 'access-control-allow-origin': '*' });
      res.end(JSON.stringify(m.door.status === 200 ? { phase: m.door.phase } : { error: 'gone' }));
      return;
    }
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end('{"error":"not found"}');
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const m = /^\/api\/agent\/([^/]+)$/.exec(url.pathname);
    if (!m) {
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => agent(ws, meeting(decodeURIComponent(m[1])), url));
  });

  function agent(ws, mt, url) {
    mt.sockets.add(ws);
    mt.connections.push({ user: url.searchParams.get('user'), token: url.searchParams.get('token') });
    let identity = null;
    let since = 0;
    let nonce = null;
    ws.on('close', () => mt.sockets.delete(ws));
    const open = () => {
      ws.admitted = true;
      send(ws, { kind: 'admitted', credential: mt.credential(), token: 'gw-token', scopes: ['transcript.read', 'media.audio'] });
      send(ws, { kind: 'hello' });
      for (const ev of mt.events) if (ev.id > since) send(ws, { kind: 'event', event: ev });
      send(ws, { kind: 'live' });
    };
    ws.on('message', (data) => {
      let f;
      try {
        f = JSON.parse(String(data));
      } catch {
        return;
      }
      if (f.kind === 'propose') {
        const { signature, ...rest } = f.manifest ?? {};
        identity = rest.identity;
        since = Number(f.since) || 0;
        const signed = verifies(identity, Buffer.from(canonical(rest), 'utf8'), signature);
        mt.manifests.push({ manifest: f.manifest, signed, since });
        if (!signed) {
          send(ws, { kind: 'rejected', by: 'gateway', reason: 'the manifest signature does not verify' });
          ws.close(4401, 'bad signature');
          return;
        }
        nonce = randomBytes(32);
        send(ws, { kind: 'challenge', nonce: b64url(nonce) });
        return;
      }
      if (f.kind === 'proof') {
        const ok = !!nonce && verifies(identity, nonce, f.signature);
        mt.proofs.push(ok);
        if (!ok) {
          send(ws, { kind: 'rejected', by: 'gateway', reason: 'the proof does not verify' });
          ws.close(4401, 'bad proof');
          return;
        }
        ws.identity = identity;
        if (mt.admission === 'auto') return open();
        send(ws, { kind: 'pending', detail: mt.pendingDetail });
        mt.waiting.push({
          admit: open,
          reject: (by, reason) => {
            send(ws, { kind: 'rejected', by, reason });
            ws.close(4403, 'rejected');
          },
        });
        return;
      }
      if (!ws.admitted) return;
      if (f.kind === 'hearing') mt.hearings.push({ state: f.state, detail: f.detail ?? null });
      else if (f.kind === 'leave') {
        mt.leaves++;
        ws.close(4413, 'left');
      } else if (f.kind === 'credential') {
        mt.credentialAsks++;
        if (mt.credentialMode === 'silent') return;
        if (mt.credentialMode === 'refuse' || mt.credentialMode === 'refuse-terminal')
          send(ws, { kind: 'credential', id: f.id, detail: 'no media for you', terminal: mt.credentialMode === 'refuse-terminal' });
        else send(ws, { kind: 'credential', id: f.id, credential: mt.credential() });
      } else if (f.kind === 'command') {
        const c = f.command ?? {};
        if (c.type !== 'transcript.append' || c.actor?.id !== ws.identity) {
          send(ws, { kind: 'result', key: c.idempotencyKey, ok: false, error: 'forbidden', detail: 'not allowed' });
          return;
        }
        mt.appended.push(c.payload);
        send(ws, { kind: 'result', key: c.idempotencyKey, ok: true, events: [] });
        const p = c.payload ?? {};
        mt.push({
          type: 'segment.final',
          topic: 'transcript',
          actor: { kind: 'agent', id: ws.identity },
          at: p.at,
          payload: { speakerId: p.speakerId, sectionId: mt.section ?? 's1', at: p.at },
          content: { text: p.text, words: p.words },
        });
      }
    });
  }

  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    meeting,
    stop: () =>
      new Promise((ok) => {
        for (const m of meetings.values()) for (const ws of m.sockets) ws.terminate();
        wss.close();
        server.close(() => ok());
      }),
  };
}
