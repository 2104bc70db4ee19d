import { logFailure } from './log';
import { translate } from '../i18n/translate';
import { bytesToBase64 } from './base64';
import { errorText, type BridgeCore } from './core';
import { bodyError, noAnswer } from './errors';
import { Gate } from './gate';
import { query, readJson } from './http';
import type { EngineStatus, MachineProfile, ModelStatus, PluginListResponse, SttModels, Transcript } from './types';

/** How long the engine state may take: the program answers it at once when it runs. */
const STATUS_WAIT_MS = 10_000;

/**
 * Pieces of stored recordings under way at once over HTTP. The program decodes one piece at a
 * time; a piece sent beside another only waits there, holding one of the browser's six
 * connections. Live windows never wait here.
 */
const RECORDING_PIECES_AT_ONCE = 1;

export type PluginAction = 'install' | 'cancel' | 'remove';

export interface TranscribeOptions {
  /** A piece of a stored section recording (a re-transcription), not a live window. */
  recording?: boolean;
}

/** GET/POST that fails with "{label}: {status}" (or the body's error when `useBodyError`). */
async function statusCall<T>(core: BridgeCore, path: string, method: string, label: string, useBodyError = false): Promise<T> {
  const res = await core.send(path, { method });
  const body = await readJson(res);
  if (!res.ok) throw new Error((useBodyError && bodyError(body)) || `${label}: ${res.status}`);
  // A body that is not JSON (cut off, or another page) is no state of the model.
  if (body === undefined) throw new Error(noAnswer());
  return body as T;
}

function transcriptOf(v: unknown): Transcript {
  const r = (v ?? {}) as Partial<Transcript>;
  return { text: typeof r.text === 'string' ? r.text : '', words: Array.isArray(r.words) ? r.words : [] };
}

export function engineOps(core: BridgeCore) {
  const desktop = core.mode === 'desktop';
  const recordingPieces = new Gate(RECORDING_PIECES_AT_ONCE);
  return {
    /** Whether the speech engine is ready; a failure reads as not ready with its text as hint. */
    async engineStatus(): Promise<EngineStatus> {
      try {
        return desktop
          ? await core.invokeOrThrow<EngineStatus>('engine_status')
          : await core.fetchJson<EngineStatus>('/api/transcribe', { timeoutMs: STATUS_WAIT_MS });
      } catch (err) {
        const hint = errorText(err);
        // Only the browser view can lose the program: the window is the program.
        return !desktop && hint === noAnswer() ? { ready: false, hint, unreachable: true } : { ready: false, hint };
      }
    },

    /**
     * Transcribes one 16 kHz mono 16-bit WAV window. The model name only travels over HTTP,
     * where the pieces of recordings go one at a time and live windows pass them.
     */
    async transcribe(wav: Uint8Array, lang: string, model?: string | null, opts: TranscribeOptions = {}): Promise<Transcript> {
      if (desktop) {
        return transcriptOf(await core.invokeOrThrow('transcribe_chunk', { wavB64: bytesToBase64(wav), lang }));
      }
      const leave = opts.recording ? await recordingPieces.enter() : () => {};
      try {
        const res = await core.send(`/api/transcribe${query({ lang, model: model || null })}`, {
          method: 'POST',
          raw: wav as BodyInit,
          contentType: 'application/octet-stream',
        });
        const body = await readJson(res);
        if (!res.ok) throw new Error(bodyError(body) ?? translate('ossler.engine.transcribeHttp', { status: res.status }));
        // A body that is not JSON (cut off, or another page) is no transcript, not silence.
        if (body === undefined) throw new Error(noAnswer());
        return transcriptOf(body);
      } finally {
        leave();
      }
    },

    async sttModels(): Promise<SttModels> {
      const r = (desktop
        ? await core.invokeOrThrow('stt_models')
        : await core.fetchJson('/api/transcribe/models')) as Partial<SttModels> | null;
      return {
        models: Array.isArray(r?.models) ? r.models : [],
        selected: typeof r?.selected === 'string' ? r.selected : '',
      };
    },

    /** A model file chosen in the window's open dialog; null when cancelled. Only the window has one. */
    async sttChooseModel(): Promise<string | null> {
      if (!desktop) throw new Error(translate('ossler.models.noDialog'));
      const path = await core.invokeOrThrow<unknown>('stt_choose_model');
      return typeof path === 'string' && path !== '' ? path : null;
    },

    async sttPickModel(model: string): Promise<void> {
      if (desktop) await core.invokeOrThrow('stt_pick_model', { model });
      else await core.fetchJson('/api/transcribe/models', { method: 'PUT', json: { model } });
    },

    speechModelStatus(): Promise<ModelStatus> {
      return desktop
        ? core.invokeOrThrow('speech_model_status')
        : statusCall(core, '/api/transcribe/model-download', 'GET', 'model status');
    },

    async speechModelDownload(): Promise<void> {
      if (desktop) await core.invokeOrThrow('speech_model_download');
      else await statusCall(core, '/api/transcribe/model-download', 'POST', 'model download');
    },

    speechModelRemove(): Promise<ModelStatus> {
      return desktop
        ? core.invokeOrThrow('speech_model_remove')
        : statusCall(core, '/api/transcribe/model-remove', 'POST', 'model remove', true);
    },

    /** The machine record; null when the HTTP route fails. */
    async machineProfile(): Promise<MachineProfile | null> {
      if (desktop) return core.invokeOrThrow('machine_profile');
      try {
        return await core.fetchJson('/api/machine');
      } catch (err) {
        logFailure('reading the machine profile', err);
        return null;
      }
    },

    /** The plugin list; null on any failure. */
    async pluginList(): Promise<PluginListResponse | null> {
      try {
        return desktop ? await core.invokeOrThrow('plugin_list') : await core.fetchJson('/api/plugins');
      } catch (err) {
        logFailure('reading the plugin list', err);
        return null;
      }
    },

    pluginAction(action: PluginAction, id: string): Promise<PluginListResponse> {
      return desktop
        ? core.invokeOrThrow(`plugin_${action}`, { id })
        : core.fetchJson(`/api/plugins/${encodeURIComponent(id)}/${action}`, { method: 'POST' });
    },
  };
}
