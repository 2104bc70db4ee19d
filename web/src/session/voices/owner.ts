// The owner ("you") of every session: name from the stored owner name or the paired account.

import type { Refinement, SessionDoc, Speaker } from '../doc/types';
import { LOCALES, translateIn } from '../texts';
import { mergeSpeakers } from './edits';
import type { VoicesMap } from './speakers';

export interface OwnerIdentity {
  name: string;
  email: string;
}

export const EMPTY_OWNER: OwnerIdentity = { name: '', email: '' };

const cleanName = (name: string | null | undefined): string =>
  Array.from((name ?? '').replace(/\s+/gu, ' ').trim()).slice(0, 80).join('').trim();

export function ownerIdentity(ownerName: string | null | undefined, account?: { name?: string | null; email?: string | null } | null): OwnerIdentity {
  const email = (account?.email ?? '').trim().toLowerCase();
  let name = cleanName(ownerName);
  if (!name && account?.name && account.name.trim().toLowerCase() !== email) name = cleanName(account.name);
  return { name, email };
}

/** "You", "Du" or "Sie": the owner's word in any interface locale. */
export function isYouWord(name: string): boolean {
  return LOCALES.some((l) => translateIn(l, 'ossler.session.you') === name);
}

export function ownerSpeaker(identity: OwnerIdentity, locale: string): Speaker {
  return { id: 'you', name: identity.name || translateIn(locale, 'ossler.session.you'), seed: 31 };
}

const identityFold = (name: string): string => name.normalize('NFKC').replace(/\s+/gu, '').toLocaleLowerCase();

export function samePerson(a: OwnerIdentity, b: OwnerIdentity): boolean {
  if (a.email && b.email) return a.email === b.email;
  const fa = identityFold(a.name);
  return fa !== '' && fa === identityFold(b.name);
}

type OwnedDoc = Pick<SessionDoc, 'speakers' | 'sections' | 'segments' | 'attached' | 'refinement'>;

/**
 * Applies the owner to a document: "you" takes the owner's name when it still carries the
 * You word or the previous owner name; other speakers who are the owner are merged into
 * "you", except in sessions recorded through an online meeting.
 */
export function applyOwner<D extends OwnedDoc>(doc: D, owner: OwnerIdentity, previousName: string, locale: string): D {
  const you = doc.speakers.find((s) => s.id === 'you');
  if (!you) return doc;
  const youWord = translateIn(locale, 'ossler.session.you');
  const renames = isYouWord(you.name) || (previousName !== '' && you.name === previousName);
  const newName = renames ? owner.name || youWord : you.name;
  const youIdentity: OwnerIdentity = isYouWord(you.name) || you.name === owner.name ? owner : { name: you.name, email: '' };

  let speakers = doc.speakers.map((s) => (s.id === 'you' ? { ...s, name: newName } : s));
  let draft = { sections: doc.sections, segments: doc.segments, speakers, voices: (doc.refinement?.voices ?? {}) as VoicesMap };
  const meeting = doc.attached === true || doc.sections.some((s) => s.entries.some((e) => e.src === 'room'));
  const merged: Speaker[] = [];
  if (!meeting) {
    for (const s of doc.speakers) {
      if (s.id === 'you' || s.auto) continue;
      if (!samePerson(youIdentity, { name: s.name, email: '' })) continue;
      const next = mergeSpeakers(draft, s.id, 'you');
      if (next) {
        draft = next;
        merged.push(s);
      }
    }
  }
  speakers = draft.speakers;
  const channel = merged.find((s) => s.channel)?.channel;
  if (channel) speakers = speakers.map((s) => (s.id === 'you' && !s.channel ? { ...s, channel } : s));
  const out = { ...doc, speakers, sections: draft.sections, segments: draft.segments };
  if (doc.refinement) {
    const gone = new Set(merged.map((s) => s.id));
    const refinement: Refinement = { ...doc.refinement, voices: draft.voices };
    if (doc.refinement.suggestions) {
      refinement.suggestions = Object.fromEntries(
        Object.entries(doc.refinement.suggestions).map(([k, v]) =>
          v.speakerId === 'you' || gone.has(v.speakerId) ? [k, { speakerId: 'you', name: newName }] : [k, v],
        ),
      );
    }
    out.refinement = refinement;
  }
  return out;
}
