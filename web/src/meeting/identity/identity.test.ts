// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { canonical } from '../../../../tests/fakes/gateway/gateway.mjs';
import { fromBase64Url, toBase64Url } from './base64url';
import { identityFromSeed, NO_PUBLIC_KEY, SEED_REFUSED, seedBytes, verifySignature } from './identity';
import { buildManifest, canonicalJson, signedText, signManifest } from './manifest';
import { IdentityStore, type SeedKeeper } from './store';

// RFC 8032, section 7.1, test 1: the seed, its public key and the signature of the empty message.
const RFC_SEED = '9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60';
const RFC_PUBLIC = 'd75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a';
const RFC_SIG = 'e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b';
const hex = (h: string) => Uint8Array.from(h.match(/../g)!.map((b) => parseInt(b, 16)));

describe('agent identity', () => {
  it.each([
    ['Web Crypto', globalThis.crypto.subtle],
    ['the library', null],
  ])('%s gives the RFC 8032 key and signature', async (_n, subtle) => {
    const id = await identityFromSeed(hex(RFC_SEED), subtle);
    expect(id.identity).toBe(toBase64Url(hex(RFC_PUBLIC)));
    expect(await id.sign(new Uint8Array())).toBe(toBase64Url(hex(RFC_SIG)));
  });

  it.each([
    ['too short', toBase64Url(new Uint8Array(31))],
    ['too long', toBase64Url(new Uint8Array(33))],
    ['not base64url', 'a seed!'],
  ])('a stored seed that is %s is refused', (_n, text) => {
    expect(() => seedBytes(text)).toThrow(SEED_REFUSED);
  });

  it('an import that yields no public key is an error, not a silent fallback', async () => {
    const subtle = {
      importKey: async () => ({}),
      exportKey: async () => ({ kty: 'OKP' }),
    } as unknown as SubtleCrypto;
    await expect(identityFromSeed(new Uint8Array(32), subtle)).rejects.toThrow(NO_PUBLIC_KEY);
  });

  it('base64url round-trips without padding', () => {
    const b = Uint8Array.from([251, 255, 0, 1]);
    expect(toBase64Url(b)).toBe('-_8AAQ');
    expect(fromBase64Url('-_8AAQ')).toEqual(b);
  });
});

describe('manifest', () => {
  it.each([
    [{ b: 1, a: [3, { d: undefined, c: 'x"y' }], é: null, Z: true }, '{"Z":true,"a":[3,{"c":"x\\"y"}],"b":1,"é":null}'],
    [{ '\u{1F600}': 1, '\uFFFF': 2 }, '{"\u{1F600}":1,"\uFFFF":2}'], // code units: a surrogate sorts before U+FFFF
    [[], '[]'],
    ['a\u2028b', '"a\u2028b"'],
  ])('canonical JSON of %j', (v, text) => {
    expect(canonicalJson(v)).toBe(text);
  });

  it('the signature verifies against the canonical text whatever order the members were built in', async () => {
    const key = await identityFromSeed(new Uint8Array(32).fill(3));
    const m = await signManifest(buildManifest(key.identity, 'Ossler'), key);
    const reordered = Object.fromEntries(Object.entries(m).reverse()) as typeof m;
    const text = new TextEncoder().encode(signedText(reordered));
    expect(await verifySignature(m.signature!, text, key.identity)).toBe(true);
    // An independent canonical writer agrees on the text.
    const { signature: _s, ...rest } = reordered;
    expect(canonical(rest)).toBe(signedText(m));
  });

  it('asks for no recording when told so', () => {
    expect(buildManifest('id', 'Ossler', false)).not.toHaveProperty('records');
    expect(buildManifest('id', 'Ossler')).toMatchObject({ records: true, requests: { commands: ['transcript.append'], media: ['audio'] } });
  });
});

class Keychain implements SeedKeeper {
  seed: string | null = null;
  sets = 0;
  agentSeedGet = async () => this.seed;
  agentSeedSet = async (s: string) => {
    this.sets++;
    this.seed = s;
  };
  agentSeedForget = async () => {
    this.seed = null;
  };
}

describe('identity store', () => {
  it('draws and keeps a seed once, reuses it, and makes a new identity after forgetting', async () => {
    const kc = new Keychain();
    const store = new IdentityStore(kc);
    const first = await store.identity();
    expect(kc.sets).toBe(1);
    expect(seedBytes(kc.seed!)).toHaveLength(32);
    expect((await new IdentityStore(kc).identity()).identity).toBe(first.identity);
    expect(store.publicIdentity()).toBe(first.identity);
    await store.forget();
    expect(kc.seed).toBeNull();
    expect(store.publicIdentity()).toBeNull();
    expect((await store.identity()).identity).not.toBe(first.identity);
  });

  it('a refused seed fails the identity and the next call tries again', async () => {
    const kc = new Keychain();
    kc.seed = 'short';
    const store = new IdentityStore(kc);
    await expect(store.identity()).rejects.toThrow(SEED_REFUSED);
    kc.seed = toBase64Url(new Uint8Array(32).fill(1));
    await expect(store.identity()).resolves.toBeTruthy();
  });
});
