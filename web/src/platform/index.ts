export { createPlatformBridge, platform, setPlatform, type PlatformBridge } from './bridge';
export { VaultClient, type VaultFolder, type SessionCodec, type VaultSave, type PageQuery, type DeleteWhat } from './vault';
export { SummaryRefused, HttpError } from './errors';
export { detectMode, type BridgeMode } from './mode';
export { normaliseLlmConfig, summaryPlanOf, type SummarizeOptions } from './ops-summary';
export { bytesToBase64, base64ToBytes, base64ToPcm16 } from './base64';
export type * from './types';
