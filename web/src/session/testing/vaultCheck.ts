// The vault's own format checker (build/bin/vaultcheck) over a scratch vault that this code
// writes into the way the vault lays files out.

import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { serializeSidecar } from '../doc/sidecar';
import type { SessionDoc } from '../doc/types';
import { renderNote } from '../note/render';

export const VAULTCHECK = resolve(__dirname, '../../../../build/bin/vaultcheck');

/** True when the checker is built; on CI it must be. */
export function vaultcheckAvailable(): boolean {
  const available = existsSync(VAULTCHECK);
  if (!available && process.env.CI) throw new Error(`vaultcheck is not built at ${VAULTCHECK}`);
  return available;
}

export class ScratchVault {
  readonly dir = mkdtempSync(join(tmpdir(), 'ossler-vault-'));
  private readonly revs = new Map<string, number>();

  constructor() {
    mkdirSync(join(this.dir, '.tavelle'), { recursive: true });
  }

  remove(): void {
    rmSync(this.dir, { recursive: true, force: true });
  }

  /** Stores like the vault: the note as sent, the sidecar with the vault's own "rev" last. */
  saveDoc = async (d: SessionDoc): Promise<boolean> => {
    const rev = (this.revs.get(d.id) ?? 0) + 1;
    this.revs.set(d.id, rev);
    writeFileSync(join(this.dir, `${d.id}.md`), renderNote(d, 'en'));
    const sidecar = serializeSidecar(d);
    writeFileSync(join(this.dir, '.tavelle', `${d.id}.json`), `${sidecar.slice(0, -1)},"rev":${rev}}`);
    return true;
  };

  saveAudio = async (id: string, section: string, wav: Uint8Array): Promise<string> => {
    mkdirSync(join(this.dir, `${id}.audio`), { recursive: true });
    writeFileSync(join(this.dir, `${id}.audio`, `${section}.wav`), wav);
    return 'wav';
  };

  /** The vault rebuilds refine records from their members: compact, keys in byte order. */
  storeRefine(id: string, text: string): void {
    const sorted = (v: unknown): unknown =>
      Array.isArray(v)
        ? v.map(sorted)
        : v && typeof v === 'object'
          ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted((v as Record<string, unknown>)[k])]))
          : v;
    writeFileSync(join(this.dir, '.tavelle', `${id}.refine.json`), JSON.stringify(sorted(JSON.parse(text))));
  }

  check(id: string): { status: number | null; out: string } {
    const r = spawnSync(VAULTCHECK, [this.dir, id], { encoding: 'utf8' });
    return { status: r.status, out: `${r.stdout}${r.stderr}` };
  }
}
