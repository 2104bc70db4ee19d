// The voices panel's one player for short clips of section recordings.

import { loggedAs } from '../../../platform/log';
import { Store } from '../../../platform/store';
import { announceSoundStart, onOtherSound } from '../player/arbiter';
import { setMix, prepareToPlay, type ChannelChoice } from '../audio/channelMix';

export interface ClipRequest {
  key: string;
  sectionId: string;
  /** Recording seconds. */
  from: number;
  to: number;
  mix: ChannelChoice;
}

export class SnippetPlayer {
  /** The key of the clip that plays, or null. */
  readonly playing = new Store<string | null>(null);
  private readonly el: HTMLAudioElement;
  private readonly loads = new Map<string, Promise<string | null>>();
  private readonly addresses: string[] = [];
  private latest = 0;
  private end = Infinity;
  private readonly off: () => void;

  constructor(
    private readonly load: (sectionId: string) => Promise<string | null>,
    doc: Document = document,
  ) {
    this.el = doc.createElement('audio');
    this.el.preload = 'auto';
    this.el.addEventListener('timeupdate', () => {
      if (this.el.currentTime >= this.end) this.stop();
    });
    this.el.addEventListener('ended', () => this.stop());
    this.el.addEventListener('play', () => void prepareToPlay(this.el));
    this.off = onOtherSound(() => this.el, () => this.stop(), doc.defaultView ?? window);
  }

  private address(sectionId: string): Promise<string | null> {
    let p = this.loads.get(sectionId);
    if (!p) {
      p = this.load(sectionId)
        .then((a) => {
          if (a) this.addresses.push(a);
          return a;
        })
        .catch(loggedAs('loading the recording of a voice sample', null));
      this.loads.set(sectionId, p);
    }
    return p;
  }

  /** Plays a clip; the same clip again stops it. */
  async play(req: ClipRequest): Promise<void> {
    if (this.playing.get() === req.key) {
      this.stop();
      return;
    }
    this.stop();
    const mine = ++this.latest;
    const address = await this.address(req.sectionId);
    if (mine !== this.latest || !address) return;
    if (this.el.getAttribute('src') !== address) this.el.src = address;
    setMix(this.el, req.mix);
    this.el.currentTime = Math.max(0, req.from);
    this.end = req.to;
    this.playing.set(req.key);
    announceSoundStart(this.el);
    try {
      await this.el.play();
    } catch {
      // Playback refused (another sound started, or no gesture yet): the snippet stops.
      if (mine === this.latest) this.stop();
    }
  }

  stop(): void {
    this.latest++;
    this.end = Infinity;
    if (!this.el.paused) this.el.pause();
    this.playing.set(null);
  }

  /** Stops and releases every object address. */
  dispose(): void {
    this.stop();
    this.off();
    this.el.removeAttribute('src');
    for (const a of this.addresses) if (a.startsWith('blob:')) URL.revokeObjectURL(a);
    this.addresses.length = 0;
    this.loads.clear();
  }
}
