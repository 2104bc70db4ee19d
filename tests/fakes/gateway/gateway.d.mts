export interface FakeMeeting {
  id: string;
  events: { id: number; type: string; [k: string]: unknown }[];
  appended: Record<string, unknown>[];
  hearings: { state: string; detail: string | null }[];
  connections: { user: string | null; token: string | null }[];
  manifests: { manifest: Record<string, unknown>; signed: boolean; since: number }[];
  proofs: boolean[];
  leaves: number;
  credentialAsks: number;
  admission: 'auto' | 'hold';
  pendingDetail: string;
  credentialMode: null | 'refuse' | 'refuse-terminal' | 'silent';
  door: { status: number; phase: string };
  section?: string;
  sockets: Set<unknown>;
  push(...events: Record<string, unknown>[]): void;
  admit(): void;
  reject(by?: string, reason?: string): void;
  close(code: number, reason?: string): void;
}
export interface FakeGateway {
  base: string;
  meeting(id: string): FakeMeeting;
  stop(): Promise<void>;
}
export function canonical(v: unknown): string;
export function startFakeGateway(): Promise<FakeGateway>;
