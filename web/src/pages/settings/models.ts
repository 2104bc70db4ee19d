// The model catalogue of the transcripts pane: the live speech model, the
// speech-model files found on disk, the words models and the speaker
// separator, each with where it is, what it is good at and whether it runs now.

import { DEFAULT_MODEL_BYTES } from '../../app/downloads';
import { translate } from '../../i18n/translate';
import { modelInstalled, type MachineProfile, type ModelStatus, type SttModel, type SttModels } from '../../platform/types';
import type { Plugin, PluginList } from './plugins';

export type Role = 'live' | 'words' | 'speakers';
export type Grade = 'good' | 'works' | 'poor';
export type Badge = 'recommended' | 'faster' | 'moreAccurate' | 'englishOnly' | 'unsupported';
export type Where = 'downloaded' | 'elsewhere' | 'available';

export interface Languages {
  codes: string[] | null;
  count: number | null;
  tested: Array<[string, Grade]>;
}

export interface ModelEntry {
  id: string;
  role: Role;
  name: string;
  line: string;
  /** null: any language. */
  languages: Languages | null;
  speed: { live: true } | { after: true; secondsPerHour: number | null };
  bytes: number;
  peakRamMb: number | null;
  badges: Badge[];
  where: Where;
  source: string;
  inUse: boolean;
  path: string | null;
  plugin: Plugin | null;
  /** Why the entry cannot be had here (the back end's text), or null. */
  unavailable: string | null;
  /** Why the model file in use does not work (the engine's text), or null. */
  problem: string | null;
}

export const LIVE_ID = 'speech.nemotron';
export const LIVE_NAME = 'Nemotron 3.5 Streaming';

/** Seconds of work per hour of audio, measured on 21.2 minutes of audio and scaled. */
export const SECONDS_PER_HOUR: Record<string, number> = {
  'words.transcribe-2': 57,
  'words.transcribe-2-nano': 21,
  'diarizer.community-1': 12,
};

const TESTED: Record<string, Array<[string, Grade]>> = {
  [LIVE_ID]: [
    ['en', 'good'],
    ['de', 'works'],
    ['es', 'poor'],
  ],
  'words.transcribe-2': [
    ['en', 'good'],
    ['de', 'good'],
  ],
  'words.transcribe-2-nano': [
    ['en', 'good'],
    ['de', 'works'],
  ],
};

/** The file name of a path, without its folder. */
export function baseName(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}

/** The name shown for a found model file. */
export function displayName(fileName: string): string {
  const n = baseName(fileName).replace(/\.(gguf|bin)$/i, '');
  if (n.startsWith('ggml-')) return `Whisper ${n.slice(5).replace(/[-_.]/g, ' ')}`.trim();
  if (n.startsWith('nemotron-3.5-asr-streaming')) return LIVE_NAME;
  if (n.startsWith('cohere-transcribe')) return 'Cohere Transcribe';
  if (n.startsWith('parakeet')) return `Parakeet${n.slice('parakeet'.length).replace(/[-_]/g, ' ')}`;
  return n;
}

/** Whether a model file's name marks an English-only model (the pieces "en" or "english", or "parakeet" with "v2"). */
export function englishOnlyName(fileName: string): boolean {
  const pieces = baseName(fileName).toLowerCase().split(/[-_. ]/);
  return pieces.includes('en') || pieces.includes('english') || (pieces.includes('parakeet') && pieces.includes('v2'));
}

/** The folder of a path. */
function folderOf(path: string): string {
  const at = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return at > 0 ? path.slice(0, at) : path;
}

/** The label of where a found file came from. */
export function sourceLabel(source: string): string {
  if (source === 'Handy' || source === 'models/') return source;
  return source.includes('/') ? 'Hugging Face' : source;
}

/** Five marks of speed: live models 5; after the meeting by seconds of work per hour of audio. */
export function speedMarks(speed: ModelEntry['speed']): number | null {
  if ('live' in speed) return 5;
  const s = speed.secondsPerHour;
  if (s === null) return null;
  if (s <= 15) return 5;
  if (s <= 30) return 4;
  if (s <= 60) return 3;
  if (s <= 120) return 2;
  return 1;
}

const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export interface CatalogueInput {
  status: ModelStatus | null;
  machine: MachineProfile | null;
  models: SttModels | null;
  /** The model file the engine runs, or null. */
  engineModel: string | null;
  /** Why that file does not work (the engine's text), or null when it does or is not known yet. */
  engineProblem?: string | null;
  plugins: PluginList | null;
}

/** The installed live model file among the found files, and the copy found elsewhere. */
function liveFiles(input: CatalogueInput): { installed: SttModel | null; elsewhere: SttModel | null } {
  const s = input.status ?? {};
  const name = str(s.name);
  const sameAt = str(s.sameFileAt);
  const found = input.models?.models ?? [];
  const elsewhere = sameAt ? (found.find((m) => m.path === sameAt) ?? { path: sameAt, name: baseName(sameAt), sizeMB: 0, source: '', englishOnly: false }) : null;
  const installed = modelInstalled(s) && name ? (found.find((m) => m.path !== sameAt && baseName(m.path) === name) ?? null) : null;
  return { installed, elsewhere };
}

function liveEntry(input: CatalogueInput): { entry: ModelEntry; files: Set<string> } {
  const s = input.status ?? {};
  const { installed, elsewhere } = liveFiles(input);
  const engine = input.engineModel;
  const sameAt = str(s.sameFileAt);
  const name = str(s.name);
  const where: Where = modelInstalled(s) ? 'downloaded' : sameAt ? 'elsewhere' : 'available';
  const unavailable = where === 'available' ? str(s.unavailable) : null;
  const path = where === 'downloaded' ? (installed?.path ?? null) : where === 'elsewhere' ? sameAt : null;
  const inUse = !!engine && ((where === 'downloaded' && (engine === installed?.path || (!!name && baseName(engine) === name))) || engine === sameAt);
  const files = new Set<string>();
  if (installed) files.add(installed.path);
  if (sameAt) files.add(sameAt);
  return {
    files,
    entry: {
      id: LIVE_ID,
      role: 'live',
      name: LIVE_NAME,
      line: translate('ossler.models.line.live'),
      languages: { codes: null, count: 28, tested: TESTED[LIVE_ID] },
      speed: { live: true },
      bytes: typeof s.bytes === 'number' && s.bytes > 0 ? s.bytes : DEFAULT_MODEL_BYTES,
      peakRamMb: null,
      badges: unavailable ? ['unsupported'] : input.machine?.live === 'record_first' ? [] : ['recommended'],
      where,
      source: sourceLabel((installed ?? elsewhere)?.source ?? ''),
      inUse,
      path,
      plugin: null,
      unavailable,
      problem: inUse ? (input.engineProblem ?? null) : null,
    },
  };
}

function fileEntry(m: SttModel, engine: string | null, problem: string | null): ModelEntry {
  const inUse = !!engine && m.path === engine;
  return {
    id: `file:${m.path}`,
    role: 'live',
    name: displayName(m.name || m.path),
    line: translate('ossler.models.line.live'),
    languages: m.englishOnly ? { codes: ['en'], count: 1, tested: [] } : null,
    speed: { live: true },
    bytes: Math.round((m.sizeMB || 0) * 1e6),
    peakRamMb: null,
    badges: m.englishOnly ? ['englishOnly'] : [],
    where: 'elsewhere',
    source: sourceLabel(m.source),
    inUse,
    path: m.path,
    plugin: null,
    unavailable: null,
    problem: inUse ? problem : null,
  };
}

function pluginEntry(p: Plugin, recommendedWords: string | null): ModelEntry {
  const badges: Badge[] = [];
  if (p.state === 'unsupported') badges.push('unsupported');
  else if (p.kind !== 'words' || p.id === recommendedWords) badges.push('recommended');
  if (p.id === 'words.transcribe-2-nano') badges.push('faster');
  if (p.id === 'words.transcribe-2') badges.push('moreAccurate');
  const tested = TESTED[p.id] ?? [];
  const codes = p.info.languages.length ? p.info.languages : null;
  return {
    id: p.id,
    role: p.kind === 'diarizer' ? 'speakers' : 'words',
    name: p.label,
    line: translate(p.kind === 'diarizer' ? 'ossler.models.line.speakers' : 'ossler.models.line.words'),
    languages: codes || tested.length ? { codes, count: codes?.length ?? null, tested } : null,
    speed: { after: true, secondsPerHour: SECONDS_PER_HOUR[p.id] ?? null },
    bytes: p.bytes,
    peakRamMb: p.info.peakRamMb,
    badges,
    where: p.usable ? 'downloaded' : 'available',
    source: '',
    inUse: false,
    path: null,
    plugin: p,
    unavailable: p.state === 'unsupported' ? p.unsupportedReason || null : null,
    problem: null,
  };
}

/**
 * Every entry of the catalogue, in order: live model, found files (with the file the engine
 * uses when no folder of the scan holds it), words models, speaker separators.
 */
export function buildCatalogue(input: CatalogueInput): ModelEntry[] {
  const { entry, files } = liveEntry(input);
  const problem = input.engineProblem ?? null;
  const scanned = (input.models?.models ?? []).filter((m) => !files.has(m.path));
  const engine = input.engineModel;
  const found = scanned.map((m) => fileEntry(m, engine, problem));
  if (engine && !files.has(engine) && !scanned.some((m) => m.path === engine)) {
    // Named by a setting or a launch variable: where it lies is its folder.
    const name = baseName(engine);
    found.unshift({ ...fileEntry({ path: engine, name, sizeMB: 0, source: '', englishOnly: englishOnlyName(name) }, engine, problem), source: folderOf(engine) });
  }
  const list = input.plugins?.plugins ?? [];
  const recommended = str(input.machine?.words) ?? input.plugins?.recommendedWordsPlugin ?? null;
  const words = list.filter((p) => p.kind === 'words').map((p) => pluginEntry(p, recommended));
  const speakers = list.filter((p) => p.kind === 'diarizer').map((p) => pluginEntry(p, recommended));
  return [entry, ...found, ...words, ...speakers];
}

export type Scope = 'all' | 'local' | 'language';

/** The text a search looks in. */
function searchText(e: ModelEntry): string {
  const langs = e.languages ? [...(e.languages.codes ?? []), ...e.languages.tested.map(([c]) => c)].join(' ') : translate('ossler.models.anyLanguage');
  return [e.name, e.source, e.line, translate(`ossler.models.role.${e.role}`), langs].join(' ').toLowerCase();
}

/** Whether an entry suits a language: listed codes must hold it; a tested grade of poor hides it; any language always suits. */
export function suitsLanguage(e: ModelEntry, lang: string): boolean {
  if (!e.languages) return true;
  if (e.languages.codes) return e.languages.codes.includes(lang);
  return e.languages.tested.find(([c]) => c === lang)?.[1] !== 'poor';
}

export function filterCatalogue(entries: ModelEntry[], search: string, scope: Scope, lang: string): ModelEntry[] {
  const words = search.toLowerCase().split(/\s+/).filter(Boolean);
  return entries.filter((e) => {
    if (scope === 'local' && e.where === 'available') return false;
    if (scope === 'language' && !suitsLanguage(e, lang)) return false;
    const text = searchText(e);
    return words.every((w) => text.includes(w));
  });
}

export type RoleChip = 'ready' | 'failed' | 'downloading' | 'unavailable' | 'notSetUp';

/** Where one role stands: its chip and the entry it uses. */
export function roleState(role: Role, entries: ModelEntry[], engineReady: boolean, liveDownloading: boolean): { chip: RoleChip; uses: ModelEntry | null } {
  const mine = entries.filter((e) => e.role === role);
  const uses =
    role === 'live'
      ? (mine.find((e) => e.inUse) ?? null)
      : (mine.find((e) => e.where === 'downloaded' && !e.badges.includes('unsupported') && e.badges.includes('recommended')) ??
        mine.find((e) => e.where === 'downloaded' && !e.badges.includes('unsupported')) ??
        null);
  let chip: RoleChip;
  if (role === 'live' ? engineReady : uses !== null) chip = 'ready';
  else if (role === 'live' && uses?.problem) chip = 'failed';
  else if (role === 'live' ? liveDownloading : mine.some((e) => e.plugin?.state === 'downloading')) chip = 'downloading';
  else if (mine.length > 0 && mine.every((e) => e.badges.includes('unsupported'))) chip = 'unavailable';
  else chip = 'notSetUp';
  return { chip, uses };
}

/** The recommended entries this computer still lacks, for the one download button. */
export function missingRecommended(entries: ModelEntry[], machine: MachineProfile | null): ModelEntry[] {
  return entries.filter((e) => {
    if (!e.badges.includes('recommended') || e.where !== 'available') return false;
    if (e.id === LIVE_ID) return machine?.live === 'download' && !e.inUse;
    return !!e.plugin && e.plugin.state !== 'downloading' && e.plugin.state !== 'unsupported';
  });
}

/** The recommended entries shown for this computer. */
export function recommendedEntries(entries: ModelEntry[], machine: MachineProfile | null): ModelEntry[] {
  return entries.filter((e) => e.badges.includes('recommended') && !(e.id === LIVE_ID && machine?.live === 'ready' && !e.inUse));
}
