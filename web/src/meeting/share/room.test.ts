import { describe, expect, it } from 'vitest';
import { isRoomId, newRoomId, shareBase, shareLink, syncHost, syncServer } from './room';

describe('room ids', () => {
  it('are 6 random bytes as 12 lower-case hex digits', () => {
    expect(newRoomId(() => Uint8Array.of(0, 1, 0xab, 0x10, 0xff, 0x7f))).toBe('0001ab10ff7f');
    const drawn = Array.from({ length: 20 }, () => newRoomId());
    for (const r of drawn) expect(isRoomId(r)).toBe(true);
    expect(new Set(drawn).size).toBe(drawn.length);
  });

  it.each([
    ['0001ab10ff7f', true],
    ['0001AB10FF7F', false],
    ['0001ab10ff7', false],
    ['0001ab10ff7f0', false],
    ['0001ab10ff7g', false],
    ['../etc/passw', false],
  ])('%s is a room id: %s', (room, want) => {
    expect(isRoomId(room)).toBe(want);
  });
});

describe('share links and the sync server', () => {
  it.each([
    ['configured base', 'https://share.example.org', 'https://app.example', 'https://share.example.org/ossler/share/a1b2c3d4e5f6'],
    ['trailing slashes dropped', 'https://share.example.org/base///', 'https://app.example', 'https://share.example.org/base/ossler/share/a1b2c3d4e5f6'],
    ['blank setting: the account pages', '   ', 'https://app.example/', 'https://app.example/ossler/share/a1b2c3d4e5f6'],
    ['no setting: the account pages', '', 'https://app.example', 'https://app.example/ossler/share/a1b2c3d4e5f6'],
  ])('%s', (_n, configured, account, want) => {
    expect(shareLink(shareBase(configured, account), 'a1b2c3d4e5f6')).toBe(want);
  });

  it.each([
    ['', 'wss://sync.built.example', 'wss://sync.built.example', 'sync.built.example'],
    ['  ws://127.0.0.1:4455 ', 'wss://sync.built.example', 'ws://127.0.0.1:4455', '127.0.0.1:4455'],
    ['wss://[::1]:9000/relay', 'wss://x.example', 'wss://[::1]:9000/relay', '[::1]:9000'],
    ['not an address', 'wss://x.example', 'not an address', ''],
  ])('sync setting %j', (configured, builtIn, server, host) => {
    expect(syncServer(configured, builtIn)).toBe(server);
    expect(syncHost(syncServer(configured, builtIn))).toBe(host);
  });
});
