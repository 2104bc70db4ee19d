import { logFailure } from './log';
import { activeLocale, translate } from '../i18n/translate';
import type { Locale } from '../i18n/locales';
import { base64ToBytes, bytesToBase64 } from './base64';
import type { BridgeCore } from './core';
import { bodyError, noAnswer } from './errors';
import { query, readJson, type JsonRequest } from './http';
import type { VaultLoaded, VaultPage } from './types';

/** How long a note save or a piece of a growing recording may take: the program writes them at once when it runs. */
const WRITE_WAIT_MS = 20_000;

/** How session documents become vault files and back; supplied by the session code. */
export interface SessionCodec<Doc> {
  /** The sidecar text as a document; null (or a throw) when it is not one. */
  parseSidecar(text: string): Doc | null;
  /** A document rebuilt from the note alone; null when the note is not one of ours. */
  noteToSession(md: string): Doc | null;
  renderNote(doc: Doc, locale: Locale): string;
  serializeSidecar(doc: Doc): string;
  /** The whole load of session `id` as a document (a note changed outside taken in); null when none. */
  fromVault?(raw: VaultLoaded, id: string): Doc | null;
}

export interface VaultSave {
  id: string;
  md: string;
  sidecar: string;
  generation?: number | null;
}

export interface PageQuery {
  q?: string | null;
  after?: string | null;
  limit?: number;
}

export type DeleteWhat = 'session' | 'recording';

/** The session folder in use, or why it cannot be used. */
export interface VaultFolder {
  path: string | null;
  /** The back end's message, which names the configured folder and the reason; null when it can be used. */
  problem: string | null;
}

/** A section's growing recording as the vault holds it after an append. */
export interface GrowingRecording {
  /** Sample frames the growing file holds. */
  frames: number;
  /** The section's stored format ("wav", "m4a"), or null when it has none. */
  format: string | null;
}

/** Samples to append at a frame offset of the growing recording (offset 0 starts it afresh), or its finish. */
export type GrowingPiece = { pcm: Uint8Array; channels: 1 | 2; offset: number } | 'finish';

function growingOf(reply: unknown): GrowingRecording | null {
  if (reply === null) return null;
  const r = reply && typeof reply === 'object' ? (reply as { frames?: unknown; format?: unknown }) : {};
  return { frames: typeof r.frames === 'number' ? r.frames : 0, format: typeof r.format === 'string' ? r.format : null };
}

function abortError(): Error {
  const e = new Error('aborted');
  e.name = 'AbortError';
  return e;
}

/** The vault commands over the platform bridge. */
export class VaultClient {
  private readonly desktop: boolean;

  constructor(private readonly core: BridgeCore) {
    this.desktop = core.mode === 'desktop';
  }

  private async writeFailure(res: Response): Promise<Error> {
    return new Error(bodyError(await readJson(res)) ?? translate('ossler.save.cannotWrite'));
  }

  /** A write of a JSON body: the desktop command `command` with it, else `req` to `path`; a refused write throws. */
  private async writeJson(command: string, path: string, req: JsonRequest & { json: Record<string, unknown> }): Promise<void> {
    if (this.desktop) {
      await this.core.invokeOrThrow(command, req.json);
      return;
    }
    const res = await this.core.send(path, req);
    if (!res.ok) throw await this.writeFailure(res);
  }

  /** One page of the sessions list. Abortable; an abort rejects with an AbortError. */
  async page(q: PageQuery, signal?: AbortSignal): Promise<VaultPage> {
    const limit = q.limit ?? 30;
    if (this.desktop) {
      if (signal?.aborted) throw abortError();
      const r = await this.core.invokeOrThrow<VaultPage>('vault_page', { q: q.q || null, after: q.after || null, limit });
      if (signal?.aborted) throw abortError();
      return r;
    }
    const res = await this.core.send(`/api/vault${query({ limit, q: q.q || null, after: q.after || null })}`, { signal });
    const body = await readJson(res);
    // The back end says what failed (a folder it can read but not write is no reading failure).
    if (!res.ok || body === undefined) throw new Error(bodyError(body) ?? translate('ossler.storage.readFailed'));
    return body as VaultPage;
  }

  /** The stored note and sidecar texts; null when the HTTP request fails. */
  async loadRaw(id: string): Promise<VaultLoaded | null> {
    if (this.desktop) return this.core.invokeOrThrow<VaultLoaded>('vault_load', { id });
    try {
      const r = await this.core.fetchJson<VaultLoaded>(`/api/vault${query({ id })}`);
      const out: VaultLoaded = { md: typeof r.md === 'string' ? r.md : null, sidecar: typeof r.sidecar === 'string' ? r.sidecar : null };
      if (r.noteState === 'changed' || r.noteState === 'unreadable' || r.noteState === 'alone') out.noteState = r.noteState;
      if (r.keptIn === 'trash' || r.keptIn === 'folder') out.keptIn = r.keptIn;
      return out;
    } catch (err) {
      logFailure('reading a stored session', err);
      return null;
    }
  }

  /** A session: its sidecar when that parses, else the note turned into a document, else null. */
  async load<Doc>(id: string, codec: SessionCodec<Doc>): Promise<Doc | null> {
    const raw = await this.loadRaw(id);
    if (!raw) return null;
    if (codec.fromVault) return codec.fromVault(raw, id);
    if (typeof raw.sidecar === 'string') {
      try {
        const doc = codec.parseSidecar(raw.sidecar);
        if (doc) return doc;
      } catch {
        /* fall back to the note */
      }
    }
    if (typeof raw.md === 'string') return codec.noteToSession(raw.md);
    return null;
  }

  async saveRaw(s: VaultSave): Promise<void> {
    const body = { id: s.id, md: s.md, sidecar: s.sidecar, generation: s.generation ?? null };
    await this.writeJson('vault_save', '/api/vault', { method: 'PUT', json: body, timeoutMs: WRITE_WAIT_MS });
  }

  /** Saves a document: the note in the current interface locale and the sidecar. */
  save<Doc extends { id: string }>(doc: Doc, generation: number | null, codec: SessionCodec<Doc>): Promise<void> {
    return this.saveRaw({
      id: doc.id,
      md: codec.renderNote(doc, activeLocale()),
      sidecar: codec.serializeSidecar(doc),
      generation,
    });
  }

  /** Stores a section recording; answers the stored format ("m4a", "wav") or null. */
  async saveAudio(id: string, section: string, wav: Uint8Array, generation: number | null): Promise<string | null> {
    let reply: unknown;
    if (this.desktop) {
      reply = await this.core.invokeOrThrow('vault_save_audio', { id, section, wavB64: bytesToBase64(wav), generation });
    } else {
      const res = await this.core.send(`/api/vault/audio${query({ id, section, generation })}`, {
        method: 'PUT',
        raw: wav as BodyInit,
        contentType: 'application/octet-stream',
      });
      if (!res.ok) throw await this.writeFailure(res);
      const body = await readJson(res);
      // Without its reply nobody can tell whether, or in which format, the recording was stored.
      if (body === undefined) throw new Error(noAnswer());
      reply = body && typeof body === 'object' ? (body as { format?: unknown }).format : undefined;
    }
    if (reply === null) return null;
    if (typeof reply === 'string') return reply;
    return 'wav';
  }

  /** Grows (or finishes) a section's recording while the meeting runs; null when a newer write holds the section. */
  async appendAudio(id: string, section: string, piece: GrowingPiece, generation: number | null): Promise<GrowingRecording | null> {
    const finish = piece === 'finish';
    if (this.desktop) {
      const args = finish
        ? { id, section, finish: true, generation }
        : { id, section, pcmB64: bytesToBase64(piece.pcm), channels: piece.channels, offset: piece.offset, generation };
      return growingOf(await this.core.invokeOrThrow('vault_append_audio', args));
    }
    const where = finish ? { id, section, finish: 1, generation } : { id, section, channels: piece.channels, offset: piece.offset, generation };
    const res = await this.core.send(`/api/vault/audio/append${query(where)}`, {
      method: 'POST',
      raw: (finish ? new Uint8Array(0) : piece.pcm) as BodyInit,
      contentType: 'application/octet-stream',
      // Finishing converts the whole recording and may take long; a piece is a plain append.
      timeoutMs: finish ? undefined : WRITE_WAIT_MS,
    });
    if (!res.ok) throw await this.writeFailure(res);
    return growingOf(await readJson(res));
  }

  /** A number that changes whenever the vault changes (through this program). */
  async revision(): Promise<number> {
    const r = this.desktop
      ? await this.core.invokeOrThrow<unknown>('vault_revision')
      : (await this.core.fetchJson<{ revision?: unknown }>('/api/vault/revision')).revision;
    if (typeof r !== 'number') throw new Error(translate('ossler.storage.readFailed'));
    return r;
  }

  private async desktopAudio(id: string, section: string, decoded = false): Promise<{ bytes: Uint8Array; mime: string; converted: boolean } | null> {
    try {
      const r = await this.core.invokeOrThrow<{ b64?: unknown; mime?: unknown; converted?: unknown }>(
        'vault_load_audio',
        decoded ? { id, section, decoded: true } : { id, section },
      );
      if (typeof r?.b64 !== 'string') return null;
      return { bytes: base64ToBytes(r.b64), mime: typeof r.mime === 'string' ? r.mime : 'application/octet-stream', converted: r.converted === true };
    } catch (err) {
      logFailure('reading a stored recording', err);
      return null;
    }
  }

  /**
   * The address of a recording that a media element can play; desktop: an object address (release it).
   * `revision` tells a section's successive recordings apart: the browser keeps what it read of an
   * address, so a replaced recording needs an address of its own.
   */
  async audioUrl(id: string, section: string, revision?: number): Promise<string | null> {
    if (!this.desktop) return `/api/vault/audio${query({ id, section, rev: revision || null })}`;
    const a = await this.desktopAudio(id, section);
    if (!a) return null;
    return URL.createObjectURL(new Blob([a.bytes as BlobPart], { type: a.mime }));
  }

  /**
   * The bytes of a recording the page is going to decode, or null. The window's decoder drops
   * the end of a converted recording (up to its last 64 ms), so there the vault decodes it and
   * gives a 16 kHz WAV, marked `converted`; a browser gets the stored file, whose bytes tell.
   */
  async audioBytes(id: string, section: string): Promise<{ bytes: Uint8Array; converted: boolean } | null> {
    if (this.desktop) {
      const a = await this.desktopAudio(id, section, true);
      return a && { bytes: a.bytes, converted: a.converted };
    }
    try {
      const res = await this.core.send(`/api/vault/audio${query({ id, section })}`);
      if (!res.ok) return null;
      return { bytes: new Uint8Array(await res.arrayBuffer()), converted: false };
    } catch (err) {
      logFailure('reading a stored recording', err);
      return null;
    }
  }

  /**
   * The vault folder, or why it cannot be used. No other folder stands in for
   * it: a session folder that cannot be used is named as configured.
   */
  async folder(): Promise<VaultFolder> {
    try {
      const p = this.desktop
        ? await this.core.invokeOrThrow<unknown>('vault_path')
        : (await this.core.fetchJson<{ path?: unknown }>(`/api/vault?path=1`)).path;
      return typeof p === 'string' ? { path: p, problem: null } : { path: null, problem: translate('ossler.storage.readFailed') };
    } catch (err) {
      const text = err instanceof Error ? err.message : '';
      return { path: null, problem: text || translate('ossler.storage.readFailed') };
    }
  }

  /** The vault folder; the empty string when it cannot be used. */
  async path(): Promise<string> {
    return (await this.folder()).path ?? '';
  }

  /** Moves the vault to another folder; answers the folder in use afterwards. */
  async setDir(dir: string): Promise<string> {
    if (this.desktop) {
      await this.core.invokeOrThrow('vault_set_dir', { dir });
      return this.path();
    }
    const res = await this.core.send('/api/vault', { method: 'PUT', json: { dir } });
    const body = await readJson(res);
    if (!res.ok) throw new Error(bodyError(body) ?? translate('ossler.storage.moveFailed'));
    const p = body && typeof body === 'object' ? (body as { path?: unknown }).path : undefined;
    return typeof p === 'string' ? p : dir;
  }

  /** The refine record text, or null when there is none; a read that fails throws (it is not "no record"). */
  async loadRefine(id: string): Promise<string | null> {
    if (this.desktop) {
      const r = await this.core.invokeOrThrow<unknown>('vault_load_refine', { id });
      return typeof r === 'string' ? r : null;
    }
    const r = await this.core.fetchJson<{ data?: unknown }>(`/api/vault/refine${query({ id })}`);
    return typeof r.data === 'string' ? r.data : null;
  }

  async saveRefine(id: string, data: string): Promise<void> {
    await this.writeJson('vault_save_refine', '/api/vault/refine', { method: 'PUT', json: { id, data } });
  }

  /** Moves a session or its recordings to the Trash. */
  async delete(id: string, what: DeleteWhat): Promise<void> {
    await this.writeJson('vault_delete', '/api/vault/delete', { method: 'POST', json: { id, what } });
  }

  /** Takes the session's last deletion back out of the Trash (for a short while after it). */
  async undelete(id: string): Promise<void> {
    await this.writeJson('vault_undelete', '/api/vault/undelete', { method: 'POST', json: { id } });
  }
}
