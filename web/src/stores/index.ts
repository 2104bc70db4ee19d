// Page-wide stores shared by the session controller and the settings panes.

export { SpeechModelStore, MODEL_POLL_MS, downloadRunning, type SpeechModelCalls, type SpeechModelState } from './speechModel';
export type { StoreTimers } from '../kit/timers';
export { MachineProfileStore, type MachineCalls } from './machine';
export { OwnerNameStore, NOT_PAIRED, normaliseOwnerName, type AccountSource, type OwnerCalls, type OwnerIdentity, type PairedAccount } from './owner';
export { percentage, sizeText } from './sizes';
