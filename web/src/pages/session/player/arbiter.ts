// One sound at a time: every player of the page (and the voices panel's snippet player)
// stops when another one starts, and the page-wide player keys go to one player.

export const SOUND_STARTS = 'tavelle-sound-starts';

export interface SoundStart {
  by: unknown;
}

/** Tells every player that `by` starts to sound. */
export function announceSoundStart(by: unknown, win: Window = window): void {
  win.dispatchEvent(new CustomEvent<SoundStart>(SOUND_STARTS, { detail: { by } }));
}

/** Calls `stop` whenever something other than `own` starts to sound. */
export function onOtherSound(own: () => unknown, stop: () => void, win: Window = window): () => void {
  const listener = (e: Event) => {
    const by = (e as CustomEvent<SoundStart>).detail?.by;
    if (by !== own()) stop();
  };
  win.addEventListener(SOUND_STARTS, listener);
  return () => win.removeEventListener(SOUND_STARTS, listener);
}

export type PlayerKey = 'toggle' | 'back' | 'forward';

export interface ArbiterMember {
  /** The player's outer element, for focus routing. */
  root(): HTMLElement | null;
  /** True while the player has a loaded source. */
  loaded(): boolean;
  key(action: PlayerKey): void;
}

const EDITABLE_TAGS = new Set(['INPUT', 'TEXTAREA', 'SELECT']);
const SPACE_ROLES = ['button', 'checkbox', 'switch', 'radio', 'tab', 'menuitem'];
const ARROW_ROLES = ['slider', 'radiogroup', 'tablist', 'menu', 'listbox', 'grid'];

function closestRole(el: Element, roles: string[]): boolean {
  return roles.some((r) => el.closest(`[role="${r}"]`) !== null);
}

/** The player action of a page-wide key, or null when the key belongs to something else. */
export function pageKeyAction(e: KeyboardEvent, doc: Document = document): PlayerKey | null {
  if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return null;
  const action: PlayerKey | null = e.key === ' ' || e.key === 'Spacebar' ? 'toggle' : e.key === 'ArrowLeft' ? 'back' : e.key === 'ArrowRight' ? 'forward' : null;
  if (!action) return null;
  const t = e.target instanceof Element ? e.target : null;
  if (t) {
    if (EDITABLE_TAGS.has(t.tagName) || t.closest('input, textarea, select, [contenteditable]:not([contenteditable="false"])')) return null;
    if ((t as HTMLElement).isContentEditable) return null;
    if (action === 'toggle' && (t.closest('button, a[href], summary') || closestRole(t, SPACE_ROLES))) return null;
    if (action !== 'toggle' && (closestRole(t, ARROW_ROLES) || t.closest('audio[controls], video[controls]'))) return null;
  }
  void doc;
  return action;
}

/** An open modal dialog that does not hold the element. */
function modalOutside(el: HTMLElement | null, doc: Document): boolean {
  const modals = doc.querySelectorAll('[aria-modal="true"], dialog[open]');
  for (const m of modals) if (!el || !m.contains(el)) return true;
  return false;
}

export class SoundArbiter {
  private readonly members = new Set<ArbiterMember>();
  private last: ArbiterMember | null = null;
  private attached: Document | null = null;

  private readonly onKey = (e: KeyboardEvent) => {
    const doc = this.attached;
    if (!doc) return;
    const action = pageKeyAction(e, doc);
    if (!action) return;
    const target = this.keyTarget(doc.activeElement);
    if (!target || !target.loaded()) return;
    if (modalOutside(target.root(), doc)) return;
    e.preventDefault();
    target.key(action);
  };

  join(member: ArbiterMember, doc: Document = document): () => void {
    this.members.add(member);
    if (!this.attached) {
      doc.addEventListener('keydown', this.onKey);
      this.attached = doc;
    }
    return () => {
      this.members.delete(member);
      if (this.last === member) this.last = null;
      if (this.members.size === 0 && this.attached) {
        this.attached.removeEventListener('keydown', this.onKey);
        this.attached = null;
      }
    };
  }

  started(member: ArbiterMember): void {
    this.last = member;
  }

  /** Only the last player that started reports times (any player while none started). */
  reportsTime(member: ArbiterMember): boolean {
    return this.last === null || this.last === member;
  }

  keyTarget(focused: Element | null): ArbiterMember | null {
    if (focused) for (const m of this.members) if (m.root()?.contains(focused)) return m;
    if (this.last && this.members.has(this.last)) return this.last;
    return this.members.size === 1 ? [...this.members][0] : null;
  }
}

export const soundArbiter = new SoundArbiter();
