import { useState } from 'react';
import { translate } from '../i18n/translate';
import { TILES, initials as initialsOf, pebbleShape, pebbleTone, tileIndex } from './portrait';

export interface PebbleProps {
  initials?: string;
  name?: string;
  seed: number;
  size?: number;
  kindColor?: string;
  photo?: string | null;
}

/** A round portrait: initials or a photo over a stone of the seed's shape and tone. */
export function Pebble({ initials, name, seed, size = 32, kindColor, photo }: PebbleProps) {
  // The address that failed: a new one is tried again.
  const [failed, setFailed] = useState<string | null>(null);
  const text = initials ?? (name ? initialsOf(name) : '');
  return (
    <span
      className={`kit-pebble shape-${pebbleShape(seed)} tone-${pebbleTone(seed)}`}
      style={{ width: size, height: size, fontSize: size * 0.4, ...(kindColor ? { borderColor: kindColor } : {}) }}
      aria-hidden={name ? undefined : true}
      title={name}
    >
      {photo && photo !== failed ? <img src={photo} alt="" onError={() => setFailed(photo)} /> : text}
    </span>
  );
}

export interface DefaultPortraitProps {
  id?: string;
  seed: number;
  paint?: number | null;
  size?: number;
  photo?: string | null;
  name?: string;
}

/** A pebble over one of the botanical tiles; a photo that fails to load falls back to the tile. */
export function DefaultPortrait({ id = '', seed, paint, size = 32, photo, name }: DefaultPortraitProps) {
  const [failed, setFailed] = useState<string | null>(null);
  const tile = tileIndex(id || String(seed), paint);
  return (
    <span
      className={`kit-pebble kit-tile tile-${tile} shape-${pebbleShape(seed)}`}
      data-tile={TILES[tile]}
      style={{ width: size, height: size }}
      title={name}
      aria-hidden={name ? undefined : true}
    >
      {photo && photo !== failed ? <img src={photo} alt="" onError={() => setFailed(photo)} /> : null}
    </span>
  );
}

/** The owner's mark beside transcript lines. */
export function YouMark({ speaker }: { speaker: string }) {
  if (speaker !== 'you') return null;
  return <span className="kit-you">{translate('ossler.session.you')}</span>;
}
