export class FakeMedia {
  dials: { provider: string; url: string; token: string }[];
  disconnects: number;
  failures: Error[];
  readonly listening: boolean;
  connect(credential: { provider: string; url: string; token: string }): Promise<void>;
  disconnect(): void;
  onAudio(cb: (identity: string, samples: Float32Array | Int16Array, rate: number) => void): () => void;
  onMediaEvent(cb: (e: unknown) => void): () => void;
  speak(identity: string, samples: Float32Array | Int16Array, rate?: number): void;
  emit(event: Record<string, unknown>): void;
}
