// The recording under a section of a finished session: loaded from the vault, its time
// ranges fitted, played with a choice of channels.

import { useEffect, useMemo, useRef, useState } from 'react';
import { translate } from '../../../i18n/translate';
import type { Range, Section, Segment, Speaker } from '../../../session/doc/types';
import type { VaultClient } from '../../../platform/vault';
import { onOtherSound } from '../player/arbiter';
import type { PlayerPort } from '../../../session/player/registry';
import { RecordingPlayer } from '../player/RecordingPlayer';
import { searchHits, type SearchHit } from '../player/search';
import { prepareToPlay, setMix, type ChannelChoice } from './channelMix';
import { loadSectionAudio, sectionRanges, type DurationProbe, type LoadedAudio, type PresenceCheck } from './sectionAudio';

export interface SectionRecordingProps {
  vault: Pick<VaultClient, 'audioUrl'>;
  sessionId: string;
  section: Section;
  sections: readonly Section[];
  segments: readonly Segment[];
  elapsed: number;
  /** Sections with stored recordings. */
  audio: readonly string[];
  audioRanges: Record<string, Range[]> | undefined;
  speakers: readonly Speaker[];
  /** Changes when a new recording of the section was stored: it is loaded again. */
  revision?: number;
  /** Offer the channel choice. */
  call: boolean;
  port: PlayerPort;
  onTimeChange?(seconds: number): void;
  onStop?(): void;
  /** The vault gave no recording of the section (revision: the one asked for). */
  onMissing?(revision: number): void;
  probe?: DurationProbe;
  present?: PresenceCheck;
}

const CHOICES: { id: ChannelChoice; key: string }[] = [
  { id: 'both', key: 'ossler.audio.both' },
  { id: 'mic', key: 'ossler.audio.mic' },
  { id: 'sys', key: 'ossler.audio.remote' },
];

export function SectionRecording(props: SectionRecordingProps) {
  const { vault, sessionId, section, port } = props;
  const [loaded, setLoaded] = useState<LoadedAudio | null>(null);
  const [channel, setChannel] = useState<ChannelChoice>('both');
  const [query, setQuery] = useState('');
  const media = useRef<HTMLMediaElement | null>(null);
  const stopped = useRef(false);
  const cb = useRef(props);
  cb.current = props;
  const probe = props.probe;
  const present = props.present;
  const revision = props.revision ?? 0;

  useEffect(() => {
    let alive = true;
    let got: LoadedAudio | null = null;
    setLoaded(null);
    void loadSectionAudio(vault, sessionId, section.id, probe, revision, present).then((a) => {
      if (!a) return;
      if (a === 'missing') {
        if (alive) cb.current.onMissing?.(revision);
        return;
      }
      if (!alive) {
        a.release();
        return;
      }
      got = a;
      setLoaded(a);
    });
    return () => {
      alive = false;
      got?.release();
    };
  }, [vault, sessionId, section.id, probe, revision, present]);

  const ranges = useMemo(
    () =>
      sectionRanges(
        { sections: props.sections as Section[], segments: props.segments as Segment[], elapsed: props.elapsed, audioRanges: props.audioRanges, audio: props.audio as string[] },
        section.id,
        loaded?.seconds ?? null,
      ),
    [props.sections, props.segments, props.elapsed, props.audioRanges, props.audio, section.id, loaded?.seconds],
  );

  const lines = useMemo<SearchHit[]>(
    () =>
      section.entries.map((e) => ({
        id: e.id,
        atSeconds: e.at,
        text: e.text,
        name: e.speakerId === '' ? translate('ossler.session.room') : (props.speakers.find((s) => s.id === e.speakerId)?.name ?? '?'),
      })),
    [section.entries, props.speakers],
  );
  const hits = useMemo(() => searchHits(lines, query), [lines, query]);

  const stop = () => {
    if (stopped.current) return;
    stopped.current = true;
    cb.current.onStop?.();
  };

  useEffect(() => {
    return onOtherSound(() => media.current, () => stop());
  }, []);

  if (!loaded) return null;
  return (
    <RecordingPlayer
      label={translate('ossler.audio.recording')}
      source={loaded.source}
      ranges={ranges}
      axis="recording"
      port={port}
      sectionId={section.id}
      search={{ query, onQuery: setQuery }}
      hits={hits}
      onMediaElement={(el) => {
        media.current = el;
        if (el) {
          setMix(el, channel);
          el.addEventListener('play', () => void prepareToPlay(el));
        }
      }}
      onStart={() => {
        stopped.current = false;
      }}
      onUserSeek={() => {
        stopped.current = false;
      }}
      onTimeChange={(s) => {
        if (s === null) {
          stop();
          return;
        }
        if (!stopped.current) cb.current.onTimeChange?.(s);
      }}
      controls={
        props.call ? (
          <span className="sp-channels" role="radiogroup" aria-label={translate('ossler.audio.channels')}>
            {CHOICES.map((c) => (
              <button
                key={c.id}
                type="button"
                role="radio"
                aria-checked={channel === c.id}
                className="kit-button quiet"
                onClick={() => {
                  setChannel(c.id);
                  if (media.current) setMix(media.current, c.id);
                }}
              >
                {translate(c.key)}
              </button>
            ))}
          </span>
        ) : null
      }
    />
  );
}
