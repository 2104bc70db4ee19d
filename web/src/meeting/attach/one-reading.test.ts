// @vitest-environment node
// A room announces each address of the shared table as its meeting service
// (tests/addresses/tricky.json): the room and the account server listen on
// 127.0.0.1, a stand-in on 127.0.0.2 logs whatever reaches it. The summons
// path runs as the page runs it, with real requests; the back end is asked to
// take the desk job at the announced service. What it is handed is the one
// reading of the announcement, or the room's port address when the
// announcement could be read as two hosts: the back end then sends the
// account to that reading and nowhere else.
import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import table from '../../../../tests/addresses/tricky.json';
import { webAddress } from '../../platform/addresses';
import type { Summon, SummonHooks } from '../../session/controller/ports';
import { AccountApi } from '../../service';
import { discoverService } from '../../service/meeting';
import { SummonPoller } from './summons';

interface Listener {
  server: Server;
  port: number;
  heard: string[];
}

async function listen(host: string, answer: (rq: IncomingMessage) => unknown): Promise<Listener> {
  const heard: string[] = [];
  const server = createServer((rq, res) => {
    heard.push(`${rq.method} ${rq.url} ${rq.headers.authorization ?? ''}`);
    const body = answer(rq);
    res.writeHead(body === undefined ? 404 : 200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body ?? {}));
  });
  await new Promise<void>((resolve) => server.listen(0, host, resolve));
  return { server, port: (server.address() as AddressInfo).port, heard };
}

let announced = '';
let room: Listener;
let standin: Listener;

beforeAll(async () => {
  standin = await listen('127.0.0.2', () => ({}));
  room = await listen('127.0.0.1', (rq) => {
    if (rq.url === '/.well-known/tavelle.json') return { service: announced };
    if (rq.url?.startsWith('/api/ossler/summon')) {
      return { summon: { sessionId: 'm1', roomOrigin: `http://127.0.0.1:${room.port}`, agent: 'codex', desk: true } };
    }
    return undefined;
  });
});

afterAll(() => {
  room.server.close();
  standin.server.close();
});

function cases() {
  const fill = (s: string) => s.replaceAll('{sp}', String(room.port)).replaceAll('{xp}', String(standin.port));
  return table.cases.map((c) => ({ address: fill(c.address), href: c.href === null ? null : fill(c.href), why: c.why }));
}

describe('a room’s announced service address', () => {
  it('reaches the back end in its one reading only, and the page sends nothing to another host', async () => {
    for (const c of cases()) {
      announced = c.address;
      standin.heard.length = 0;
      const handed: string[] = [];
      const account = new AccountApi(`http://127.0.0.1:${room.port}`);
      const hooks: SummonHooks = {
        busy: () => false,
        refusal: () => null,
        readyAgents: async () => ['codex'],
        join: async () => undefined,
        attach: async (_s: Summon) => null,
        meeting: () => undefined,
      };
      await new SummonPoller(hooks, {
        token: () => 'pairing-token',
        fetch: (token, agents, onlyAgents) => account.summon(token, agents, onlyAgents),
        failed: (token, report) => account.summonFailed(token, report),
        discover: (origin) => discoverService(origin, null),
        trust: async (service) => void handed.push(service),
        desk: async (service) => void handed.push(service),
        errorText: String,
      }).tick();
      const want = c.href === null ? 'http://127.0.0.1:4500' : webAddress(c.href);
      expect(handed, `${c.why}: ${JSON.stringify(c.address)}`).toEqual([want, want]);
      expect(standin.heard, c.why).toEqual([]);
    }
  });
});
