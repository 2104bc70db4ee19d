// The way into a meeting: invite links, the failure messages, name folding, the trust
// question and the summons poll.
import { describe, expect, it, vi } from 'vitest';
import type { ConfirmQuestion } from '../../kit/ask';
import type { Summon, SummonHooks } from '../../session/controller/ports';
import { AdmissionRefused, closeText, GatewayClosed } from '../gateway/frames';
import { attachErrorText } from './errors';
import { parseInvite } from './invite';
import { AgentNameGuard, foldName } from './names';
import { SummonPoller, summonOf } from './summons';
import { TrustGate } from './trust';

describe('invite links', () => {
  it.each([
    ['https://meet.example/room/abc_D-9', { roomOrigin: 'https://meet.example', sessionId: 'abc_D-9', serviceUrl: 'https://meet.example:4500' }],
    ['  http://meet.example:8080/x/room/m1/  ', { roomOrigin: 'http://meet.example:8080', sessionId: 'm1', serviceUrl: 'http://meet.example:4500' }],
    ['https://[::1]:3000/room/m1', { roomOrigin: 'https://[::1]:3000', sessionId: 'm1', serviceUrl: 'https://[::1]:4500' }],
  ])('%s', (link, want) => {
    expect(parseInvite(link, null)).toMatchObject({ ...want, inviteUrl: link.trim(), override: false });
  });

  it.each(['https://meet.example/lobby/m1', 'https://meet.example/room/', 'https://meet.example/room/a b', 'https://meet.example/room/m1/x', 'ftp://meet.example/room/m1', 'room/m1', 'https://meet.example\\@evil.example/room/m1', 'https://me@meet.example/room/m1'])(
    '%s is no invite',
    (link) => {
      expect(parseInvite(link, null)).toBeNull();
    },
  );

  it('the service override wins in its one reading; one that could be read as two hosts counts as none', () => {
    expect(parseInvite('https://meet.example/room/m1', 'HTTP://127.0.0.1:9000/')).toMatchObject({ serviceUrl: 'http://127.0.0.1:9000', override: true });
    expect(parseInvite('https://meet.example/room/m1', 'http://127.0.0.1:9000\\@evil.example')).toMatchObject({ serviceUrl: 'https://meet.example:4500', override: false });
  });
});

describe('attach failure messages', () => {
  const paired = 'Pair this Ossler with your Tavelle account, then attach again.';
  it.each([
    [new AdmissionRefused('host', 'too many agents'), 'The host or a moderator declined the Ossler.'],
    [new AdmissionRefused('gateway', 'agent is already admitted'), 'This Ossler is already in the meeting.'],
    [new AdmissionRefused('gateway', 'x already awaits a decision'), 'This Ossler already waits for the host or a moderator to admit it.'],
    // An Armenian letter is no look-alike of the table: the name is not this program's, the sentence stands.
    [
      new AdmissionRefused('gateway', 'The name "Օssler" is for a Ossler that is paired with a Tavelle account. Pair this Ossler with your account, then attach again. Another agent must choose its own name.'),
      'The name "Օssler" is for a Ossler that is paired with a Tavelle account. Pair this Ossler with your account, then attach again. Another agent must choose its own name.',
    ],
    [new AdmissionRefused('gateway', 'The name "My 0SSLER" belongs to an agent that Tavelle runs. Choose a name for your own agent.'), paired],
    [
      new AdmissionRefused('gateway', 'The name "Ossler \\"2\\"" is for a Ossler that is paired with a Tavelle account. Pair this Ossler with your account, then attach again. Another agent must choose its own name.'),
      paired,
    ],
    [new AdmissionRefused('gateway', 'The name "Bob" belongs to an agent that Tavelle runs. Choose a name for your own agent.'), 'The name "Bob" belongs to an agent that Tavelle runs. Choose a name for your own agent.'],
    [new AdmissionRefused('gateway', 'quota exceeded'), 'The meeting service did not accept the Ossler. Attach again.'],
    [new Error('could not reach the meeting service at wss://svc.example/api/agent/m1'), 'The Ossler could not reach the meeting service at https://svc.example/api/agent/m1. Check the address and your connection, then attach again.'],
    [new GatewayClosed(1006, ''), 'The meeting service closed the connection. Attach again.'],
    [new Error('You did not approve the meeting service at https://s.example. The Ossler did not connect.'), 'You did not approve the meeting service at https://s.example. The Ossler did not connect.'],
    [new Error('admitted without a media credential'), 'The Ossler could not attach to the meeting. Attach again.'],
    ['', 'The Ossler could not attach to the meeting. Attach again.'],
  ])('%s', (err, shown) => {
    expect(attachErrorText(err)).toBe(shown);
  });

  it.each([
    [4403, 'spam', 'ejected by the host or a moderator (spam)'],
    [4403, '', 'ejected by the host or a moderator'],
    [4413, 'bye', 'left the meeting'],
    [4401, '', 'connection lost (4401)'],
  ])('close %i %j reads %j', (code, reason, text) => {
    expect(closeText(code, reason)).toBe(text);
  });
});

describe('agent names', () => {
  it.each([
    ['Ossler', 'ossler'],
    ['О𝐬𝐬ler', 'ossler'], // Cyrillic O, mathematical bold s
    ['0SS\u200BLER', 'ossler'], // a digit zero and a zero-width space
    ['ταvεllε', 'tavelle'],
    ['Ｔａｖｅｌｌｅ', 'tavelle'],
    ['ɡıt-1', 'giti'],
  ])('%s folds to %s', (name, folded) => {
    expect(foldName(name)).toBe(folded);
  });

  it('tells the service’s names from this program’s', () => {
    const g = new AgentNameGuard(['Tavi', 'Scribe']);
    expect(g.belongsToDeployment('TAVELLE helper')).toBe(true);
    expect(g.belongsToDeployment('the scrιbe')).toBe(true);
    expect(g.belongsToDeployment('Ossler')).toBe(false);
    expect(g.belongsToOssler('my 0ssler')).toBe(true);
  });
});

describe('trust question', () => {
  function gate(trusted: boolean, answer: boolean) {
    const approved: string[] = [];
    const asked: ConfirmQuestion[] = [];
    let release!: (v: boolean) => void;
    const deps = {
      serviceTrust: vi.fn(async () => ({ origin: 'https://s.example', trusted: trusted || approved.length > 0 })),
      approve: async (s: string) => approved.push(s),
      inView: vi.fn(async () => {
        throw new Error('no window');
      }),
      confirm: (q: ConfirmQuestion) => {
        asked.push(q);
        return new Promise<boolean>((r) => (release = r));
      },
    };
    return { g: new TrustGate(deps), deps, approved, asked, answer: () => release(answer) };
  }

  it('a trusted service passes without a question', async () => {
    const t = gate(true, false);
    await t.g.check('https://s.example/api');
    expect(t.asked).toEqual([]);
  });

  it('two attaches to one new origin share one question; a yes approves it', async () => {
    const t = gate(false, true);
    const a = t.g.check('https://s.example');
    const b = t.g.check('https://s.example');
    await vi.waitFor(() => expect(t.asked).toHaveLength(1));
    expect(t.asked[0]).toMatchObject({ title: 'Connect to the meeting service at https://s.example?', label: 'Connect', tone: 'primary' });
    t.answer();
    await Promise.all([a, b]);
    expect(t.approved).toEqual(['https://s.example']);
    expect(t.deps.inView).toHaveBeenCalledTimes(1);
  });

  it('a no fails with the declined text and approves nothing', async () => {
    const t = gate(false, false);
    const a = t.g.check('https://s.example');
    await vi.waitFor(() => expect(t.asked).toHaveLength(1));
    t.answer();
    await expect(a).rejects.toThrow('You did not approve the meeting service at https://s.example. The Ossler did not connect.');
    expect(t.approved).toEqual([]);
  });
});

describe('summons', () => {
  it.each([
    [{ sessionId: 'm1', roomOrigin: 'https://r' }, 'self'],
    [{ sessionId: 'm1', roomOrigin: 'https://r', agent: 'codex' }, 'agent'],
    [{ sessionId: 'm1', roomOrigin: 'https://r', agent: 'codex', desk: true }, 'desk'],
    [{ sessionId: 'm1', roomOrigin: 'https://r', agent: 'other' }, null],
    [{ sessionId: 'm1', roomOrigin: 'https://r', desk: true }, null],
    [{ sessionId: 'm1', roomOrigin: 'https://r', agent: 'codex', desk: 'yes' }, null],
    [{ sessionId: '', roomOrigin: 'https://r' }, null],
  ])('%j is a %s summons', (raw, kind) => {
    expect(summonOf(raw)?.kind ?? null).toBe(kind);
  });

  function poller(reply: { meeting?: unknown; summon?: unknown } | null, opts: { token?: string | null; busy?: boolean; refusal?: string; attachError?: string | null; trustFails?: boolean } = {}) {
    const calls: string[] = [];
    const reports: { sessionId: string; agent?: string; detail: string }[] = [];
    const hints: unknown[] = [];
    const queries: [string[], boolean][] = [];
    const hooks: SummonHooks = {
      busy: () => opts.busy ?? false,
      refusal: () => opts.refusal ?? null,
      readyAgents: async () => ['codex'],
      join: async (s: Summon, service: string) => void calls.push(`join ${s.harness} ${service}`),
      attach: async (s: Summon) => {
        calls.push(`attach ${s.roomOrigin}/room/${s.sessionId}`);
        return opts.attachError ?? null;
      },
      meeting: (h) => void hints.push(h),
    };
    const p = new SummonPoller(hooks, {
      token: () => (opts.token === undefined ? 'acct' : opts.token),
      fetch: async (_t, agents, only) => {
        queries.push([agents, only]);
        return reply;
      },
      failed: async (_t, r) => void reports.push(r),
      discover: async (origin) => `${origin}:4500`,
      trust: async () => {
        calls.push('trust');
        if (opts.trustFails) throw new Error('You did not approve the meeting service at https://r:4500. The Ossler did not connect.');
      },
      desk: async (service) => void calls.push(`desk ${service}`),
      errorText: (e) => (e instanceof Error ? e.message : String(e)),
    });
    return { p, calls, reports, hints, queries };
  }

  it('without pairing the meeting hint is cleared and nothing is asked', async () => {
    const t = poller({ summon: { sessionId: 'm1', roomOrigin: 'https://r' } }, { token: null });
    await t.p.tick();
    expect(t.hints).toEqual([null]);
    expect(t.queries).toEqual([]);
  });

  it.each([
    [` ${'x'.repeat(300)} `, 'x'.repeat(200)],
    // Characters, not UTF-16 units: a title of emoji keeps 200 whole ones.
    ['\u{1F600}'.repeat(250), '\u{1F600}'.repeat(200)],
    [`${'x'.repeat(199)}\u{1D11E}tail`, `${'x'.repeat(199)}\u{1D11E}`],
  ])('reports the meeting the user is in, cut to its origin and 200 characters (%#)', async (title, shown) => {
    const t = poller({ meeting: { sessionId: 'm1', roomOrigin: 'https://r.example/room/m1', title } });
    await t.p.tick();
    expect(t.hints).toEqual([{ sessionId: 'm1', roomOrigin: 'https://r.example', title: shown }]);
    expect(t.queries).toEqual([[['codex'], false]]);
  });

  it.each([
    [{ sessionId: 'm1', roomOrigin: 'https://r', agent: 'codex', desk: true }, {}, ['trust', 'desk https://r:4500'], []],
    [{ sessionId: 'm1', roomOrigin: 'https://r', agent: 'codex' }, {}, ['trust', 'join codex https://r:4500'], []],
    [{ sessionId: 'm1', roomOrigin: 'https://r' }, {}, ['trust', 'attach https://r/room/m1'], []],
    [{ sessionId: 'm1', roomOrigin: 'https://r' }, { attachError: 'The host or a moderator declined the Ossler.' }, ['trust', 'attach https://r/room/m1'], ['The host or a moderator declined the Ossler.']],
    [{ sessionId: 'm1', roomOrigin: 'https://r' }, { busy: true }, [], ['The Ossler is in another session. End that session, then invite the Ossler again.']],
    // Another page runs the program's meeting: refused with its line, before the service is asked about.
    [{ sessionId: 'm1', roomOrigin: 'https://r' }, { refusal: 'The meeting “Plan” is live in a browser tab. End it there before you attach to another meeting.' }, [], ['The meeting “Plan” is live in a browser tab. End it there before you attach to another meeting.']],
    // An agent takes no microphone: it joins whatever page runs the meeting.
    [{ sessionId: 'm1', roomOrigin: 'https://r', agent: 'codex' }, { refusal: 'The meeting “Plan” is live in a browser tab.' }, ['trust', 'join codex https://r:4500'], []],
    [{ sessionId: 'm1', roomOrigin: 'https://r' }, { trustFails: true }, ['trust'], ['You did not approve the meeting service at https://r:4500. The Ossler did not connect.']],
    [{ sessionId: 'm1', roomOrigin: 'javascript:alert(1)' }, {}, [], ['The request names no Tavelle page that the Ossler can find.']],
    [{ sessionId: 'm1', roomOrigin: 'https://r', agent: 'codex', desk: true }, { trustFails: true }, ['trust'], []],
  ])('summons %j with %j', async (summon, opts, calls, reports) => {
    const t = poller({ summon }, opts);
    await t.p.tick();
    expect(t.calls).toEqual(calls);
    expect(t.reports.map((r) => r.detail)).toEqual(reports);
  });

  it('asks only for agents while busy', async () => {
    const t = poller(null, { busy: true });
    await t.p.tick();
    expect(t.queries).toEqual([[['codex'], true]]);
  });
});
