// Records that cross the bridge. Members the interface does not read are kept
// open (index signatures) so newer back ends can add fields.

export interface WordOut {
  w: string;
  t0: number;
  t1: number;
}

export interface Transcript {
  text: string;
  words: WordOut[];
}

export interface EngineStatus {
  ready: boolean;
  flavor?: string | null;
  model?: string | null;
  hint?: string | null;
  engine?: string | null;
  /** The program itself did not answer the question (it stopped or is gone). */
  unreachable?: boolean;
}

export interface LaunchRecord {
  accountUrl: string | null;
  serviceUrl: string | null;
  vaultDir: string | null;
  dataDir: string | null;
}

/** The addresses the user sets in place of the built-in ones; the program keeps them. */
export type LocalAddressKey = 'authUrl' | 'serviceUrl' | 'syncUrl' | 'shareBase';
export type LocalAddresses = Record<LocalAddressKey, string | null>;

export interface McpStatus {
  running: boolean;
  port: number;
}

export interface DeploymentRecord {
  accountPages: string;
  room: string;
  service: string;
  announced: boolean;
  [k: string]: unknown;
}

export interface BridgeRecord {
  authUrl: string;
  accountToken: string;
  serviceUrl: string;
  start?: boolean;
}

/** The pairing the back end keeps: the token (from the keychain) and the account address that issued it. */
export interface StoredPairing {
  authUrl: string;
  accountToken: string;
}

export interface SttModel {
  path: string;
  name: string;
  sizeMB: number;
  source: string;
  englishOnly: boolean;
}

export interface SttModels {
  models: SttModel[];
  selected: string;
}

/** Download state of the speech model; its fields belong to the model store. */
export type ModelStatus = Record<string, unknown>;

/** The back end names the downloaded model file's path under "installed" (null when there is none). */
export function modelInstalled(status: ModelStatus | null | undefined): boolean {
  const v = status?.installed;
  return (typeof v === 'string' && v !== '') || v === true;
}
/** Install state of the plugins. */
export type PluginListResponse = Record<string, unknown>;
/** The machine record of `machine_profile`. */
export type MachineProfile = Record<string, unknown>;

export interface UpdateStatus {
  state: 'off' | 'current' | 'checking' | 'downloading' | 'installing' | 'ready' | 'installed';
  current: string;
  next?: string | null;
  error?: string | null;
}

export interface SummaryChoices {
  chosen: string | null;
  choices: Array<{ id: string; [k: string]: unknown }>;
}

export interface LlmConfig {
  base: string;
  model: string;
  hasKey: boolean;
  cli: string;
  prompt: string;
  mode: string;
  agentModels: Record<string, string>;
  sendsTo: string[];
  plan: string;
}

export interface LlmConfigInput {
  base: string;
  model: string;
  key?: string | null;
  cli?: string | null;
  prompt?: string | null;
  mode?: string | null;
  agentModels?: Record<string, string> | null;
}

export interface SummaryLine {
  speaker: string;
  text: string;
  /** The line's time as m:ss, or h:mm:ss from one hour on. */
  t: string;
}

export interface ActionOut {
  text: string;
  done: boolean;
}

export interface SummaryOut {
  summary: string;
  actions: ActionOut[];
  engine: string;
}

/** The program's one live meeting: the page that runs it and where that page is. */
export interface LiveMeetingRecord {
  page: string;
  session: string;
  title: string;
  kind: 'local' | 'attached';
  where: 'window' | 'browser';
}

/** What a page claims when it runs a meeting. */
export interface LiveClaimRequest {
  session: string;
  title: string;
  kind: 'local' | 'attached';
}

export type MenubarAct = 'show' | 'stop' | 'restart' | 'close';
export type ActCounters = Record<MenubarAct, number>;

/** The menubar state sent with `menubar_set`; built by the application root. */
export type MenubarSnapshot = Record<string, unknown>;

export interface ServicesConfig {
  twinServer: boolean;
  mcpServer: boolean;
  mcpPort: number;
  [k: string]: unknown;
}

export interface VaultMeta {
  id: string;
  title: string;
  createdAt: string;
  updatedAt: string;
  meetingAt?: string;
  phase: string;
  elapsed: number;
  unnamedVoices?: number;
  refinePending?: boolean;
  hasRecording?: boolean;
  sectionTitles?: string[];
  /** The named people who spoke, each as the program lists them. */
  people?: Array<{ name: string }>;
  attached?: boolean;
  gist?: string;
  [k: string]: unknown;
}

export interface VaultPage {
  items: VaultMeta[];
  next: string | null;
  total: number;
}

export interface VaultLoaded {
  md: string | null;
  sidecar: string | null;
  /** How the note file stands to what the vault last wrote; absent when it is the vault's own. */
  noteState?: 'changed' | 'unreadable' | 'alone';
  /** Where the vault keeps such a note before it writes the note again. */
  keptIn?: 'trash' | 'folder';
}

/** The improve-transcript request and polled status belong to the refine code. */
export type RefineStartRequest = Record<string, unknown>;
export type RefineJobStatus = Record<string, unknown>;
