// The account token travels only encrypted or to this computer: the account calls and the
// meeting service's socket hold the same rule.
import { describe, expect, it } from 'vitest';
import { AccountApi } from '../../service/account';
import { SecretRefused, serviceFetch, type Fetch } from '../../service/http';
import { gatewayAddress } from './client';

describe('the account token on the wire', () => {
  // Every call that carries the token, with the token given.
  const calls: [string, (a: AccountApi) => Promise<unknown>][] = [
    ['session', (a) => a.session('PAIRING-TOKEN')],
    ['user token', (a) => a.userToken('PAIRING-TOKEN')],
    ['sign-out', (a) => a.signOut('PAIRING-TOKEN')],
    ['language', (a) => a.updateLocale('de', 'PAIRING-TOKEN')],
    ['summons', (a) => a.summon('PAIRING-TOKEN', ['claude'])],
    ['failed summons', (a) => a.summonFailed('PAIRING-TOKEN', { sessionId: 's', detail: 'd' })],
    ['sync token', (a) => a.syncToken('room', 'PAIRING-TOKEN')],
  ];
  // Whether the token may travel to the address: encrypted, or to this computer.
  const addresses: [string, boolean][] = [
    ['https://app.example.org/', true],
    ['http://accounts.example.net/', false],
    ['http://10.1.2.3:8080/', false],
    ['http://127.0.0.1.example.net/', false],
    ['http://localhost:4000/', true],
    ['http://127.0.0.2:4000/', true],
    ['http://[::1]:4000/', true],
  ];

  it.each(addresses)('goes to %s only when it travels encrypted or stays on this computer (%s)', async (address, carries) => {
    const sent: { url: string; auth: string | undefined }[] = [];
    const fetchFn: Fetch = async (url, init) => {
      sent.push({ url, auth: (init?.headers as Record<string, string> | undefined)?.Authorization });
      return new Response('{}', { status: 200 });
    };
    const api = new AccountApi(address, fetchFn);
    for (const [, call] of calls) await call(api);
    if (carries) {
      expect(sent).toHaveLength(calls.length);
      for (const s of sent) expect(s.auth).toBe('Bearer PAIRING-TOKEN');
    } else {
      expect(sent).toEqual([]);
    }
    // The meeting service's socket names the account by the user token the same way.
    const service = address.replace(/\/$/, '');
    const socket = () => gatewayAddress({ service, sessionId: 'm1', user: 'USER-JWT' });
    if (carries) expect(socket()).toContain('user=USER-JWT');
    else expect(socket).toThrow(SecretRefused);
  });

  it('is refused with a message in the language of the page, and nothing is sent', async () => {
    let sent = 0;
    const fetchFn: Fetch = async () => ((sent += 1), new Response('{}'));
    try {
      for (const [lang, text] of [
        ['en', 'The Ossler does not send your account over plain http to http://accounts.example.net. Use an https address for the account server.'],
        ['de', 'Der Ossler sendet dein Konto nicht über unverschlüsseltes http an http://accounts.example.net. Nutze eine https-Adresse für den Kontoserver.'],
      ]) {
        document.documentElement.setAttribute('lang', lang);
        await expect(serviceFetch(fetchFn, 'http://accounts.example.net/api/auth/token', { token: 't' })).rejects.toThrow(text);
      }
      document.documentElement.setAttribute('lang', 'en');
      expect(() => gatewayAddress({ service: 'http://meet.example.net:4500', sessionId: 'm1', user: 'u' })).toThrow(
        'The Ossler does not send your account over plain http to http://meet.example.net:4500. Use an https address for the meeting service.',
      );
      // Without a token the address is anyone's to call.
      await serviceFetch(fetchFn, 'http://accounts.example.net/api/auth/device/code', { method: 'POST', json: {} });
      expect(sent).toBe(1);
    } finally {
      document.documentElement.setAttribute('lang', 'en');
    }
  });
});
