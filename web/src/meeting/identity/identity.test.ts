// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { canonical } from '../../../../tests/fakes/gateway/gateway.mjs';
import { fromBase64Url, toBase64Url } from './base64url';
import { IDENTITY_CHANGED, signingIdentity } from './identity';
import { buildManifest, canonicalJson, signedText, signManifest } from './manifest';
import { IdentityStore } from './store';
import { TestSigner, verifySignature } from './testing';

// RFC 8032, section 7.1, test 1: the seed, its public key and the signature of the empty message.
const RFC_SEED = '9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60';
const RFC_PUBLIC = 'd75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a';
const RFC_SIG = 'e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b';
const hex = (h: string) => Uint8Array.from(h.match(/../g)!.map((b) => parseInt(b, 16)));

describe('agent identity', () => {
  it('signs through the back end and refuses a signature of another key', async () => {
    const signer = new TestSigner(hex(RFC_SEED));
    const id = signingIdentity(signer, await signer.agentIdentity());
    expect(id.identity).toBe(toBase64Url(hex(RFC_PUBLIC)));
    expect(await id.sign(new Uint8Array())).toBe(toBase64Url(hex(RFC_SIG)));
    expect(signer.signed).toEqual(['']);
    // The identity was forgotten meanwhile: the back end signs with a new key.
    await signer.agentSeedForget();
    await expect(id.sign(Uint8Array.from([1, 2]))).rejects.toThrow(IDENTITY_CHANGED);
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
    const signer = new TestSigner(new Uint8Array(32).fill(3));
    const key = signingIdentity(signer, await signer.agentIdentity());
    const m = await signManifest(buildManifest(key.identity, 'Ossler'), key);
    const reordered = Object.fromEntries(Object.entries(m).reverse()) as typeof m;
    const text = new TextEncoder().encode(signedText(reordered));
    expect(verifySignature(m.signature!, text, key.identity)).toBe(true);
    // What the back end signed is exactly the canonical text; an independent writer agrees on it.
    expect(new TextDecoder().decode(fromBase64Url(signer.signed[0]))).toBe(signedText(m));
    const { signature: _s, ...rest } = reordered;
    expect(canonical(rest)).toBe(signedText(m));
  });

  it('asks for no recording when told so', () => {
    expect(buildManifest('id', 'Ossler', false)).not.toHaveProperty('records');
    expect(buildManifest('id', 'Ossler')).toMatchObject({ records: true, requests: { commands: ['transcript.append'], media: ['audio'] } });
  });
});

describe('identity store', () => {
  it('asks the back end once and makes a new identity after forgetting', async () => {
    const signer = new TestSigner();
    let asked = 0;
    const store = new IdentityStore({
      agentIdentity: () => (asked++, signer.agentIdentity()),
      agentSign: (b) => signer.agentSign(b),
      agentSeedForget: () => signer.agentSeedForget(),
    });
    const first = await store.identity();
    await store.identity();
    expect(asked).toBe(1);
    expect(store.publicIdentity()).toBe(first.identity);
    await store.forget();
    expect(store.publicIdentity()).toBeNull();
    expect((await store.identity()).identity).not.toBe(first.identity);
  });

  it('after another page forgot the identity, a refused signature makes the next use take the new one', async () => {
    // Two pages of the program (the window and the browser view) over one back end.
    const signer = new TestSigner();
    const window = new IdentityStore(signer);
    const browser = new IdentityStore(signer);
    const old = await window.identity();
    await browser.forget();
    await expect(old.sign(Uint8Array.from([1]))).rejects.toThrow(IDENTITY_CHANGED);
    const now = await window.identity();
    expect(now.identity).not.toBe(old.identity);
    expect(verifySignature(await now.sign(Uint8Array.from([2])), Uint8Array.from([2]), now.identity)).toBe(true);
    expect(window.publicIdentity()).toBe(now.identity);
  });

  it('a refusal of the back end fails the identity and the next call tries again', async () => {
    const signer = new TestSigner();
    let refuse = true;
    const store = new IdentityStore({
      agentIdentity: () => (refuse ? Promise.reject(new Error('agent seed must be 32 bytes, base64url')) : signer.agentIdentity()),
      agentSign: (b) => signer.agentSign(b),
      agentSeedForget: () => signer.agentSeedForget(),
    });
    await expect(store.identity()).rejects.toThrow('agent seed must be 32 bytes, base64url');
    refuse = false;
    await expect(store.identity()).resolves.toBeTruthy();
  });
});
