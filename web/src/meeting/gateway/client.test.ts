// The gateway connection over a scripted socket: what a close before the session says,
// and the hearing report's detail.
import { describe, expect, it } from 'vitest';
import { GatewayClient, type SocketLike } from './client';

class ScriptedSocket implements SocketLike {
  readyState = 0;
  sent: Record<string, unknown>[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onclose: ((ev: { code: number; reason: string }) => void) | null = null;
  send(data: string): void {
    this.sent.push(JSON.parse(data) as Record<string, unknown>);
  }
  close(): void {}
  open(): void {
    this.readyState = 1;
    this.onopen?.({});
  }
  frame(f: Record<string, unknown>): void {
    this.onmessage?.({ data: JSON.stringify(f) });
  }
}

function resumed() {
  const socket = new ScriptedSocket();
  const client = new GatewayClient({ service: 'https://s.example', sessionId: 'm1', token: 't', socket: () => socket });
  return { socket, client, connected: client.connect() };
}

describe('gateway client', () => {
  it.each([
    [1006, '', 'gateway closed: 1006 '],
    [4001, 'bye', 'gateway closed: 4001 bye'],
  ])('a close %i before the session opened fails the connect with %j', async (code, reason, message) => {
    const { socket, connected } = resumed();
    socket.open();
    socket.onclose?.({ code, reason });
    await expect(connected).rejects.toHaveProperty('message', message);
  });

  it.each([
    ['x'.repeat(250), 'x'.repeat(200)],
    // Characters, not UTF-16 units: no half of a character is sent.
    ['\u{1F3A4}'.repeat(250), '\u{1F3A4}'.repeat(200)],
    ['short', 'short'],
  ])('the hearing detail is cut to 200 characters (%#)', async (detail, sent) => {
    const { socket, client, connected } = resumed();
    socket.open();
    socket.frame({ kind: 'hello' });
    await connected;
    client.hearing('not_hearing', detail);
    expect(socket.sent.at(-1)).toEqual({ kind: 'hearing', state: 'not_hearing', detail: sent });
  });
});
