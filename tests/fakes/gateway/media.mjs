// fake media: stands in for the listen-only media behind its interface. Tests make a
// voice speak, report connection events, and refuse or hold dials.
export class FakeMedia {
  constructor() {
    this.audio = new Set();
    this.events = new Set();
    this.dials = [];
    this.disconnects = 0;
    /** Errors the next dials fail with, in order. */
    this.failures = [];
  }

  async connect(credential) {
    this.dials.push(credential);
    const err = this.failures.shift();
    if (err) throw err;
    if (credential.provider !== 'livekit') throw new Error(`This credential is for ${credential.provider}, not LiveKit.`);
  }

  disconnect() {
    this.disconnects++;
  }

  onAudio(cb) {
    this.audio.add(cb);
    return () => this.audio.delete(cb);
  }

  onMediaEvent(cb) {
    this.events.add(cb);
    return () => this.events.delete(cb);
  }

  /** A block of a participant's voice. */
  speak(identity, samples, rate = 48000) {
    for (const cb of [...this.audio]) cb(identity, samples, rate);
  }

  emit(event) {
    for (const cb of [...this.events]) cb(event);
  }

  get listening() {
    return this.audio.size > 0;
  }
}
