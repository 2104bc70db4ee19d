// The signed agent manifest that asks a meeting for admission, and the canonical JSON
// text its signature covers.

import { BUILT_IN } from '../../platform/build-settings';
import type { AgentIdentity } from './identity';

export const MANIFEST_VERSION = '0.1.0';

export interface Manifest {
  v: 1;
  identity: string;
  name: string;
  publisher: string;
  version: string;
  requests: { subscriptions: string[]; commands: string[]; media: string[] };
  records?: true;
  locality: 'local';
  dataHandling: { leavesMachine: string[]; retention: string };
  signature?: string;
}

/**
 * The signed text: no white space, arrays in order, object members without undefined
 * values sorted by key in UTF-16 code-unit order, keys and scalars as JSON writes them.
 */
export function canonicalJson(value: unknown): string {
  if (value === null || typeof value !== 'object') {
    const out = JSON.stringify(value);
    if (out === undefined) throw new Error('canonical JSON has no form for this value');
    return out;
  }
  if (Array.isArray(value)) return `[${value.map((v) => (v === undefined ? 'null' : canonicalJson(v))).join(',')}]`;
  const rec = value as Record<string, unknown>;
  const keys = Object.keys(rec)
    .filter((k) => rec[k] !== undefined)
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson(rec[k])}`).join(',')}}`;
}

/** The manifest's fields; `records` false leaves the recording promise out. */
export function buildManifest(identity: string, name: string, records = true, publisher = BUILT_IN.publisher): Manifest {
  const m: Manifest = {
    v: 1,
    identity,
    name,
    publisher,
    version: MANIFEST_VERSION,
    requests: { subscriptions: ['runtime', 'transcript', 'presence', 'meta'], commands: ['transcript.append'], media: ['audio'] },
    locality: 'local',
    dataHandling: {
      leavesMachine: ['The Ossler shares the live transcript with the meeting.'],
      retention: 'The Ossler keeps the audio in the vault on this computer.',
    },
  };
  if (records) m.records = true;
  return m;
}

/** The text a manifest's signature covers: its canonical JSON without the signature member. */
export function signedText(m: Manifest): string {
  const { signature: _drop, ...rest } = m;
  return canonicalJson(rest);
}

export async function signManifest(m: Manifest, key: AgentIdentity): Promise<Manifest> {
  const signature = await key.sign(new TextEncoder().encode(signedText(m)));
  return { ...m, signature };
}
