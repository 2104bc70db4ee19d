export interface FakeSync {
  base: string;
  server: string;
  connections: { room: string; token: string | null; refused: boolean }[];
  tokenAsks: number;
  tokensWork: boolean;
  tokenRequired: boolean;
  refuseNext: number;
  deny: string | null;
  closeAll(code: number, reason?: string): void;
  rooms(): string[];
  stop(): Promise<void>;
}
export function startFakeSync(): Promise<FakeSync>;
