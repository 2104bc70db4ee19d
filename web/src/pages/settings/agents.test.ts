import { describe, expect, it } from 'vitest';
import { agentChip, agentHint, agentsSettingsOf, defaultHarness, endpointOf, runLines, serviceEndpoint, statusListOf } from './agents';

describe('local agents', () => {
  const status = statusListOf([
    { id: 'claude-code', name: 'Claude Code', installed: true, signedIn: true, version: '2.1.4', supportsFolder: true },
    { id: 'codex', name: 'Codex', installed: true, signedIn: false },
    { id: 'other', name: 'Other' },
  ]);

  it('reads the two agents and nothing else', () => {
    expect(status.map((s) => s.id)).toEqual(['claude-code', 'codex']);
    expect(status[1].supportsFolder).toBe(false);
  });

  const chips: Array<[string, Parameters<typeof agentChip>[0], boolean, string]> = [
    ['not installed', { ...status[0], installed: false }, true, 'notInstalled'],
    ['not signed in', status[1], true, 'notSignedIn'],
    ['on', status[0], true, 'on'],
    ['off', status[0], false, 'off'],
  ];
  it.each(chips)('chip: %s', (_n, s, enabled, chip) => expect(agentChip(s, { ...defaultHarness(), enabled })).toBe(chip));

  it('hints name the version, the sign-in command or the missing program', () => {
    expect(agentHint(status[0])).toBe('Installed and signed in. Version 2.1.4.');
    expect(agentHint(status[1])).toBe('In a terminal, run codex login.');
    expect(agentHint({ ...status[0], installed: false })).toBe('Not installed on this computer.');
  });

  it('settings take their defaults where the answer leaves them out', () => {
    const s = agentsSettingsOf({ codex: { enabled: true } });
    expect(s['claude-code']).toEqual(defaultHarness());
    expect(s.codex).toEqual({ ...defaultHarness(), enabled: true });
  });

  const runs: Array<[string, Record<string, unknown>, unknown]> = [
    ['ended runs are not shown', { stage: 'ended' }, null],
    ['a failed join', { stage: 'failed', title: 'Weekly' }, { head: 'Did not join “Weekly”', detail: null, leave: false }],
    ['waiting at the door', { stage: 'waiting', title: '' }, { head: 'Asks to join a meeting', detail: 'The host or a moderator decides at the door.', leave: true }],
    ['working with questions waiting', { stage: 'joined', title: 'Retro', running: true, queued: 2 }, { head: 'In “Retro” now', detail: 'It works on a question. 2 waiting.', leave: true }],
    ['idle', { stage: 'joined', title: 'Retro' }, { head: 'In “Retro” now', detail: 'It waits for a question.', leave: true }],
  ];
  it.each(runs)('run: %s', (_n, r, lines) =>
    expect(runLines({ sessionId: 's', harness: 'codex', stage: '', running: false, queued: 0, lastError: null, title: '', ...r } as Parameters<typeof runLines>[0])).toEqual(lines),
  );

  it('endpoint addresses', () => {
    expect(endpointOf(null)).toEqual({ address: 'http://127.0.0.1:4545/mcp', command: 'claude mcp add --transport http tavelle http://127.0.0.1:4545/mcp' });
    expect(endpointOf(5001).address).toBe('http://127.0.0.1:5001/mcp');
    expect(serviceEndpoint('https://api.example/')).toBe('https://api.example/mcp');
  });
});
